/*
 * Drives a server under test over HTTP and WebSocket, mostly with synchronous Beast calls that
 * throw on failure. Each client's Impl owns its io_context, an optional TLS context and a variant
 * of plain or TLS stream, which the methods visit with generic lambdas. HTTP replies are parsed
 * through one buffer kept for the connection, and a streamed reply needs startStream before
 * readChunk. WebSocket reads run asynchronously, since they must stop at a deadline. The rest
 * makes temporary files and certificates and reads this process's memory use.
 */
#include "web/support/TestClient.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

namespace arvane::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string ClientResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, name)) return v;
    }
    return {};
}

bool ClientResponse::hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (beast::iequals(k, name)) return true;
    }
    return false;
}

namespace {

std::unique_ptr<ssl::context> clientContext(TlsVersions versions) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_none);
    if (versions.min != 0 || versions.max != 0) {
        // Old protocol versions need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(ctx->native_handle(), 0);
        SSL_CTX_set_cipher_list(ctx->native_handle(), "ALL:@SECLEVEL=0");
    }
    // Comes after the permissive list above, so a caller's own ciphers replace it even when
    // version bounds are set.
    if (!versions.ciphers.empty()) SSL_CTX_set_cipher_list(ctx->native_handle(), versions.ciphers.c_str());
    if (versions.min != 0) SSL_CTX_set_min_proto_version(ctx->native_handle(), versions.min);
    if (versions.max != 0) SSL_CTX_set_max_proto_version(ctx->native_handle(), versions.max);
    return ctx;
}

/// Runs the io_context until `done` or the timeout; throws on timeout.
void runUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that ran out of work in an earlier call stays stopped, and running it does
    // nothing until it is restarted.
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
        // Runs one handler at a time, so `done` is checked after each. On a timeout this returns
        // normally with `done` still false, which the caller has to check.
        if (ioc.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
}

}  // namespace

struct HttpClient::Impl {
    asio::io_context ioc;
    std::unique_ptr<ssl::context> ctx;
    std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream;
    // A read may take in bytes beyond the current message; they wait here for the next parser, so
    // every reply has to be read through this buffer.
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> streamParser;
    bool tls;

    static decltype(stream) makeStream(asio::io_context& ioc, bool tls, ssl::context* ctx) {
        if (tls) return decltype(stream)(std::in_place_index<1>, ioc, *ctx);
        return decltype(stream)(std::in_place_index<0>, ioc);
    }

    // Connects, then does the TLS handshake, so a constructed client is ready to send; a failure
    // throws out of the constructor. `host` must be an IP literal, because make_address resolves
    // no names.
    Impl(std::uint16_t port, bool useTls, TlsVersions versions, const std::string& host)
        : ctx(useTls ? clientContext(versions) : nullptr), stream(makeStream(ioc, useTls, ctx.get())), tls(useTls) {
        tcp::endpoint ep(asio::ip::make_address(host), port);
        std::visit([&](auto& s) { beast::get_lowest_layer(s).connect(ep); }, stream);
        if (tls) std::get<1>(stream).handshake(ssl::stream_base::client);
    }

    template <class F>
    decltype(auto) with(F&& f) {
        return std::visit(std::forward<F>(f), stream);
    }
};

HttpClient::HttpClient(std::uint16_t port, bool tls, TlsVersions versions, std::string host)
    : impl_(std::make_unique<Impl>(port, tls, versions, host)) {}
HttpClient::~HttpClient() = default;

namespace {
http::request<http::string_body> buildRequest(const ClientRequest& r) {
    http::request<http::string_body> req;
    req.method_string(r.method);
    req.target(r.target);
    req.version(r.version);
    // Set before the caller's headers: set() replaces a field of the same name, so a test can send
    // its own Host. For the same reason a name repeated in r.headers keeps only its last value.
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : r.headers) req.set(k, v);
    req.body() = r.body;
    if (r.chunked) {
        req.chunked(true);
    } else if (!r.body.empty() || r.method == "POST" || r.method == "PUT") {
        // An empty POST or PUT still gets Content-Length: 0, while a GET without a body is given
        // no length here.
        req.prepare_payload();
    }
    return req;
}

ClientResponse convert(const http::response<http::string_body>& res) {
    ClientResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    out.keepAlive = res.keep_alive();
    return out;
}
}  // namespace

