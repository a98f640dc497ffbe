#include "drivers/DriverSupport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

namespace arvane::drivers {

std::int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string hostPortText(const std::string& host, std::uint16_t port) {
    const bool bare6 = host.find(':') != std::string::npos && (host.empty() || host.front() != '[');
    return (bare6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool AddressFaults::firstReport(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (reported_.count(address)) return false;
    // Past the bound the oldest news is lost, not the memory: each address
    // is then reported once more.
    if (reported_.size() >= kMaxKept) reported_.clear();
    reported_.insert(address);
    count_ = reported_.size();
    return true;
}

bool AddressFaults::known(const std::string& address) const {
    if (empty()) return false;
    std::lock_guard lock(mutex_);
    return reported_.count(address) != 0;
}

void AddressFaults::clear(const std::string& address) {
    if (empty()) return;
    std::lock_guard lock(mutex_);
    reported_.erase(address);
    count_ = reported_.size();
}

void AddressFaults::clearAll() {
    std::lock_guard lock(mutex_);
    reported_.clear();
    count_ = 0;
}

void LastErrorSlot::set(std::string text) {
    const auto now = wallClockMs();
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    changedAtMs_ = now;
}

std::string LastErrorSlot::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::int64_t LastErrorSlot::changedAtMs() const {
    std::lock_guard lock(mutex_);
    return changedAtMs_;
}

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to finish within sliceEnd; true once the
// socket reports no pending error.
bool awaitConnect(int fd, std::chrono::steady_clock::time_point sliceEnd, const std::atomic<bool>& stopRequested) {
    using namespace std::chrono;
    while (!stopRequested.load()) {
        const auto left = duration_cast<milliseconds>(sliceEnd - steady_clock::now()).count();
        if (left <= 0) return false;
        const int wait = left < 50 ? static_cast<int>(left) + 1 : 50;
        pollfd pfd{fd, POLLOUT, 0};
        const int rc = ::poll(&pfd, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) continue;
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return false;
        return soError == 0;
    }
    return false;
}

}  // namespace

TcpConnectResult connectTcpWithDeadline(const std::string& host, std::uint16_t port, int timeoutMs,
                                        const std::atomic<bool>& stopRequested) {
    using namespace std::chrono;
    TcpConnectResult result;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw) != 0 || raw == nullptr) {
        if (raw) ::freeaddrinfo(raw);
        result.status = TcpConnectStatus::ResolveFailed;
        return result;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    std::vector<const addrinfo*> addresses;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) addresses.push_back(ai);

    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 1));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (stopRequested.load()) break;
        const auto now = steady_clock::now();
        if (now >= deadline) break;
        const auto remaining = duration_cast<milliseconds>(deadline - now).count();
        const auto share = remaining / static_cast<long long>(addresses.size() - i);
        const auto slice = remaining < 251 ? remaining : std::max<long long>(share, 250);
        const auto sliceEnd = now + milliseconds(slice);

        const addrinfo* ai = addresses[i];
        UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!sock.valid() || !setBlocking(sock.get(), false)) continue;
        bool connected = ::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0;
        if (!connected) {
            if (errno != EINPROGRESS && errno != EINTR) continue;
            connected = awaitConnect(sock.get(), sliceEnd, stopRequested);
        }
        if (!connected || !setBlocking(sock.get(), true)) continue;
        int one = 1;
        ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        result.status = TcpConnectStatus::Connected;
        result.socket = std::move(sock);
        return result;
    }
    result.status = stopRequested.load() ? TcpConnectStatus::Stopped : TcpConnectStatus::Failed;
    return result;
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, std::max(timeoutMs, 0));
    return rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool receiveWithDeadline(int fd, std::size_t count, std::chrono::steady_clock::time_point deadline,
                         std::vector<std::uint8_t>& into, std::string_view logPrefix) {
    using namespace std::chrono;
    while (into.size() < count) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0 || !waitReadable(fd, static_cast<int>(left))) {
            spdlog::error("{} recv timed out or poll failed", logPrefix);
            return false;
        }
        const std::size_t have = into.size();
        into.resize(count);
        const ssize_t n = ::recv(fd, into.data() + have, count - have, MSG_DONTWAIT);
        if (n > 0) {
            into.resize(have + static_cast<std::size_t>(n));
            continue;
        }
        into.resize(have);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            spdlog::error("{} recv failed: {}", logPrefix, n == 0 ? "connection closed by peer" : std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool sendWholeFrame(int fd, const std::vector<std::uint8_t>& frame, std::string_view logName) {
    const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(frame.size())) {
        spdlog::error("[{}] TCP send failed: {}", logName, sent < 0 ? std::strerror(errno) : "short send");
        return false;
    }
    return true;
}

bool parseWholeNumber(std::string_view text, std::int32_t& out) {
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        pos = 1;
    }
    if (pos >= text.size()) return false;
    long long value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) return false;
    }
    out = static_cast<std::int32_t>(negative ? -value : value);
    return true;
}

bool parseNonNegativeInt(std::string_view text, int& out) {
    std::int32_t value = 0;
    if (!parseWholeNumber(text, value) || value < 0) return false;
    out = value;
    return true;
}

}  // namespace arvane::drivers
