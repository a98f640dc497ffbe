/*
 * Keeps the request builder and the reply decoder apart from the sending, so that both work on
 * plain bytes without a network.
 */
#pragma once

// EtherNet/IP devices that answer a List Identity broadcast.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/discovery/DiscoveredDevice.h"
#include "drivers/discovery/DiscoveryTransports.h"

namespace arvane::drivers::discovery {

struct ListIdentityInfo {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceType = 0;
    std::uint16_t productCode = 0;
    std::uint8_t revisionMajor = 0;
    std::uint8_t revisionMinor = 0;
    std::uint16_t status = 0;
    std::uint32_t serialNumber = 0;
    std::string productName;
    // The address the device states about itself, empty when it states 0.0.0.0. It is reported as
    // identity only; the entry's address is the host the reply came from.
    std::string socketAddress;
};

std::vector<std::uint8_t> buildListIdentityRequest();
std::optional<ListIdentityInfo> decodeListIdentity(const std::vector<std::uint8_t>& bytes);
// Knows a few ids and gives empty text for the rest, so the number has to be kept beside the name.
std::string cipVendorName(std::uint16_t vendorId);
std::string cipDeviceTypeName(std::uint16_t deviceType);

// Warnings, when given, receive a line for every bound that cut the answer.
std::vector<DiscoveredDevice> discoverEtherNetIp(const std::vector<std::string>& targets, std::uint16_t port,
                                                 std::chrono::milliseconds listen, const UdpBroadcastFn& send,
                                                 std::vector<std::string>* warnings = nullptr);

}  // namespace arvane::drivers::discovery
