/*
 * Implements the network access behind the searches with plain POSIX sockets: a UDP broadcast that
 * gathers replies, a list of the interfaces' broadcast addresses, and a TCP connector that yields
 * a Modbus stream. Waits are done with poll against a steady-clock deadline, so silent peers
 * cannot hold a caller past its time. Sockets are owned by UniqueFd, which lets the early returns
 * leave without closing anything by hand. Addresses are handled as host-order integers and swapped
 * only at the socket calls.
 */
#include "drivers/discovery/DiscoveryTransports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/base/UniqueFd.h"
#include "drivers/discovery/DiscoveryRequest.h"

namespace arvane::drivers::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using core::UniqueFd;

// Never returns a negative number, which poll would take as wait forever. Part of a millisecond
// rounds down to 0 and so counts as expired.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

// Takes both values in host order. Address 0 means any local interface, and port 0 lets the kernel
// choose one.
sockaddr_in ipv4Address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// Reads one datagram into the collection; false when the listen must end.
bool receiveOne(int fd, std::vector<std::uint8_t>& buffer, UdpCollection& out) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // MSG_TRUNC makes the kernel report the datagram's real length.
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        // These errors say nothing against the socket itself, so the listen goes on.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return true;
        spdlog::warn("[DeviceDiscovery] receive failed; ending the listen early");
        return false;
    }
    if (n == 0) return true;
    // Tested after the read, so the flag means that a further datagram really arrived; a
    // collection that is exactly full is not marked.
    if (out.replies.size() >= kMaxUdpReplies) {
        out.replyLimitHit = true;
        return false;
    }
    // The reported length can exceed the buffer: if 1200 bytes arrive for a buffer of 1000, the
    // first 1000 are kept and the datagram is counted as cut.
    const auto kept = std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size());
    if (static_cast<std::size_t>(n) > buffer.size()) ++out.cutDatagrams;
    UdpReply reply;
    reply.host = formatIpv4(ntohl(from.sin_addr.s_addr));
    reply.port = ntohs(from.sin_port);
    reply.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept));
    out.replies.push_back(std::move(reply));
    return true;
}

// Sends the payload once to each target and then listens until the time is up, since a broadcast
// gives no hint of how many replies will come. Only the stop flag, a full collection or a receive
// error ends it sooner. Failing to create or bind the main socket throws, while a failed send is
// just logged.
UdpCollection udpSendAndListen(const std::vector<std::string>& targets, std::uint16_t port,
                               const std::vector<std::uint8_t>& payload, std::chrono::milliseconds listen,
                               std::uint16_t extraPort, const std::atomic<bool>* stop) {
    UdpCollection out;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        spdlog::warn("[DeviceDiscovery] could not create a UDP socket");
        throw std::runtime_error("could not create a UDP socket");
    }
    // Without this option the kernel refuses to send to a broadcast address.
    const int on = 1;
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    const auto any = ipv4Address(0, 0);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0)
        throw std::runtime_error("could not bind a UDP socket");
    // Devices that answer to the standard port rather than to the sender are
    // heard on a second socket when that port is free on this host.
    UniqueFd extra;
    // Zero means no second socket is wanted. If the port is already in use the candidate closes
    // itself and the search goes on with the main socket alone.
    if (extraPort != 0) {
        UniqueFd candidate(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto standard = ipv4Address(0, extraPort);
        if (candidate.get() >= 0 &&
            ::bind(candidate.get(), reinterpret_cast<const sockaddr*>(&standard), sizeof(standard)) == 0) {
            (void)::setsockopt(candidate.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
            extra = std::move(candidate);
            out.extraPortBound = true;
        }
    }
    for (const auto& target : targets) {
        const auto address = parseIpv4(target);
        if (!address) continue;
        const auto to = ipv4Address(*address, port);
        if (::sendto(sock.get(), payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to)) < 0)
            spdlog::warn("[DeviceDiscovery] send to {} failed", target);
    }
    // The window opens after the last send, so a long target list does not eat into it. Replies
    // that come in earlier wait in the socket's buffer.
    const auto deadline = Clock::now() + listen;
    std::vector<std::uint8_t> buffer(kMaxUdpReplyBytes);
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {extra.get(), POLLIN, 0}};
    // The second entry is polled only if the extra socket was bound.
    const nfds_t count = extra.get() >= 0 ? 2 : 1;
    while (stop == nullptr || !stop->load()) {
        const int left = msLeft(deadline);
        if (left <= 0) break;
        fds[0].revents = fds[1].revents = 0;
        // Waiting in slices of at most 100 ms lets a raised stop flag be noticed soon. A timeout
        // or an interrupted poll goes back to the loop's checks.
        if (::poll(fds, count, std::min(left, 100)) <= 0) continue;
        bool goOn = true;
        // A socket error is read as well, because receiving clears it; left pending, it would wake
        // every following poll at once.
        for (nfds_t i = 0; i < count && goOn; ++i)
            if (fds[i].revents & (POLLIN | POLLERR)) goOn = receiveOne(fds[i].fd, buffer, out);
        if (!goOn) break;
    }
    return out;
}

