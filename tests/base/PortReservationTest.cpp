// The port reservation of the test support library: what makes a port handed
// to a peer process stay free until the peer binds it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PortReservation.h"

namespace {

using kordo::testsupport::PortType;
using kordo::testsupport::reservePort;
using kordo::testsupport::tryReservePort;

bool outsideEphemeralRange(std::uint16_t port) {
    const auto [first, last] = kordo::testsupport::ephemeralPorts();
    return port < first || port > last;
}

TEST(PortReservation, ReservationsDifferAndLieOutsideTheEphemeralRange) {
    const auto [first, last] = kordo::testsupport::reservablePorts();
    ASSERT_LE(first, last);
    const auto [ephemeralFirst, ephemeralLast] = kordo::testsupport::ephemeralPorts();
    EXPECT_TRUE(last < ephemeralFirst || first > ephemeralLast);

    std::set<std::uint16_t> seen;
    for (const auto type : {PortType::Tcp, PortType::Tcp, PortType::Udp, PortType::Udp, PortType::TcpAndUdp}) {
        const auto port = reservePort(type);
        ASSERT_NE(port, 0);
        EXPECT_TRUE(outsideEphemeralRange(port)) << port;
        EXPECT_GE(port, first);
        EXPECT_LE(port, last);
        EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
        // Neither reserved again here nor under the other protocol.
        EXPECT_FALSE(tryReservePort(port, PortType::Tcp));
        EXPECT_FALSE(tryReservePort(port, PortType::Udp));
    }
}

// A forked child is another test process: it must not get what this one
// holds, yet must still get ports of its own.
TEST(PortReservation, APortReservedHereIsRefusedToAnotherProcess) {
    const auto tcp = kordo::testsupport::reserveTcpPort();
    const auto udp = kordo::testsupport::reserveUdpPort();
    ASSERT_NE(tcp, 0);
    ASSERT_NE(udp, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string line;
        if (tryReservePort(tcp, PortType::Tcp)) line += "took-tcp ";
        if (tryReservePort(udp, PortType::Udp)) line += "took-udp ";
        if (tryReservePort(udp, PortType::Tcp)) line += "took-udp-as-tcp ";
        const auto own = kordo::testsupport::reserveTcpPort();
        line += own == 0 ? "none\n" : own == tcp || own == udp ? "same\n" : "own\n";
        (void)!::write(pipeFds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string heard;
    char buffer[128];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(heard, "own\n");
    // The child's end released nothing of ours.
    EXPECT_FALSE(tryReservePort(tcp, PortType::Tcp));
}

// A socket bound by something that never reserved the port (another user's
// program, a test of an older build): the reservation sees it and refuses.
TEST(PortReservation, APortSomethingElseHoldsIsRefused) {
    struct Holder {
        int family;
        int socketType;
        const char* address;
        PortType refused;
    };
    const std::vector<Holder> holders{
        {AF_INET, SOCK_STREAM, "127.0.0.1", PortType::Tcp},
        {AF_INET, SOCK_STREAM, "0.0.0.0", PortType::Tcp},
        {AF_INET6, SOCK_STREAM, "::", PortType::Tcp},  // what node listens on
        {AF_INET, SOCK_STREAM, "127.0.0.1", PortType::TcpAndUdp},
        {AF_INET, SOCK_DGRAM, "127.0.0.1", PortType::Udp},
        {AF_INET, SOCK_DGRAM, "0.0.0.0", PortType::TcpAndUdp},
    };
    for (const auto& holder : holders) {
        SCOPED_TRACE(std::string(holder.address) + (holder.socketType == SOCK_STREAM ? " tcp" : " udp"));
        const int fd = ::socket(holder.family, holder.socketType | SOCK_CLOEXEC, 0);
        if (fd < 0 && holder.family == AF_INET6) continue;  // no IPv6 here
        ASSERT_GE(fd, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (holder.family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            ::inet_pton(AF_INET, holder.address, &address->sin_addr);
            length = sizeof *address;
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, holder.address, &address->sin6_addr);
            length = sizeof *address;
        }
        // Port 0: the kernel's pick is nobody's reservation.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
        const auto port = ntohs(holder.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        EXPECT_FALSE(tryReservePort(port, holder.refused)) << port;
        ::close(fd);
    }
}

}  // namespace
