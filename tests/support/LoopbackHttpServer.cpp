/*
 * A small HTTP server for tests: it listens on a port picked by the kernel, records each request
 * it has read and sends back the raw bytes its handler returns. The constructor binds and starts
 * the accept thread, which gives every connection a worker thread; a worker serves one request.
 * mutex_ guards the recorded requests and the open sockets shared between these threads. Two
 * helpers follow: one waits for a port to accept connections, the other makes a certificate for
 * loopback TLS.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kordo::testsupport {

namespace {

// Changes ASCII letters only, so the locale has no say in how header names compare.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return; otherwise SIGPIPE would end the test process.
bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Names are stored in lower case, so the argument must be too. The first of several equal headers
// wins. A missing header and an empty one both give ""; hasHeader tells them apart.
std::string ReceivedRequest::header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return {};
}

bool ReceivedRequest::hasHeader(const std::string& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName) return true;
    return false;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, bool ipv6)
    : LoopbackHttpServer(std::move(handler), BindAddress{ipv6 ? "::1" : "127.0.0.1"}) {}

// A colon in the address selects IPv6. Throws if the socket cannot be made or bound, or the
// address cannot be parsed.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, const BindAddress& bind)
    : handler_(std::move(handler)), ipv6_(bind.ip.find(':') != std::string::npos), address_(bind.ip) {
    const std::string& address = address_;
    const bool ipv6 = ipv6_;
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ipv6) {
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads it back
        // for port_. The IPv4 branch does the same.
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr) != 1) throw std::runtime_error("bad address");
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof(addr);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin6_port);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address");
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof(addr);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ::listen(listenFd_, 64);
    // Started last, since the loop needs the listening socket. Clients can connect from here on:
    // the kernel queues them until accept runs.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set before the shutdown wakes accept, so the loop sees it and
// returns. Only after that join is it certain that no worker or socket will be added.
LoopbackHttpServer::~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    {
        // Wakes workers blocked in recv. The lock must be released before they are joined, because
        // a worker takes it to finish.
        std::lock_guard lock(mutex_);
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
}

std::string LoopbackHttpServer::base() const {
    return (ipv6_ ? "http://[" + address_ + "]:" : "http://" + address_ + ":") + std::to_string(port_);
}

// Returns a copy, as workers may still be adding. A request is recorded before its handler runs,
// so a client that has its answer will find its request here.
std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// reply(200, "hi", {}) gives "HTTP/1.1 200 X", "Content-Length: 2", "Connection: close", a blank
// line and "hi". The length is added here, so callers should not pass one.
std::string LoopbackHttpServer::reply(int status, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // Held while the socket is listed and the worker started, so a fast worker cannot try to
        // unlist its socket before it is there.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string data;
    char buffer[8192];
    std::size_t headerEnd = std::string::npos;
    // Reads until the blank line after the headers. A peer that closes earlier is neither recorded
    // nor answered.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    // lineEnd stands on the line break before the next header, hence the + 2. The last header has
    // no break after it in head; next is then npos, which takes the rest and ends the loop.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            request.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
            if (request.headers.back().first == "content-length")
                contentLength = std::stoul(request.headers.back().second);
        }
        lineEnd = next;
    }
    // The header reads may already have brought in some or all of the body. The loop fetches the
    // rest; if the peer stops early, the shorter body is still recorded and handled.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < contentLength) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
        // Released before the handler runs, so a handler may call requests() and slow handlers do
        // not hold up other connections.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    sendAll(fd, handler_(request));
    ::shutdown(fd, SHUT_WR);
    // Closing with unread input can make TCP send a reset, which may cost the client the reply. So
    // input is drained until the peer closes or stays quiet for a second.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    std::lock_guard lock(mutex_);
    // Unlisted before the close, under one lock: once closed, the number can be given to a new
    // socket, which the destructor would then shut down by mistake.
    std::erase(openFds_, fd);
    ::close(fd);
}

}  // namespace kordo::testsupport

#include <chrono>
#include <thread>

#include "support/PeerProcess.h"

namespace kordo::testsupport {

// Tries IPv4 loopback with a new socket each time, 50 ms apart. With 200 ms that is at most four
// tries; with 0 it returns false without trying. The listener sees a successful try as a
// connection that closes without data.
bool waitForListener(std::uint16_t port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace kordo::testsupport

namespace kordo::testsupport {

CertificateFiles makeLoopbackCertificate(const std::string& dir) {
    CertificateFiles files{dir + "/cert.pem", dir + "/key.pem"};
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        files.key + "' -out '" + files.cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

}  // namespace kordo::testsupport
