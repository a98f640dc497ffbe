#pragma once

#include <cstdint>
#include <utility>

namespace kordo::testsupport {

// Ports a test hands to something else to bind (a child process, a server it
// starts later, a project file the gateway reads). A port picked with bind(0)
// and closed again is free for anyone until that bind: parallel tests and
// every outgoing connect() draw from the same ephemeral range. A reserved
// port lies outside that range and is locked for the life of this process in
// a lock file all test processes of the user share, so neither the kernel nor
// another test hands it out while this process runs. Nothing binds it: the
// caller's peer does, and a port nobody binds is one nothing answers on.
enum class PortType { Tcp, Udp, TcpAndUdp };

// Reserves `port` for this process: true when no other test process holds
// it, this process had not reserved it yet, and a bind succeeds on 127.0.0.1,
// 0.0.0.0 and [::] for each protocol of `type`.
bool tryReservePort(std::uint16_t port, PortType type);

// A reserved port of `type`, searched from a random place of the reservable
// range so parallel processes do not contend on the same numbers; 0 when none
// can be had.
std::uint16_t reservePort(PortType type);
inline std::uint16_t reserveTcpPort() { return reservePort(PortType::Tcp); }
inline std::uint16_t reserveUdpPort() { return reservePort(PortType::Udp); }
// One number free for TCP and UDP alike, for peers that serve both on it.
inline std::uint16_t reserveTcpAndUdpPort() { return reservePort(PortType::TcpAndUdp); }

// The ports reservePort chooses from, first and last included: a block below
// the kernel's ephemeral range, or above it when there is no room below.
std::pair<std::uint16_t, std::uint16_t> reservablePorts();
// The kernel's ephemeral range (net.ipv4.ip_local_port_range), first and last included.
std::pair<std::uint16_t, std::uint16_t> ephemeralPorts();

}  // namespace kordo::testsupport
