#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace arvane::drivers {

inline constexpr std::uint8_t kBvlcOriginalUnicast = 0x0A;
inline constexpr std::uint8_t kBvlcOriginalBroadcast = 0x0B;

struct BvlcFrame {
    bool ok = false;
    std::string error;
    std::uint8_t function = 255;
    std::vector<std::uint8_t> payload;
};

struct NpduHeader {
    bool ok = false;
    std::string error;
    std::size_t apduOffset = 0;
    bool networkMessage = false;
};

// The payload (NPDU and APDU) must not exceed 65531 octets; longer ones are cut
// there so the length field never wraps.
std::vector<std::uint8_t> buildBvlc(std::uint8_t function, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> buildNpdu(bool expectingReply);
BvlcFrame parseBacnetBvlc(const std::vector<std::uint8_t>& datagram);
NpduHeader parseBacnetNpdu(const std::vector<std::uint8_t>& octets);

// A whole Who-Is datagram, unicast or broadcast by the function octet.
std::vector<std::uint8_t> buildWhoIsDatagram(std::uint8_t function);

}  // namespace arvane::drivers
