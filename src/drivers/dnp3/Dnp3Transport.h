#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/dnp3/Dnp3Link.h"

namespace arvane::drivers {

inline constexpr std::size_t kDnp3MaxSegmentPayload = 249;

struct Dnp3TransportHeader {
    bool fin = false;
    bool fir = false;
    std::uint8_t sequence = 0;  // 0-63
};

struct Dnp3Reassembly {
    bool ok = false;
    std::string error;
    Dnp3Bytes fragment;
};

// Cuts application fragments into segments that fit one link frame each and
// joins received segments back.
namespace Dnp3Protocol {

std::uint8_t encodeTransportHeader(const Dnp3TransportHeader& header);
Dnp3TransportHeader decodeTransportHeader(std::uint8_t octet);

// Every fragment starts at transport sequence 0; an empty fragment is one
// segment holding only its header.
std::vector<Dnp3Bytes> segmentFragment(const Dnp3Bytes& fragment);

// Segments in arrival order, each still starting with its header octet.
Dnp3Reassembly reassembleSegments(const std::vector<Dnp3Bytes>& segments);

}  // namespace Dnp3Protocol
}  // namespace arvane::drivers