ClientResponse HttpClient::request(const ClientRequest& request) {
    auto req = buildRequest(request);
    impl_->with([&](auto& s) {
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(60));
        http::write(s, req);
    });
    // A HEAD reply may announce a Content-Length with no body behind it; without the flag the
    // parser would wait for those bytes.
    return readResponse(request.method == "HEAD");
}

ClientResponse HttpClient::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    ClientRequest r;
    r.target = target;
    r.headers = std::move(headers);
    return request(r);
}

// Announces `contentLength` bytes but sends none of them; readResponse then fetches the server's
// answer. The request's body, chunked flag and version are ignored, and HTTP/1.1 is always used.
void HttpClient::sendHeaderOnly(const ClientRequest& request, std::uint64_t contentLength) {
    http::request<http::empty_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : request.headers) req.set(k, v);
    req.content_length(contentLength);
    impl_->with([&](auto& s) {
        http::request_serializer<http::empty_body> sr(req);
        http::write_header(s, sr);
    });
}

ClientResponse HttpClient::readResponse(bool headRequest) {
    // A parser handles a single message, so each response gets a new one.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(headRequest);
    impl_->with([&](auto& s) {
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(60));
        http::read(s, impl_->buffer, parser);
    });
    return convert(parser.get());
}

// Leaves the body to readChunk: bytes that came in with the header stay in the shared buffer, and
// the parser stays in Impl. The returned `body` is empty and `keepAlive` stays false, whatever the
// server sent.
ClientResponse HttpClient::startStream(const ClientRequest& request) {
    auto req = buildRequest(request);
    impl_->streamParser.emplace();
    impl_->streamParser->body_limit(boost::none);
    impl_->with([&](auto& s) {
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(60));
        http::write(s, req);
        http::read_header(s, impl_->buffer, *impl_->streamParser);
    });
    ClientResponse out;
    const auto& h = impl_->streamParser->get();
    out.status = static_cast<int>(h.result_int());
    for (const auto& f : h) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

// Needs a preceding startStream, which creates the parser used here. A piece is what one parse
// step delivered, at most 8192 bytes, so it need not match a chunk on the wire.
std::optional<std::string> HttpClient::readChunk(std::chrono::milliseconds timeout) {
    auto& p = *impl_->streamParser;
    std::array<char, 8192> buf{};
    // Chunk headers parse without yielding data; read until some arrives.
    while (!p.is_done()) {
        p.get().body().data = buf.data();
        p.get().body().size = buf.size();
        beast::error_code ec;
        impl_->with([&](auto& s) {
            beast::get_lowest_layer(s).expires_after(timeout);
            http::read_some(s, impl_->buffer, p, ec);
        });
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw std::runtime_error("stream read failed: " + ec.message());
        // The parser lowers `size` to the room left: 8092 left of 8192 means that 100 bytes
        // arrived.
        const auto n = buf.size() - p.get().body().size;
        if (n > 0) return std::string(buf.data(), n);
    }
    return std::nullopt;
}

// Reads straight from the stream, past Impl's buffer, and drops what it gets, so read any expected
// response first. Errors other than a timeout count as closed, a reset as much as an end of
// stream.
bool HttpClient::serverClosed(std::chrono::milliseconds wait) {
    std::array<char, 256> buf{};
    beast::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        impl_->with([&](auto& s) {
            beast::get_lowest_layer(s).expires_after(wait);
            s.read_some(asio::buffer(buf), ec);
        });
        if (ec) return ec != beast::error::timeout;
    }
    return false;
}

// ---------------------------------------------------------------- WebSocket client

struct WsClient::Impl {
    asio::io_context ioc;
    std::unique_ptr<ssl::context> ctx;
    std::variant<websocket::stream<beast::tcp_stream>, websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
    beast::flat_buffer buffer;
    std::uint16_t code = 0;
    std::string reason;

    static decltype(ws) makeWs(asio::io_context& ioc, bool tls, ssl::context* ctx) {
        if (tls) return decltype(ws)(std::in_place_index<1>, ioc, *ctx);
        return decltype(ws)(std::in_place_index<0>, ioc);
    }

