#include "core/base/ReplyFence.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/MimeTypes.h"
#include "web/detail/CommonRequestHead.h"
#include "web/detail/Loop.h"
#include "web/detail/ResponseHead.h"
#include "web/detail/ServerState.h"
#include "web/detail/SessionStart.h"
#include "web/detail/SpoolBody.h"
#include "web/detail/StreamHandle.h"
#include "web/detail/Transport.h"
#include "web/detail/WebSocketSession.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::web::detail {

namespace {

// One HTTP connection, plain or TLS: reads a header, decides from it alone
// whether the body may come (route, size, token, spool room), reads the
// body, runs the hooks and the route, and writes the reply, streamed or not.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kCompressMinimum = 1024;
inline constexpr std::size_t kKeptBufferBytes = 16 * 1024;
inline constexpr std::size_t kWatchReadBytes = 4096;
inline constexpr std::size_t kHeaderReadBytes = 64 * 1024;

inline std::string addressText(const tcp::endpoint& ep) { return unmapAddress(ep.address().to_string()); }

/// A request may name no transfer coding or exactly one, "chunked": any
/// other (a list, an unknown name, a folded line) could be framed one way
/// here and another way by a proxy in front, so it is refused.
template <class Fields>
bool transferCodingIsPlain(const http::header<true, Fields>& header) {
    std::size_t seen = 0;
    for (const auto& field : header) {
        if (field.name() != http::field::transfer_encoding) continue;
        if (++seen > 1) return false;
        std::string_view value(field.value().data(), field.value().size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (!beast::iequals(value, "chunked")) return false;
    }
    return true;
}

class HttpSession final : public SessionBase, public ReplyTarget, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                std::unique_ptr<Transport> transport)
        : stream_(std::move(transport)),
          executor_(stream_.get_executor()),
          shared_(std::move(shared)),
          loop_(std::move(loop)),
          slot_(std::move(slot)) {}

    ~HttpSession() override {
        if (replyStream_ && !streamFinished_) replyStream_->markClosed();
    }

    void start() {
        auto self = this->shared_from_this();
        shared_->track(self);
        beast::error_code ec;
        auto& sock = stream_.tcp().socket();
        peer_ = sock.remote_endpoint(ec);
        local_ = sock.local_endpoint(ec);
        peerText_ = addressText(peer_);
        localText_ = addressText(local_);
        markWaiting();
        if (stream_.secure()) {
            // The slot counts this handshake (the listener began it); it ends
            // here, however the handshake goes.
            const auto deadline = shared_->config.limits.tlsHandshakeTimeout;
            stream_.tcp().expires_after(deadline.count() > 0 ? deadline : shared_->config.idleTimeout);
            stream_.transport().handshake([self](const beast::error_code& e) {
                if (self->slot_) self->slot_->endHandshake();
                if (e) {
                    spdlog::debug("[WebServer] TLS handshake with {} failed: {}", self->peerText_, e.message());
                    self->finish();
                    return;
                }
                self->readHeader();
            });
        } else {
            readHeader();
        }
    }

    void abort() override {
        shared_->post(executor_, [self = this->shared_from_this()] { self->closeSocket(); });
    }

    void beginShutdown() override {
        shared_->post(executor_, [self = this->shared_from_this()] { self->onShutdown(); });
    }

private:
    using HeaderParser = http::request_parser<http::empty_body>;
    using BodyParser = http::request_parser<SpoolBody>;

    void readHeader() {
        if (stopped_) return;
        // One reading of the clock for the wait and its deadline.
        const auto now = std::chrono::steady_clock::now();
        markWaiting(now);
        headerParser_.emplace();
        headerParser_->header_limit(kHeaderLimit);
        headerParser_->body_limit(boost::none);  // decided below, from the route
        if (stream_.secure()) {
            stream_.tcp().expires_after(shared_->config.idleTimeout);
        } else {
            awaitHeaderUntil(now + shared_->config.idleTimeout);
        }
        if (buffer_.size() > 0) {
            // What came after the last request (a pipelined one) is parsed
            // in a later turn of the loop, so a run of them does not nest.
            asio::post(executor_, [self = this->shared_from_this()] { self->parseHeader(); });
            return;
        }
        if (stream_.secure()) return readHeaderBytes();
        // A keep-alive client sends its next request only once it has this
        // reply, so a read tried now finds nothing and costs a system call
        // before the wait. Tried after whatever else this loop has to do, it
        // mostly finds the request there.
        asio::post(executor_, [self = this->shared_from_this()] {
            if (self->stopped_) return;
            if (self->idleExpired_ || !self->stream_.tcp().socket().is_open()) return self->finish();
            self->readHeaderBytes();
        });
    }