std::vector<std::string> listInterfaceBroadcasts() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;
        const auto flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
        const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        // Masks of 31 and 32 bits leave no room for a broadcast address, and a zero mask describes
        // no subnet.
        if (mask == 0 || mask == 0xFFFFFFFEu || mask == 0xFFFFFFFFu) continue;
        // Skips 169.254.x.x, the link-local range a host assigns itself.
        if ((address >> 16) == 0xA9FE) continue;
        const auto first = address >> 24;
        if (first == 0 || first == 127) continue;
        auto text = formatIpv4(address | ~mask);
        // Two addresses in the same subnet lead to the same broadcast, which is listed once.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return out;
}

// Owns one connected, non-blocking socket and does one request and reply at a time. After a failed
// exchange, part of a frame may have been read, so the stream's position is no longer known.
class TcpModbusStream final : public IModbusStream {
public:
    explicit TcpModbusStream(UniqueFd fd) : fd_(std::move(fd)) {}

    std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& request,
                                                      std::int64_t timeoutMs) override {
        // One deadline covers sending and receiving together, so a peer that trickles bytes cannot
        // extend it.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t sent = 0;
        while (sent < request.size()) {
            if (!wait(POLLOUT, deadline)) return std::nullopt;
            const ssize_t n = ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(n);
        }
        // Reads the Modbus TCP header first: transaction id, protocol id, length and unit id. The
        // protocol id in bytes 2 and 3 is zero for Modbus.
        std::vector<std::uint8_t> frame(7);
        if (!receiveExactly(frame.data(), 7, deadline)) return std::nullopt;
        if (frame[2] != 0 || frame[3] != 0) return std::nullopt;
        const std::size_t length = (static_cast<std::size_t>(frame[4]) << 8) | frame[5];
        // The length counts the unit id and what follows it. At least a function code must follow,
        // and at most 253 bytes can.
        if (length < 2 || length > 254) return std::nullopt;
        frame.resize(6 + length);
        // The unit id came with the header, so one byte fewer is left to read. A length of 5 makes
        // a frame of 11 bytes, of which 4 are still to come.
        if (!receiveExactly(frame.data() + 7, length - 1, deadline)) return std::nullopt;
        return frame;
    }

private:
    bool wait(short events, Clock::time_point deadline) const {
        pollfd p{fd_.get(), events, 0};
        // A timeout, a poll error or a hang-up without the wanted event all count as failure.
        return ::poll(&p, 1, msLeft(deadline)) == 1 && (p.revents & events);
    }
    bool receiveExactly(std::uint8_t* into, std::size_t count, Clock::time_point deadline) const {
        std::size_t got = 0;
        // TCP may deliver a frame in pieces, so reading goes on until the count is met. A result
        // of 0 means the peer closed the connection.
        while (got < count) {
            if (!wait(POLLIN, deadline)) return false;
            const ssize_t n = ::recv(fd_.get(), into + got, count - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    UniqueFd fd_;
};

// Connects without blocking so that the timeout applies instead of the system's own, much longer
// one. Any failure gives a null pointer. The socket stays non-blocking, which is why the stream
// polls before it sends or receives.
std::unique_ptr<IModbusStream> connectTcp(const std::string& host, std::uint16_t port, std::int64_t timeoutMs) {
    const auto address = parseIpv4(host);
    if (!address) return nullptr;
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return nullptr;
    const int flags = ::fcntl(sock.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
    const auto to = ipv4Address(*address, port);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        if (errno != EINPROGRESS) return nullptr;
        pollfd p{sock.get(), POLLOUT, 0};
        const int wait = static_cast<int>(std::clamp<std::int64_t>(timeoutMs, 0, 0x7FFFFFFF));
        if (::poll(&p, 1, wait) != 1) return nullptr;
        int error = 0;
        socklen_t length = sizeof(error);
        // Becoming writable only means that the attempt has ended. A refused connection wakes the
        // poll too, and this option tells the two apart.
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return nullptr;
    }
    return std::make_unique<TcpModbusStream>(std::move(sock));
}

}  // namespace

// The returned function keeps the pointer, so the flag must outlive it. Null means the listen
// cannot be cut short.
UdpBroadcastFn udpBroadcastTransport(const std::atomic<bool>* stop) {
    return [stop](const std::vector<std::string>& targets, std::uint16_t port, const std::vector<std::uint8_t>& payload,
                  std::chrono::milliseconds listen, std::uint16_t extraPort) {
        return udpSendAndListen(targets, port, payload, listen, extraPort, stop);
    };
}
BroadcastListerFn interfaceBroadcastLister() { return &listInterfaceBroadcasts; }
ModbusConnectorFn tcpModbusConnector() { return &connectTcp; }

// The flag goes in twice: the UDP function watches its own copy of the pointer, and the field is
// there for the Modbus scan, which receives it through its options.
DiscoveryTransports defaultDiscoveryTransports(const std::atomic<bool>* stop) {
    return DiscoveryTransports{udpBroadcastTransport(stop), interfaceBroadcastLister(), tcpModbusConnector(), stop};
}

}  // namespace arvane::drivers::discovery
