#pragma once

// BACnet/IP devices that answer a Who-Is broadcast with I-Am.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/discovery/DiscoveredDevice.h"
#include "drivers/discovery/DiscoveryTransports.h"

namespace arvane::drivers::discovery {

std::vector<std::uint8_t> buildWhoIsFrame();
std::optional<DiscoveredDevice> decodeIAm(const UdpReply& reply);

// Besides the sending socket's own port, the search listens on the standard
// BACnet/IP port (the destination port) when this host can bind it; when it
// cannot, a warning says that only answers to the sender were heard.
std::vector<DiscoveredDevice> scanBacnet(const std::vector<std::string>& targets, std::uint16_t port,
                                         std::chrono::milliseconds listen, const UdpBroadcastFn& send,
                                         std::vector<std::string>* warnings = nullptr);

}  // namespace arvane::drivers::discovery