    // The header is read by hand rather than through Beast's composed read:
    // one read of the socket and one parse per request, with no layers of
    // handlers, executors and per-read deadlines around them.
    void readHeaderBytes() {
        const std::size_t size = beast::read_size(buffer_, kHeaderReadBytes);
        if (size == 0) return onHeader(http::error::buffer_overflow);
        asio::mutable_buffer room;
        try {
            room = buffer_.prepare(size);
        } catch (const std::length_error&) {
            return onHeader(http::error::buffer_overflow);
        }
        auto done = [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
            self->onHeaderBytes(ec, n);
        };
        if (stream_.secure()) {
            stream_.async_read_some(room, std::move(done));
        } else {
            stream_.tcp().socket().async_read_some(room, std::move(done));
        }
    }

    void onHeaderBytes(const beast::error_code& ec, std::size_t n) {
        buffer_.commit(n);
        if (idleExpired_) return finish();
        if (ec == asio::error::eof) {
            // A client that closes inside a header sent a partial message.
            if (!headerParser_->got_some()) return onHeader(http::error::end_of_stream);
            beast::error_code eof;
            headerParser_->put_eof(eof);
            return onHeader(eof ? eof : beast::error_code(http::error::partial_message));
        }
        if (ec) return onHeader(ec);
        parseHeader();
    }

    void parseHeader() {
        if (stopped_) return;
        if (!headerParser_->got_some() && takeCommonHead()) return;
        beast::error_code ec;
        buffer_.consume(headerParser_->put(buffer_.data(), ec));
        if (ec == http::error::need_more) return readHeaderBytes();
        onHeader(ec);
    }

    // A head in its common form, all of it read, is taken in one pass over
    // the bytes, where the general parser checks and copies them byte by
    // byte (a bearer token is most of a request). Whatever it declines (a
    // body, a framing or connection field, an upgrade, any byte it does not
    // know, a target or method the checks below refuse) goes the general
    // way and is answered as before.
    bool takeCommonHead() {
        const auto data = buffer_.data();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        CommonRequestHead head;
        if (!readCommonRequestHead(bytes, kHeaderLimit, head)) return false;
        if (head.target.size() > shared_->config.limits.maxTargetLength) return false;
        const HttpMethod method = methodFromString(head.method);
        if (method == HttpMethod::Invalid) return false;
        awaitingHeader_ = false;
        beginRequest(method, head.target, head.fieldCount);
        for (std::size_t i = 0; i < head.fieldCount; ++i)
            request_->addHeader(head.fields[i].first, head.fields[i].second);
        // Without a Connection field, 1.1 keeps the connection and 1.0 does not.
        keepAlive_ = head.version == 11;
        version_ = static_cast<unsigned>(head.version);
        isUpgrade_ = false;
        buffer_.consume(head.size);
        dispatch();
        return true;
    }

    // The request a head begins, with this connection's ends; its fields follow.
    void beginRequest(HttpMethod method, std::string_view target, std::size_t fieldCount) {
        request_ = takeRequest();
        request_->setMethod(method);
        request_->setTarget(target);
        request_->reserveHeaders(fieldCount);
        request_->setPeer(peerText_, peer_.port());
        request_->setLocal(localText_, local_.port());
        request_->setSecure(stream_.secure());
    }

    // ---- the idle deadline of a plain connection waiting for a request.
    // One timer per connection, armed once and moved on only when it fires:
    // a keep-alive client's next request just sets a later deadline, which
    // the timer finds when it fires and waits for then.

    void awaitHeaderUntil(std::chrono::steady_clock::time_point deadline) {
        headerDeadline_ = deadline;
        awaitingHeader_ = true;
        if (idleTimerPending_ && idleTimerAt_ <= deadline) return;
        armIdleTimer(deadline);
    }

    void armIdleTimer(std::chrono::steady_clock::time_point at) {
        if (!idleTimer_) idleTimer_.emplace(executor_);
        idleTimerAt_ = at;
        idleTimerPending_ = true;
        const std::uint64_t turn = ++idleTimerTurn_;
        idleTimer_->expires_at(at);  // a wait still pending ends as cancelled, under an older turn
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        idleTimer_->async_wait([weak, turn](const beast::error_code& ec) {
            if (auto self = weak.lock()) self->onIdleTimer(ec, turn);
        });
    }