    Impl(std::uint16_t port, const std::string& target, bool tls)
        : ctx(tls ? clientContext({}) : nullptr), ws(makeWs(ioc, tls, ctx.get())) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        std::visit(
            [&](auto& w) {
                beast::get_lowest_layer(w).connect(ep);
                // The plain stream has no TLS layer, so the call below would not compile for it;
                // the choice has to be made at compile time.
                if constexpr (!std::is_same_v<std::decay_t<decltype(w)>, websocket::stream<beast::tcp_stream>>) {
                    w.next_layer().handshake(ssl::stream_base::client);
                }
                beast::get_lowest_layer(w).expires_never();
                w.read_message_max(64 * 1024 * 1024);
                w.handshake("127.0.0.1", target);
            },
            ws);
    }
};

WsClient::WsClient(std::uint16_t port, const std::string& target, bool tls)
    : impl_(std::make_unique<Impl>(port, target, tls)) {}
WsClient::~WsClient() = default;

void WsClient::send(const std::string& text) {
    std::visit([&](auto& w) {
        // The text or binary mode sticks to the stream, so each send sets it again.
        w.text(true);
        w.write(asio::buffer(text));
    }, impl_->ws);
}

void WsClient::sendBinary(const std::string& data) {
    std::visit([&](auto& w) {
        w.binary(true);
        w.write(asio::buffer(data));
    }, impl_->ws);
}

void WsClient::ping(const std::string& payload) {
    std::visit([&](auto& w) { w.ping(websocket::ping_data(payload)); }, impl_->ws);
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    bool done = false;
    beast::error_code result;
    std::visit([&](auto& w) {
        // The handler writes to this call's locals, so read() must not return while it is still
        // pending. Beast answers pings inside this operation, so a client that is not reading
        // leaves them unanswered.
        w.async_read(impl_->buffer, [&](const beast::error_code& ec, std::size_t) {
            result = ec;
            done = true;
        });
    }, impl_->ws);
    runUntil(impl_->ioc, done, timeout);
    if (!done) {
        // Closing the socket aborts the pending read, and the second run lets its handler finish
        // while `done` and `result` still exist. The connection cannot be used afterwards.
        std::visit([](auto& w) { beast::get_lowest_layer(w).close(); }, impl_->ws);
        runUntil(impl_->ioc, done, std::chrono::seconds(5));
        throw std::runtime_error("WebSocket read timed out");
    }
    // An orderly close and a dropped connection both end up here; without a close frame the code
    // is 0.
    if (result) {
        std::visit([&](auto& w) {
            impl_->code = static_cast<std::uint16_t>(w.reason().code);
            impl_->reason = std::string(w.reason().reason.c_str());
        }, impl_->ws);
        return std::nullopt;
    }
    auto text = beast::buffers_to_string(impl_->buffer.data());
    // async_read appends, so a message left here would become the start of the next one.
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

void WsClient::close(std::uint16_t code) {
    std::visit([&](auto& w) {
        beast::error_code ec;
        w.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
    }, impl_->ws);
}

std::uint16_t WsClient::closeCode() const { return impl_->code; }
std::string WsClient::closeReason() const { return impl_->reason; }

void WsClient::shrinkReceiveBuffer() {
    std::visit([](auto& w) {
        beast::error_code ec;
        // Between calls nothing reads the socket, so with little room in the kernel unread
        // messages soon hold up the sender.
        beast::get_lowest_layer(w).socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
    }, impl_->ws);
}

void WsClient::growReceiveBuffer() {
    std::visit([](auto& w) {
        beast::error_code ec;
        beast::get_lowest_layer(w).socket().set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    }, impl_->ws);
}

// ---------------------------------------------------------------- files

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kordo-web-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A destructor must not throw, hence the error_code form. With the path cleared, as
    // TestCertificate does, nothing is removed.
    std::filesystem::remove_all(path, ec);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
    const auto p = std::filesystem::path(path) / name;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

TestCertificate::TestCertificate() {
    TempDir tmp;
    dir = tmp.path;
    tmp.path.clear();  // kept until this object goes
    certPath = dir + "/cert.pem";
    keyPath = dir + "/key.pem";
    // Needs the openssl tool on the PATH. The -nodes option leaves the key unencrypted, so it
    // loads without a passphrase.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                            keyPath + "' -out '" + certPath + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
}

TestCertificate::~TestCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "VmRSS:   10240 kB" gives 10240: stol skips the leading blanks and stops
        // before the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace arvane::web::test
