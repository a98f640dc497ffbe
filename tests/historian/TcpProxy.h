#pragma once
// A loopback TCP relay in front of a test database server. `cut` drops every
// relayed connection and turns new ones away, as a server that went down
// does to its clients; `restore` lets them through again. The server itself
// is shared by tests running in parallel, so it is never stopped.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kordo_test {

class TcpProxy {
public:
    explicit TcpProxy(int targetPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const noexcept { return port_; }
    void cut();
    void restore() { down_ = false; }

private:
    void acceptLoop();
    void relay(int client, int server);

    const int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> down_{false};
    std::mutex mutex_;
    std::vector<int> open_;  // sockets of live relays
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

}  // namespace kordo_test