    void onIdleTimer(const beast::error_code& ec, std::uint64_t turn) {
        if (turn != idleTimerTurn_) return;
        idleTimerPending_ = false;
        if (ec || stopped_ || !awaitingHeader_) return;
        if (std::chrono::steady_clock::now() < headerDeadline_) return armIdleTimer(headerDeadline_);
        // The read under way ends, and with it the connection, as a timed-out read did.
        idleExpired_ = true;
        beast::error_code ignored;
        stream_.tcp().socket().cancel(ignored);
    }

    void onHeader(const beast::error_code& ec) {
        awaitingHeader_ = false;
        if (ec) {
            if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                ec != asio::ssl::error::stream_truncated) {
                // Malformed request: answer and close.
                request_ = takeRequest();
                request_->setPeer(peerText_, peer_.port());
                keepAlive_ = false;
                sendResponse(errorResponse(ec == http::error::header_limit ? 431 : 400));
                return;
            }
            finish();
            return;
        }
        auto& header = headerParser_->get();
        if (header.target().size() > shared_->config.limits.maxTargetLength) {
            request_ = takeRequest();
            request_->setPeer(peerText_, peer_.port());
            spdlog::info("[WebServer] Refused a {}-byte request target from {} (limit {})", header.target().size(),
                         request_->peerAddress(), shared_->config.limits.maxTargetLength);
            keepAlive_ = false;
            sendResponse(errorResponse(414));
            return;
        }
        if (!transferCodingIsPlain(header)) {
            request_ = takeRequest();
            request_->setPeer(peerText_, peer_.port());
            spdlog::info("[WebServer] Refused a request with a transfer coding other than 'chunked' from {}",
                         request_->peerAddress());
            keepAlive_ = false;
            sendResponse(errorResponse(400));
            return;
        }
        beginRequest(methodFromString(std::string_view(header.method_string().data(), header.method_string().size())),
                     std::string_view(header.target().data(), header.target().size()),
                     static_cast<std::size_t>(std::distance(header.begin(), header.end())));
        for (const auto& field : header) {
            request_->addHeader(std::string_view(field.name_string().data(), field.name_string().size()),
                                std::string_view(field.value().data(), field.value().size()));
        }
        keepAlive_ = header.keep_alive();
        version_ = header.version();

        if (request_->method() == HttpMethod::Invalid) {
            keepAlive_ = false;
            sendResponse(errorResponse(501));
            return;
        }

