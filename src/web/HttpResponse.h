#pragma once
// An HTTP response: in-memory body, a file, or a stream the handler feeds
// later (chunked or text/event-stream).

#include "web/HttpTypes.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvane::web {

struct Cookie {
    enum class SameSite { Unset, Lax, Strict, None };

    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    /// Max-Age in seconds; unset means a session cookie. 0 deletes it.
    std::optional<long long> maxAge;
    bool secure = false;
    bool httpOnly = false;
    SameSite sameSite = SameSite::Unset;

    /// The Set-Cookie header value ("name=value; Path=/; HttpOnly; ...").
    std::string headerValue() const;
};

/// The sending end of a streamed reply. Every member is safe from any
/// thread; data leaves in the order it was sent.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    /// Queues one chunk. False when the stream is closed or the client is
    /// gone (the data is dropped). Empty data is ignored.
    virtual bool send(std::string data) = 0;
    /// Ends the reply (the last, empty chunk). Further sends fail.
    virtual void close() = 0;
    /// False once closed by either side.
    virtual bool isOpen() const = 0;
    /// Bytes queued but not yet written to the socket.
    virtual std::size_t pendingBytes() const = 0;
    /// Called once when the stream ends for any reason (closed, client gone,
    /// server stopping). Runs on the connection's IO thread.
    virtual void setCloseHandler(std::function<void()> handler) = 0;
};

/// Formats one server-sent event ("event: x\nid: y\ndata: ...\n\n"); each
/// line of `data` becomes its own data line.
std::string formatServerSentEvent(std::string_view data, std::string_view event = {},
                                  std::string_view id = {});

/// Headers that many replies carry alike (the security headers of a host),
/// built and checked once and written into each reply's head as one piece.
/// Names the head writer decides itself (Connection, Content-Length,
/// Transfer-Encoding, Date) and fields that would break the header block are
/// not taken.
class HeaderBlock final {
public:
    explicit HeaderBlock(std::vector<std::pair<std::string, std::string>> fields);

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    /// "Name: value\r\n" for each field, in order.
    std::string_view text() const { return text_; }
    /// The value of the field of that name (case-insensitive), or null.
    const std::string* find(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    std::string text_;
};

class HttpResponse final {
public:
    enum class BodyKind { Memory, File, Stream };
    using StreamReady = std::function<void(const ResponseStreamPtr&)>;

    explicit HttpResponse(int status = 200);
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    static HttpResponsePtr newResponse(int status = 200);
    static HttpResponsePtr newTextResponse(std::string body, int status = 200,
                                           std::string contentType = "text/plain; charset=utf-8");
    /// The compact JSON text, Content-Type "application/json; charset=utf-8".
    /// Non-ASCII stays UTF-8.
    static HttpResponsePtr newJsonResponse(const nlohmann::json& value, int status = 200);
    /// Location header; 302 unless another 3xx is given.
    static HttpResponsePtr newRedirectResponse(std::string location, int status = 302);
    /// The file at `path`, read when sent. Content type from the extension
    /// unless given; a download name adds Content-Disposition: attachment.
    /// A missing file answers 404 at send time.
    static HttpResponsePtr newFileResponse(std::string path, std::string contentType = {},
                                           std::string downloadName = {});
    /// A chunked reply. `onReady` gets the stream handle once the header is
    /// on its way (on the IO thread); the idle timeout is off for the reply.
    static HttpResponsePtr newStreamResponse(StreamReady onReady,
                                             std::string contentType = "application/octet-stream");
    /// A text/event-stream reply with Cache-Control no-cache, not compressed.
    static HttpResponsePtr newEventStreamResponse(StreamReady onReady);

    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

    /// Replaces every header of that name (case-insensitive).
    void setHeader(std::string name, std::string value);
    /// Adds a header even when one of that name exists.
    void addHeader(std::string name, std::string value);
    void removeHeader(std::string_view name);
    /// First value by case-insensitive name, "" when absent.
    const std::string& getHeader(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    /// The headers set one by one, in order; a shared block is not among
    /// them (see forEachHeader).
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    /// Sets each field of `block` as setHeader would, one after the other,
    /// but keeps the block shared: it is written out as one piece. A later
    /// change to one of its names turns the block back into single headers.
    void setHeaderBlock(std::shared_ptr<const HeaderBlock> block);
    /// The shared block and how many of headers() come before it; null when none.
    const std::shared_ptr<const HeaderBlock>& headerBlock() const { return block_; }
    std::size_t headerBlockAt() const { return blockAt_; }
    /// Every header in the order it is sent, the shared block's included.
    template <class Visit>
    void forEachHeader(Visit&& visit) const {
        for (std::size_t i = 0; i <= headers_.size(); ++i) {
            if (block_ && i == blockAt_)
                for (const auto& [name, value] : block_->fields()) visit(name, value);
            if (i < headers_.size()) visit(headers_[i].first, headers_[i].second);
        }
    }

    void setContentType(std::string contentType) { setHeader("Content-Type", std::move(contentType)); }
    const std::string& contentType() const { return getHeader("Content-Type"); }

    void addCookie(Cookie cookie) { cookies_.push_back(std::move(cookie)); }
    const std::vector<Cookie>& cookies() const { return cookies_; }

    BodyKind bodyKind() const { return bodyKind_; }
    const std::string& body() const { return sharedBody_ ? *sharedBody_ : body_; }
    void setBody(std::string body);
    /// A body many replies share (a kept serialisation), held until written
    /// instead of copied into each reply.
    void setSharedBody(std::shared_ptr<const std::string> body);
    const std::string& filePath() const { return filePath_; }
    const StreamReady& streamReady() const { return streamReady_; }

    /// Dynamic gzip applies unless switched off here (streams never).
    void setCompressible(bool compressible) { compressible_ = compressible; }
    bool compressible() const { return compressible_; }

    /// Per-response override of the connection's idle timeout; zero disables it.
    void setIdleTimeout(std::chrono::seconds timeout) { idleTimeout_ = timeout; }
    std::optional<std::chrono::seconds> idleTimeout() const { return idleTimeout_; }

private:
    /// The block's fields become single headers at its place.
    void dissolveHeaderBlock();

    int status_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::shared_ptr<const HeaderBlock> block_;
    std::size_t blockAt_ = 0;
    std::vector<Cookie> cookies_;
    BodyKind bodyKind_ = BodyKind::Memory;
    std::string body_;
    std::shared_ptr<const std::string> sharedBody_;
    std::string filePath_;
    StreamReady streamReady_;
    bool compressible_ = true;
    std::optional<std::chrono::seconds> idleTimeout_;
};

/// Standard reason phrase ("Not Found"), "" for unknown codes.
std::string_view statusReason(int status);

}  // namespace arvane::web
