#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace arvane::drivers {

using Dnp3Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDnp3LinkHeaderSize = 10;
inline constexpr std::size_t kDnp3MaxLinkUserData = 250;

// Link function codes the master uses.
inline constexpr std::uint8_t kDnp3LinkResetLinkStates = 0;  // primary
inline constexpr std::uint8_t kDnp3LinkUnconfirmedUserData = 4;  // primary
inline constexpr std::uint8_t kDnp3LinkAck = 0;  // secondary

struct Dnp3LinkControl {
    bool dir = false;
    bool prm = false;
    bool fcb = false;
    bool fcv = false;  // DFC in secondary frames
    std::uint8_t function = 0;
};

struct Dnp3LinkFrame {
    bool ok = false;
    std::string error;
    Dnp3LinkControl control;
    std::uint16_t destination = 0;
    std::uint16_t source = 0;
    Dnp3Bytes userData;  // without the block CRCs
};

// The link frame with its CRCs. Stateless: addresses and sockets are the driver's.
namespace Dnp3Protocol {

std::uint16_t crc16(const std::uint8_t* data, std::size_t length);

std::uint8_t encodeLinkControl(const Dnp3LinkControl& control);
Dnp3LinkControl decodeLinkControl(std::uint8_t octet);

// Empty (with an error log line) when the user data exceeds 250 octets.
Dnp3Bytes buildLinkFrame(const Dnp3LinkControl& control, std::uint16_t destination, std::uint16_t source,
                         const Dnp3Bytes& userData);

// The number of octets that follow a valid 10-octet header; nothing (with an
// error log line) for a header that cannot start a frame.
std::optional<std::size_t> checkLinkHeader(const std::uint8_t* header);

// The whole frame: header, then every data block with its CRC.
Dnp3LinkFrame parseLinkFrame(const Dnp3Bytes& frame);

}  // namespace Dnp3Protocol
}  // namespace arvane::drivers
