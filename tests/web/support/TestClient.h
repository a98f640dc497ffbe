#pragma once
// A small blocking HTTP and WebSocket client over Beast for the web layer's
// tests; plain or TLS, one persistent connection per object.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvane::web::test {

struct ClientResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keepAlive = false;

    /// First header by case-insensitive name, "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;  ///< send the body with chunked transfer coding
    unsigned version = 11;  ///< 10 for HTTP/1.0
};

/// TLS version bounds for a client (OpenSSL constants, 0 = library default).
struct TlsVersions {
    int min = 0;
    int max = 0;
    /// OpenSSL cipher list the client offers for TLS 1.2 ("" keeps the default).
    std::string ciphers;
};

class HttpClient {
public:
    HttpClient(std::uint16_t port, bool tls = false, TlsVersions versions = {}, std::string host = "127.0.0.1");
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends one request and reads the response (the connection stays open
    /// when the server keeps it alive). Throws on network errors.
    ClientResponse request(const ClientRequest& request);
    ClientResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});

    /// Sends only the header of a request (for refusals decided from it).
    void sendHeaderOnly(const ClientRequest& request, std::uint64_t contentLength);
    /// Reads one response.
    ClientResponse readResponse(bool headRequest = false);

    /// For streamed replies: sends the request and reads only the header.
    ClientResponse startStream(const ClientRequest& request);
    /// Next body chunk of a streamed reply; nullopt at its end.
    std::optional<std::string> readChunk(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// Whether the server has closed the connection (reads EOF within `wait`).
    bool serverClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WsClient {
public:
    /// Connects and upgrades; throws when the upgrade fails.
    WsClient(std::uint16_t port, const std::string& target, bool tls = false);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send(const std::string& text);
    void sendBinary(const std::string& data);
    /// Sends a ping; the server's Beast answers it with a pong of its own.
    void ping(const std::string& payload = "c");
    /// Next text or binary message; nullopt when the connection ended (see closeCode).
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void close(std::uint16_t code = 1000);
    /// Close code the server sent (0 when none was received).
    std::uint16_t closeCode() const;
    std::string closeReason() const;
    /// Stops reading from the socket and shrinks the receive buffer, so a
    /// server that keeps sending sees a slow consumer.
    void shrinkReceiveBuffer();
    /// Gives the socket a large receive buffer again, so that a client that
    /// stopped reading takes what waits for it quickly.
    void growReceiveBuffer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A throw-away self-signed certificate and key in a temporary folder.
struct TestCertificate {
    std::string dir;
    std::string certPath;
    std::string keyPath;
    TestCertificate();
    ~TestCertificate();
};

/// A temporary folder removed with its contents on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name, const std::string& content) const;
};

/// Resident set size of this process in KiB.
long residentKiB();

}  // namespace arvane::web::test
