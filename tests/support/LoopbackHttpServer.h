#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kordo::testsupport {

// One request as it arrived on the wire.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lowerName) const;
    bool hasHeader(const std::string& lowerName) const;
};

// A plain HTTP/1.1 server on 127.0.0.1 (or ::1) that answers each request
// with whatever bytes the handler returns, one thread per connection, and
// keeps every request it saw.
class LoopbackHttpServer {
public:
    using Handler = std::function<std::string(const ReceivedRequest&)>;

    explicit LoopbackHttpServer(Handler handler, bool ipv6 = false);
    struct BindAddress {
        std::string ip;  // IPv4 or IPv6 text
    };
    // Listens on one given address instead of loopback.
    LoopbackHttpServer(Handler handler, const BindAddress& bind);
    ~LoopbackHttpServer();

    std::uint16_t port() const { return port_; }
    std::string base() const;  // "http://<address>:<port>"
    std::vector<ReceivedRequest> requests() const;

    // A complete response with Content-Length.
    static std::string reply(int status, const std::string& body = {},
                             const std::vector<std::pair<std::string, std::string>>& headers = {});

private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    bool ipv6_;
    std::string address_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

}  // namespace kordo::testsupport
