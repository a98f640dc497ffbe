/*
 * Relays bytes between clients and a local server, with one accepting thread and one relay thread
 * for each connection pair. The accept loop records both sockets in open_ and starts the relay;
 * the relay closes them and removes them again, both under mutex_. cut only shuts the sockets
 * down, which makes the relays end by themselves.
 */
#include "TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kordo_test {
namespace {

// Returns a connected socket that the caller must close, or -1 if the connection fails.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays 0, so the system picks a free one; it is read back below for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("TcpProxy: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last because it uses the listener at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
    stopping_ = true;
    cut();
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined before relays_ is walked, since it is the thread that appends to it.
    acceptor_.join();
    ::close(listener_);
    for (auto& t : relays_) t.join();
}

void TcpProxy::cut() {
    down_ = true;
    std::lock_guard lock(mutex_);
    // Closing here would free a descriptor number that a relay still uses.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms timeout bounds how long stopping_ can go unnoticed.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        const int server = down_ ? -1 : connectTo(targetPort_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        open_.push_back(server);
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

void TcpProxy::relay(int client, int server) {
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
        if (::poll(fds, 2, 100) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // Hang-ups and errors also set revents; the read then returns 0 or less and ends both
            // directions.
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            const int to = fds[1 - i].fd;
            for (ssize_t sent = 0; sent < n;) {
                // A send may take only part of the data, and MSG_NOSIGNAL turns a closed peer into
                // an error instead of a fatal SIGPIPE.
                const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    done = true;
                    break;
                }
                sent += w;
            }
        }
        if (done) break;
    }
    std::lock_guard lock(mutex_);
    for (const int fd : {client, server}) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
}

}  // namespace kordo_test
