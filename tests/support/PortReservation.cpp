#include "support/PortReservation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace kordo::testsupport {
namespace {

// Ports below this are left to the services of the machine.
constexpr unsigned kFirstReservable = 20000;
// The smallest block worth choosing from.
constexpr unsigned kSmallestBlock = 1000;

// What this process holds. A forked child starts afresh: the lock belongs to
// the parent's open file description, which the child shares until it opens
// its own, and the ports the parent reserved are not the child's.
struct Reservations {
    std::mutex mutex;
    pid_t owner = 0;
    int lockFd = -1;
    std::set<std::uint16_t> ports;
    unsigned offset = 0;
};

Reservations& reservations() {
    // Never destroyed: the locks must outlive every static that still uses a port.
    static auto* state = new Reservations;
    return *state;
}

// Called with the mutex held.
void adoptForThisProcess(Reservations& state) {
    if (state.owner == ::getpid()) return;
    if (state.lockFd >= 0) ::close(state.lockFd);
    // One file per user: test processes of other users neither see nor block these locks.
    // Fixed in /tmp rather than TMPDIR so processes run with different TMPDIRs still meet.
    const std::string path = "/tmp/kordo-test-ports-" + std::to_string(::getuid()) + ".lock";
    state.lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    state.ports.clear();
    std::random_device device;
    std::seed_seq seed{device(), static_cast<unsigned>(::getpid()),
                       static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::mt19937 random(seed);
    state.offset = static_cast<unsigned>(random());
    state.owner = ::getpid();
}

bool lockPort(int fd, std::uint16_t port, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool bindsOn(int family, int socketType, std::uint16_t port, bool loopback) {
    const int fd = ::socket(family, socketType | SOCK_CLOEXEC, 0);
    // A machine without IPv6 has no [::] for anyone to hold.
    if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
    int result = -1;
    int error = 0;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        // Dual-stack, as node and Asio listen on [::]: this also finds IPv4 holders.
        const int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0) error = errno;
    ::close(fd);
    return result == 0 || (family == AF_INET6 && error == EADDRNOTAVAIL);
}

bool bindable(std::uint16_t port, int socketType) {
    return bindsOn(AF_INET, socketType, port, true) && bindsOn(AF_INET, socketType, port, false) &&
           bindsOn(AF_INET6, socketType, port, false);
}

bool bindable(std::uint16_t port, PortType type) {
    if (type != PortType::Udp && !bindable(port, SOCK_STREAM)) return false;
    if (type != PortType::Tcp && !bindable(port, SOCK_DGRAM)) return false;
    return true;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ephemeralPorts() {
    unsigned low = 0;
    unsigned high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high) || low == 0 || high > 65535 || low > high) return {32768, 60999};
    return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

std::pair<std::uint16_t, std::uint16_t> reservablePorts() {
    const auto [low, high] = ephemeralPorts();
    if (low >= kFirstReservable + kSmallestBlock) return {kFirstReservable, static_cast<std::uint16_t>(low - 1)};
    if (high + kSmallestBlock <= 65535) return {static_cast<std::uint16_t>(high + 1), 65535};
    if (low >= 1024 + kSmallestBlock) return {1024, static_cast<std::uint16_t>(low - 1)};
    return {1, 0};  // nothing outside the ephemeral range
}

bool tryReservePort(std::uint16_t port, PortType type) {
    auto& state = reservations();
    const std::lock_guard<std::mutex> guard(state.mutex);
    adoptForThisProcess(state);
    if (port == 0 || state.lockFd < 0 || state.ports.count(port) != 0) return false;
    if (!lockPort(state.lockFd, port, F_WRLCK)) return false;
    if (!bindable(port, type)) {
        lockPort(state.lockFd, port, F_UNLCK);
        return false;
    }
    state.ports.insert(port);
    return true;
}

std::uint16_t reservePort(PortType type) {
    const auto [first, last] = reservablePorts();
    if (first > last) return 0;
    const unsigned size = static_cast<unsigned>(last) - first + 1;
    unsigned offset = 0;
    {
        auto& state = reservations();
        const std::lock_guard<std::mutex> guard(state.mutex);
        adoptForThisProcess(state);
        offset = state.offset;
    }
    for (unsigned i = 0; i < size; ++i) {
        const auto port = static_cast<std::uint16_t>(first + (offset + i) % size);
        if (tryReservePort(port, type)) return port;
    }
    return 0;
}

}  // namespace kordo::testsupport