        // An upgrade carries no body; one that does is served as plain HTTP.
        isUpgrade_ = websocket::is_upgrade(header) && headerParser_->is_done();
        if (headerParser_->is_done()) {
            dispatch();
            return;
        }
        // From here on the request carries a body: everything that can refuse
        // it does so now, before a byte of it is read or spooled.
        const auto match = shared_->router.match(request_->method(), request_->path());
        if (match.kind != RouteMatch::Kind::Handler || shared_->takesNoBody(match.route->handlerName)) {
            // Nothing here reads a body (a refusal, a preflight, a route of a
            // subsystem that is not built): answer without it and close.
            keepAlive_ = false;
            dispatch();
            return;
        }
        const auto fence = std::make_shared<core::ReplyFence>();
        HttpResponsePtr refusal;
        {
            const core::ReplyFence::Scope fenced(*fence);
            refusal = runHeaderHooks(match);
        }
        if (refusal) {
            keepAlive_ = false;
            // A refusal that left an audit row goes once the row is in, as a
            // handler's reply does.
            markBusy();
            handlerRunning_ = true;
            fence->whenClear([self = this->shared_from_this(), refusal] { self->deliver(refusal); });
            return;
        }
        const std::size_t limit = shared_->bodyLimitFor(request_->path(), match);
        const auto length = headerParser_->content_length();
        if (length && *length > limit) {
            spdlog::info("[WebServer] Refused a {}-byte body for {} {} from {} (limit {})", *length,
                         request_->methodString(), request_->path(), request_->peerAddress(), limit);
            keepAlive_ = false;  // the body stays unread
            sendResponse(errorResponse(413));
            return;
        }
        auto lease = std::make_unique<SpoolLease>(shared_, request_->isAnonymous());
        if (!length || *length > kInMemoryBodyLimit) {
            if (length && !lease->reserve(*length, request_->peerAddress())) {
                keepAlive_ = false;
                sendResponse(errorResponse(507));
                return;
            }
        }
        bodyParser_.emplace(std::move(*headerParser_));
        headerParser_.reset();
        bodyParser_->body_limit(limit);
        auto& body = bodyParser_->get().body();
        body.spoolDir = shared_->config.uploadPath;
        body.peer = request_->peerAddress();
        body.lease = std::move(lease);
        // Uploads are opaque bytes; every other body is checked for nesting.
        if (match.maxBodySize <= shared_->config.maxBody)
            body.depthScanner.emplace(shared_->config.limits.maxJsonDepth);
        // One deadline for the whole body, not renewed per piece: a client
        // that trickles cannot hold the connection for ever.
        const auto& limits = shared_->config.limits;
        const std::uint64_t expected = length ? *length : limit;
        const auto allowance =
            limits.minBodyRate > 0 ? std::chrono::seconds(expected / limits.minBodyRate) : std::chrono::seconds(0);
        bodyDeadline_ = std::chrono::steady_clock::now() + limits.bodyTimeout + allowance;
        if (beast::iequals(bodyParser_->get()[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.tcp().expires_at(bodyDeadline_);
            asio::async_write(stream_, asio::buffer(kContinue),
                              [self = this->shared_from_this()](const beast::error_code& e, std::size_t) {
                                  if (e) return self->finish();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    /// The first refusal of a header-stage hook, or null.
    HttpResponsePtr runHeaderHooks(const RouteMatch& match) {
        for (const auto& hook : shared_->headerHooks) {
            try {
                if (auto refusal = hook(request_, match)) return refusal;
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] Header hook threw on {}: {}", request_->path(), e.what());
                return errorResponse(500);
            }
        }
        return nullptr;
    }

    void readBody() {
        stream_.tcp().expires_at(bodyDeadline_);
        http::async_read_some(
            stream_, buffer_, *bodyParser_,
            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(const beast::error_code& ec) {
        if (ec == http::error::body_limit) {
            spdlog::info("[WebServer] Refused an oversized body for {} {} from {}", request_->methodString(),
                         request_->path(), request_->peerAddress());
            bodyParser_.reset();
            keepAlive_ = false;
            sendResponse(errorResponse(413));
            return;
        }
        if (ec) {
            const int refusal = bodyParser_->get().body().refusal;
            if (refusal != 0) {
                if (refusal == 400)
                    spdlog::info("[WebServer] Refused a body nested deeper than {} levels for {} {} from {}",
                                 shared_->config.limits.maxJsonDepth, request_->methodString(), request_->path(),
                                 request_->peerAddress());
                keepAlive_ = false;
                bodyParser_.reset();
                sendResponse(errorResponse(refusal));
                return;
            }
            if (ec == beast::errc::io_error) {
                keepAlive_ = false;
                bodyParser_.reset();
                sendResponse(errorResponse(500));
                return;
            }
            // A body the parser cannot read (a malformed chunk size, say) is
            // the client's fault and gets an answer; a vanished or stalled
            // client just loses the connection.
            if (ec.category() == beast::error_code(http::error::bad_chunk).category() &&
                ec != http::error::partial_message && ec != http::error::end_of_stream) {
                keepAlive_ = false;
                bodyParser_.reset();
                sendResponse(errorResponse(400));
                return;
            }
            finish();
            return;
        }
        if (!bodyParser_->is_done()) {
            readBody();
            return;
        }
        auto& body = bodyParser_->get().body();
        if (!body.filePath.empty()) {
            request_->setBodyFile(body.filePath, body.size);
            spoolLease_ = std::move(body.lease);  // counted until the reply is out
            body.filePath.clear();                // now the request's
        } else {
            request_->setBody(std::move(body.data));
        }
        bodyParser_.reset();
        dispatch();
    }

    void dispatch() {
        markBusy();
        handlerRunning_ = true;
        // The session must outlive a handler that answers later: the reply
        // state holds it until the answer is delivered. The request is held
        // here too: an answer written at once lets the session go on to the
        // next request while the handler still runs.
        const auto request = request_;
        runHooks(shared_, request, 0, this->shared_from_this(), isUpgrade_);
    }

    void deliver(HttpResponsePtr resp) override {
        // A handler that answers on the connection's own loop (most answer
        // before they return) has its reply written at once, without another
        // turn of the loop.
        if (loop_->isInLoopThread()) return sendResponse(std::move(resp));
        shared_->post(executor_,
                      [self = this->shared_from_this(), resp = std::move(resp)] { self->sendResponse(resp); });
    }

    void upgrade(const WebSocketHandlers* handlers) override {
        shared_->post(executor_, [self = this->shared_from_this(), handlers] { self->upgradeTo(handlers); });
    }

    void upgradeTo(const WebSocketHandlers* handlers) {
        auto message = headerParser_->release();
        headerParser_.reset();
        stopped_ = true;
        shared_->untrack(this);
        startWebSocketSession(std::move(stream_), shared_, loop_, handlers, request_, std::move(message),
                              std::move(slot_));
    }

    void addCommonHeaders(http::fields& fields, const HttpResponse& resp) {
        resp.forEachHeader([&](const std::string& name, const std::string& value) { fields.insert(name, value); });
        for (const auto& cookie : resp.cookies()) fields.insert(http::field::set_cookie, cookie.headerValue());
        if (!resp.hasHeader("Date")) fields.set(http::field::date, currentHttpDate());
    }

    void sendResponse(HttpResponsePtr resp) {
        if (stopped_ || responding_) return;
        responding_ = true;
        handlerRunning_ = false;
        if (shuttingDown_ || shared_->stopping.load()) keepAlive_ = false;
        shared_->applyPreSending(request_, resp);
        writeTimeout_ = resp->idleTimeout().value_or(shared_->config.idleTimeout);
        const bool head = request_->method() == HttpMethod::Head;
        const int status = resp->status();
        const bool noBody = head || status == 204 || status == 304 || (status >= 100 && status < 200);

        if (resp->bodyKind() == HttpResponse::BodyKind::Stream && !noBody) {
            startStream(resp);
            return;
        }
        if (resp->bodyKind() == HttpResponse::BodyKind::File) {
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(resp->filePath().c_str(), beast::file_mode::scan, ec);
            if (ec) {
                spdlog::warn("[WebServer] File reply for {} cannot open its file: {}", request_->path(), ec.message());
                responding_ = false;
                auto notFound = errorResponse(404);
                sendResponse(notFound);
                return;
            }
            if (!noBody) {
                auto msg = std::make_shared<http::response<http::file_body>>();
                prepareHeader(*msg, *resp);
                msg->body() = std::move(file);
                msg->prepare_payload();
                writeMessage(msg);
                return;
            }
            auto msg = std::make_shared<http::response<http::empty_body>>();
            prepareHeader(*msg, *resp);
            if (status != 304 && status != 204) msg->content_length(file.size());
            writeMessage(msg);
            return;
        }

        // An in-memory reply goes out as a head written into the
        // connection's own buffer and the body the reply already holds.
        const std::string* body = &resp->body();
        // HEAD is compressed like GET so that both announce the same coding and length.
        const bool hasBody = !(status == 204 || status == 304 || (status >= 100 && status < 200));
        if (hasBody && resp->compressible() && body->size() >= kCompressMinimum &&
            !resp->hasHeader("Content-Encoding") && isCompressibleContentType(resp->contentType())) {
            const auto& accepted = request_->getHeader("Accept-Encoding");
            std::optional<std::string> packed;
            const char* coding = nullptr;
            if (shared_->config.brotli && acceptsEncoding(accepted, "br")) {
                packed = brotliCompress(*body);
                coding = "br";
            }
            if (!packed && shared_->config.gzip && acceptsEncoding(accepted, "gzip")) {
                packed = gzipCompress(*body);
                coding = "gzip";
            }
            if (packed) {
                packedBody_ = std::move(*packed);
                body = &packedBody_;
                resp->setHeader("Content-Encoding", coding);
                addVary(*resp, "Accept-Encoding");
            }
        }
        if (resp->getHeader("Connection") == "close") keepAlive_ = false;
        ResponseHeadOptions options;
        options.version = version_ == 10 ? 10 : 11;
        options.keepAlive = keepAlive_;
        if (!noBody) {
            options.contentLength = body->size();
            replyBody_ = asio::buffer(*body);
        } else {
            if (head && status != 304 && status != 204) options.contentLength = body->size();
            replyBody_ = asio::const_buffer();
        }
        writeResponseHead(head_, *resp, options);
        reply_ = std::move(resp);  // holds the body until it is written
        written_ = 0;
        writeBuffered();
    }

    void writeBuffered() {
        // A plain connection whose socket takes the whole reply at once, as
        // it takes nearly every small one, is answered with one non-blocking
        // send: no write operation, no write deadline, no turn of the loop.
        if (written_ == 0 && !stream_.secure() && stream_.gate() == nullptr) {
            auto& socket = stream_.tcp().socket();
            beast::error_code ec;
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            std::size_t n = 0;
            if (!ec) n = socket.write_some(std::array<asio::const_buffer, 2>{asio::buffer(head_), replyBody_}, ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return finish();
            written_ = n;
            if (written_ == head_.size() + replyBody_.size()) {
                releaseReplyBuffers();
                return afterResponse();
            }
        }
        // Until the client has read the reply, the session waits on it.
        markWaiting();
        armWriteTimer();
        const std::array<asio::const_buffer, 2> pieces{
            asio::buffer(head_) + written_, replyBody_ + (written_ > head_.size() ? written_ - head_.size() : 0)};
        stream_.async_write_some(pieces, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
            if (ec) return self->finish();
            self->written_ += n;
            if (self->written_ < self->head_.size() + self->replyBody_.size()) return self->writeBuffered();
            self->releaseReplyBuffers();
            self->afterResponse();
        });
    }

    void releaseReplyBuffers() {
        reply_.reset();
        replyBody_ = asio::const_buffer();
        // Ordinary replies reuse the buffers; an unusually large one does not stay.
        if (packedBody_.capacity() > kKeptBufferBytes) {
            std::string().swap(packedBody_);
        } else {
            packedBody_.clear();
        }
        if (head_.capacity() > kKeptBufferBytes) std::string().swap(head_);
    }

    /// The timer restarts per piece, so a large reply to a slow client is
    /// only cut off when it stalls.
    void armWriteTimer() {
        if (writeTimeout_.count() > 0) {
            stream_.tcp().expires_after(writeTimeout_);
        } else {
            stream_.tcp().expires_never();
        }
    }

    template <class Body>
    void prepareHeader(http::response<Body>& msg, const HttpResponse& resp) {
        msg.version(version_ == 10 ? 10 : 11);
        msg.result(static_cast<unsigned>(resp.status()));
        addCommonHeaders(msg.base(), resp);
        if (resp.getHeader("Connection") == "close") keepAlive_ = false;
        msg.keep_alive(keepAlive_);
    }

    template <class Message>
    void writeMessage(const std::shared_ptr<Message>& msg) {
        markWaiting();
        auto sr = std::make_shared<http::response_serializer<typename Message::body_type>>(*msg);
        writeSome(msg, sr);
    }

    template <class Message, class Serializer>
    void writeSome(const std::shared_ptr<Message>& msg, const std::shared_ptr<Serializer>& sr) {
        armWriteTimer();
        http::async_write_some(stream_, *sr,
                               [self = this->shared_from_this(), msg, sr](const beast::error_code& ec, std::size_t) {
                                   if (ec) return self->finish();
                                   if (!sr->is_done()) return self->writeSome(msg, sr);
                                   self->afterResponse();
                               });
    }

    /// The request object for the next request: the last one's when nothing
    /// else holds it any more, else a new one.
    HttpRequestPtr takeRequest() {
        // A handler still at work (or anything it handed the request to)
        // holds a count; only a request held here alone is taken again. The
        // fence orders the last holder's writes to it before its reuse.
        if (lastRequest_ && lastRequest_.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            auto request = std::move(lastRequest_);
            request->reuse();
            return request;
        }
        lastRequest_.reset();
        auto request = HttpRequest::newRequest();
        if (!connectionMemo_) connectionMemo_ = std::make_shared<std::any>();
        request->setConnectionMemo(connectionMemo_);
        return request;
    }

    /// Kept for the next request, which finds out whether anyone else still
    /// holds it (a handler that answered at once is still on the stack here).
    /// Not a request whose body is spooled or large: that would stay on disk
    /// or in memory while the connection idles.
    void keepRequestForReuse() {
        if (request_ && !request_->isBodySpooled() && request_->bodyLength() <= kKeptBufferBytes)
            lastRequest_ = std::move(request_);
        request_.reset();
    }

    void afterResponse() {
        markBusy();  // the wait for the next request starts afresh
        responding_ = false;
        keepRequestForReuse();
        spoolLease_.reset();
        if (!keepAlive_) {
            closeGracefully();
            return;
        }
        readHeader();
    }

    // ---- streamed replies: chunked, no idle timeout. A chunked reply that
    // ends cleanly leaves the connection open for the next request, as any
    // other reply does; one ended by an error or by the close of an HTTP/1.0
    // body closes it.

    void startStream(const HttpResponsePtr& resp) {
        markBusy();  // a stream is meant to stay open
        // HTTP/1.0 knows no chunks: the body runs until the connection closes.
        streamChunked_ = version_ != 10;
        if (!streamChunked_) keepAlive_ = false;
        auto msg = std::make_shared<http::response<http::empty_body>>();
        prepareHeader(*msg, *resp);
        if (streamChunked_) msg->chunked(true);
        replyStream_ = std::make_shared<StreamHandle>();
        auto ops = std::make_shared<StreamHandle::Ops>();
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        auto shared = shared_;
        ops->wake = [weak, shared] {
            if (auto self = weak.lock()) {
                shared->post(self->executor_, [self] { self->pumpStream(); });
            }
        };
        replyStream_->bind(ops);
        stream_.tcp().expires_never();
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
        auto onReady = resp->streamReady();
        http::async_write_header(
            stream_, *sr,
            [self = this->shared_from_this(), msg, sr, onReady](const beast::error_code& ec, std::size_t) {
                if (ec) {
                    self->keepAlive_ = false;
                    return self->endStream();
                }
                self->headerSent_ = true;
                self->watchPeer();
                if (onReady) {
                    try {
                        onReady(std::make_shared<StreamOwner>(self->replyStream_));
                    } catch (const std::exception& e) {
                        spdlog::error("[WebServer] Stream start handler threw: {}", e.what());
                    }
                }
                self->pumpStream();
            });
    }

    /// Reads while streaming to learn when the client goes away. What it
    /// reads stays in the connection's buffer: a client may send its next
    /// request as soon as it has the last chunk, before the server has seen
    /// its own write of it complete.
    void watchPeer() {
        if (buffer_.size() >= kHeaderLimit) {
            // More than a request head sent while the reply still runs.
            keepAlive_ = false;
            return endStream();
        }
        peerWatched_ = true;
        stream_.async_read_some(buffer_.prepare(kWatchReadBytes),
                                [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
                                    self->peerWatched_ = false;
                                    self->buffer_.commit(n);
                                    // A stream that has ended has its close or its
                                    // next request waiting for this read.
                                    if (self->streamFinished_) return self->afterStream();
                                    if (ec) {
                                        self->keepAlive_ = false;
                                        return self->endStream();
                                    }
                                    self->watchPeer();
                                });
    }

    void pumpStream() {
        if (!headerSent_ || streamWriting_ || streamFinished_) return;
        bool last = false;
        auto chunk = replyStream_->next(last);
        if (chunk) {
            streamWriting_ = true;
            // A handler that sends its one message and closes (as most do)
            // has its chunk and the last chunk go out in one write.
            const bool lastToo = streamChunked_ && replyStream_->endsAfterQueue();
            auto data = std::make_shared<std::string>(std::move(*chunk));
            auto done = [self = this->shared_from_this(), data, lastToo](const beast::error_code& ec, std::size_t) {
                self->streamWriting_ = false;
                self->replyStream_->written(data->size());
                if (ec) {
                    self->keepAlive_ = false;
                    return self->endStream();
                }
                if (lastToo) return self->endStream();
                self->pumpStream();
            };
            if (!streamChunked_) {
                asio::async_write(stream_, asio::buffer(*data), std::move(done));
            } else if (lastToo) {
                static constexpr std::string_view kEnd = "\r\n0\r\n\r\n";
                auto size = std::make_shared<std::string>(fmt::format("{:x}\r\n", data->size()));
                const std::array<asio::const_buffer, 3> pieces{asio::buffer(*size), asio::buffer(*data),
                                                               asio::buffer(kEnd.data(), kEnd.size())};
                asio::async_write(
                    stream_, pieces,
                    [size, done = std::move(done)](const beast::error_code& ec, std::size_t n) { done(ec, n); });
            } else {
                asio::async_write(stream_, http::make_chunk(asio::buffer(*data)), std::move(done));
            }
            return;
        }
        if (last && !streamChunked_) {
            endStream();
            return;
        }
        if (last) {
            streamWriting_ = true;
            asio::async_write(stream_, http::make_chunk_last(),
                              [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                                  self->streamWriting_ = false;
                                  if (ec) self->keepAlive_ = false;
                                  self->endStream();
                              });
        }
    }

    /// The reply is over: whatever the handler holds learns it, and the
    /// connection closes or, once the peer watch has come back, takes the
    /// next request.
    void endStream() {
        if (streamFinished_) return;
        streamFinished_ = true;
        replyStream_->markClosed();
        if (shuttingDown_ || shared_->stopping.load()) keepAlive_ = false;
        if (peerWatched_) {
            beast::error_code ec;
            stream_.tcp().socket().cancel(ec);
            return;  // the watch's handler goes on
        }
        afterStream();
    }

    void afterStream() {
        if (!keepAlive_ || shuttingDown_) return closeGracefully();
        replyStream_.reset();
        headerSent_ = false;
        streamWriting_ = false;
        streamFinished_ = false;
        streamChunked_ = true;
        afterResponse();
    }

    // ---- closing

    void onShutdown() {
        if (stopped_ || shuttingDown_) return;
        shuttingDown_ = true;
        keepAlive_ = false;
        if (replyStream_) {
            // What the handler queued goes out, then the stream's last chunk.
            if (!streamFinished_) replyStream_->close();
            return;
        }
        if (responding_) return;  // the reply under way is written, then the connection closes
        if (handlerRunning_) {
            shutdownTimer_.emplace(executor_);
            shutdownTimer_->expires_after(kShutdownAnswerGrace);
            shutdownTimer_->async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
                if (ec || !self->handlerRunning_) return;
                if (self->request_) {
                    spdlog::warn("[WebServer] {} {} was not answered before the server stopped; answering 503",
                                 self->request_->methodString(), self->request_->path());
                }
                self->sendResponse(
                    HttpResponse::newJsonResponse(nlohmann::json{{"error", "Kordo is shutting down"}}, 503));
            });
            return;
        }
        closeSocket();  // waiting for a request, or reading one: nothing is owed yet
    }

    void closeGracefully() {
        if (stopped_) return;
        // A stream may have one read out at a time, and the peer watch of a
        // streamed reply still has one: it is cancelled, and its handler
        // closes once it has ended (no write is out whenever a stream ends).
        if (peerWatched_) {
            beast::error_code ec;
            stream_.tcp().socket().cancel(ec);
            return;
        }
        stopped_ = true;
        if (stream_.secure()) {
            stream_.tcp().expires_after(kCloseGrace);
            stream_.transport().shutdown(
                [self = this->shared_from_this()](const beast::error_code&) { self->finish(); });
        } else {
            beast::error_code ec;
            stream_.tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
            drainThenFinish();
        }
    }

    /// Reads and drops what the client still sends (the rest of a refused
    /// body) until it closes, so closing does not reset the connection
    /// before the client has read the answer.
    void drainThenFinish() {
        auto scratch = std::make_shared<std::array<char, 16 * 1024>>();
        // One deadline for the whole drain: a client that keeps sending is cut off.
        if (!drainDeadlineSet_) stream_.tcp().expires_after(kCloseGrace);
        drainDeadlineSet_ = true;
        stream_.tcp().async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(), scratch](
                                                                  const beast::error_code& ec, std::size_t) {
            if (ec) return self->finish();
            self->drainThenFinish();
        });
    }

    void closeSocket() {
        beast::error_code ec;
        stream_.tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.tcp().socket().close(ec);
    }

    void finish() {
        stopped_ = true;
        awaitingHeader_ = false;
        if (idleTimer_) idleTimer_->cancel();
        if (replyStream_ && !streamFinished_) {
            streamFinished_ = true;
            replyStream_->markClosed();
        }
        beast::error_code ec;
        stream_.tcp().socket().close(ec);
        shared_->untrack(this);
    }

    ConnectionStream stream_;
    ConnectionStream::executor_type executor_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Loop> loop_;
    std::unique_ptr<ConnectionSlot> slot_;
    std::unique_ptr<SpoolLease> spoolLease_;
    beast::flat_buffer buffer_;
    tcp::endpoint peer_;
    tcp::endpoint local_;
    std::string peerText_;
    std::string localText_;
    std::string head_;
    std::string packedBody_;
    asio::const_buffer replyBody_;
    HttpResponsePtr reply_;
    std::size_t written_ = 0;
    std::optional<HeaderParser> headerParser_;
    std::optional<BodyParser> bodyParser_;
    HttpRequestPtr request_;
    HttpRequestPtr lastRequest_;
    std::shared_ptr<std::any> connectionMemo_;
    bool keepAlive_ = true;
    unsigned version_ = 11;
    bool isUpgrade_ = false;
    bool responding_ = false;
    bool stopped_ = false;
    bool handlerRunning_ = false;  // dispatched, not yet answered
    bool shuttingDown_ = false;
    std::optional<asio::steady_timer> shutdownTimer_;
    std::optional<asio::steady_timer> idleTimer_;
    std::chrono::steady_clock::time_point idleTimerAt_{};
    std::chrono::steady_clock::time_point headerDeadline_{};
    std::uint64_t idleTimerTurn_ = 0;
    bool idleTimerPending_ = false;
    bool awaitingHeader_ = false;
    bool idleExpired_ = false;

    std::shared_ptr<StreamHandle> replyStream_;
    bool headerSent_ = false;
    bool streamWriting_ = false;
    bool streamFinished_ = false;
    bool streamChunked_ = true;
    bool drainDeadlineSet_ = false;
    bool peerWatched_ = false;  // watchPeer's read is out
    std::chrono::steady_clock::time_point bodyDeadline_{};
    std::chrono::seconds writeTimeout_{60};
};

}  // namespace

void startHttpSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, std::unique_ptr<ConnectionSlot> slot,
                      std::unique_ptr<Transport> transport) {
    std::make_shared<HttpSession>(std::move(shared), std::move(loop), std::move(slot), std::move(transport))->start();
}

}  // namespace arvane::web::detail
