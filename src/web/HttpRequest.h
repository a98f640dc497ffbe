#pragma once
// An HTTP request as handlers see it. Built by the server from the wire, or
// by tests through the setters (no socket needed).

#include "web/HttpTypes.h"

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvane::web {

class HttpRequest final {
public:
    HttpRequest();
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    /// A blank request (GET /), for tests and for code that builds requests.
    static HttpRequestPtr newRequest();

    HttpMethod method() const { return method_; }
    std::string_view methodString() const { return methodName(method_); }

    /// Percent-decoded path, without the query.
    const std::string& path() const { return path_; }
    /// The raw query text after '?', undecoded ("" when none). Never log it:
    /// tokens travel there.
    const std::string& query() const { return query_; }
    /// Decoded query parameters (the first of repeated names wins), merged
    /// with the fields of an application/x-www-form-urlencoded body.
    const std::map<std::string, std::string>& parameters() const { return parameters_; }
    /// The parameter's value, "" when absent.
    const std::string& getParameter(std::string_view name) const;
    std::optional<std::string> optionalParameter(std::string_view name) const;

    /// Header value by case-insensitive name, "" when absent (first one wins).
    const std::string& getHeader(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    /// Every header as received, in order, names as sent.
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

    /// Cookie value by exact name, "" when absent.
    const std::string& getCookie(std::string_view name) const;
    const std::map<std::string, std::string>& cookies() const { return cookies_; }

    /// The Content-Type header's media type, lower-cased, without parameters.
    std::string contentTypeMime() const;

    /// Length of the body in bytes.
    std::size_t bodyLength() const;
    /// True when the body was spooled to a file (bodies above 64 KiB).
    bool isBodySpooled() const { return !bodyFile_.empty(); }
    /// The spool file of a spooled body ("" otherwise); it is removed when
    /// the request is destroyed, so move or copy it first to keep it.
    const std::string& bodyFilePath() const { return bodyFile_; }
    /// The body as text. A spooled body is read into memory on first use,
    /// so large uploads should go through bodyFilePath() or Multipart.
    std::string_view body() const;

    /// The body parsed as JSON when Content-Type is application/json and it
    /// parses; null otherwise (see jsonError()).
    std::shared_ptr<const nlohmann::json> jsonObject() const;
    /// The body parsed as JSON whatever its Content-Type; null when it does
    /// not parse. The one parse every JSON body goes through: a leading UTF-8
    /// byte-order mark is skipped, nesting and the tree's size are bounded,
    /// and the result is shared with jsonObject().
    std::shared_ptr<const nlohmann::json> jsonBody() const;
    /// Why jsonObject() (or jsonBody(), once called) is null ("" when it is
    /// not, or when the content type was not JSON and jsonBody() was not called).
    const std::string& jsonError() const;

    /// Peer address as text; IPv6 without brackets ("::1").
    const std::string& peerAddress() const { return peerAddress_; }
    std::uint16_t peerPort() const { return peerPort_; }
    const std::string& localAddress() const { return localAddress_; }
    std::uint16_t localPort() const { return localPort_; }
    /// Whether the request came over TLS.
    bool isSecure() const { return secure_; }

    /// Whether a header hook found no credentials on the request (see
    /// ServerLimits::anonymousSpoolQuota).
    bool isAnonymous() const { return anonymous_; }
    void setAnonymous(bool anonymous) { anonymous_ = anonymous; }

    /// Whether the route's access was decided for this request already (at
    /// the header stage of a request with a body), so the stage before its
    /// handler does not decide it a second time.
    bool isRouteAdmitted() const { return routeAdmitted_; }
    void setRouteAdmitted() { routeAdmitted_ = true; }

    /// Free-form values a pre-routing hook leaves for handlers.
    void setAttribute(std::string key, std::string value);
    const std::string& attribute(std::string_view key) const;

    /// One typed value a layer above this one leaves for the request's
    /// handler (the caller the gateway's header stage verified). Set before
    /// the handler runs and only read afterwards; empty until set.
    void setContext(std::any context) { context_ = std::move(context); }
    const std::any& context() const { return context_; }

    /// What a layer above this one keeps for the connection the request came
    /// on, from one of its requests to the next (the caller its last token
    /// named); null for a request built without a connection. Only the
    /// connection's own thread touches it, before the handler runs.
    std::any* connectionMemo() const { return connectionMemo_.get(); }
    void setConnectionMemo(std::shared_ptr<std::any> memo) { connectionMemo_ = std::move(memo); }

    /// Makes the request blank again (as newRequest gives it, the connection
    /// memo kept) for the next request of the same connection, keeping the
    /// room its texts took, so that a keep-alive client's requests do not
    /// allocate them again. Only for a request no one else holds.
    void reuse();

    // Building (server and tests).
    void setMethod(HttpMethod method) { method_ = method; }
    /// Takes the request target ("/a%20b?x=1"): decodes the path, keeps the
    /// raw query and fills the query parameters.
    void setTarget(std::string_view target);
    void setPath(std::string path) { path_ = std::move(path); }
    /// Into the room the request before this one left, when there is some (see reuse).
    void addHeader(std::string_view name, std::string_view value);
    /// Room for `count` headers, so that adding them allocates once.
    void reserveHeaders(std::size_t count) { headers_.reserve(count); }
    void setBody(std::string body);
    void setBodyFile(std::string path, std::size_t length);
    void setParameter(std::string name, std::string value);
    void setPeer(std::string address, std::uint16_t port);
    void setLocal(std::string address, std::uint16_t port);
    void setSecure(bool secure) { secure_ = secure; }

private:
    void parseCookieHeader(std::string_view value);
    void removeSpoolFile();

    HttpMethod method_ = HttpMethod::Get;
    std::string path_ = "/";
    std::string query_;
    std::map<std::string, std::string> parameters_;
    std::vector<std::pair<std::string, std::string>> headers_;
    // The headers of the request before, last first, whose texts the next
    // request's headers take over.
    std::vector<std::pair<std::string, std::string>> spareHeaders_;
    std::shared_ptr<std::any> connectionMemo_;
    std::map<std::string, std::string> cookies_;
    std::map<std::string, std::string, std::less<>> attributes_;
    std::any context_;
    mutable std::string body_;
    mutable bool bodyLoaded_ = true;
    std::string bodyFile_;
    std::size_t bodyFileLength_ = 0;
    mutable bool jsonParsed_ = false;
    mutable std::shared_ptr<const nlohmann::json> json_;
    mutable std::string jsonError_;
    std::string peerAddress_;
    std::uint16_t peerPort_ = 0;
    std::string localAddress_;
    std::uint16_t localPort_ = 0;
    bool secure_ = false;
    bool anonymous_ = false;
    bool routeAdmitted_ = false;
};

}  // namespace arvane::web
