/*
 * Wraps and unwraps the two headers that precede a BACnet APDU on UDP: the BVLC with its length,
 * and the NPDU with its optional routing fields. Outgoing, buildNpdu() output plus an APDU goes
 * into buildBvlc(). Incoming, parseBacnetBvlc() yields the payload, and parseBacnetNpdu() finds
 * where the APDU starts in it. Parse failures come back as ok == false with an error text; nothing
 * is thrown or logged for them here.
 */
#include "drivers/bacnet/BacnetFraming.h"

#include <algorithm>

#include <fmt/format.h>

#include "drivers/bacnet/BacnetRequests.h"

namespace arvane::drivers {
namespace {

// The length field has 16 bits and counts the 4 header octets too: 65535 - 4 = 65531.
constexpr std::size_t kMaxBvlcPayload = 65531;

BvlcFrame bvlcFailure(std::string error) {
    BvlcFrame frame;
    frame.error = std::move(error);
    return frame;
}

NpduHeader npduFailure(std::string error) {
    NpduHeader header;
    header.error = std::move(error);
    return header;
}

}  // namespace

std::vector<std::uint8_t> buildBvlc(std::uint8_t function, const std::vector<std::uint8_t>& payload) {
    const std::size_t size = std::min(payload.size(), kMaxBvlcPayload);
    const std::size_t total = size + 4;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.push_back(0x81);
    out.push_back(function);
    // High octet first: a payload of 300 gives total 304, or 0x0130, sent as 0x01 0x30.
    out.push_back(static_cast<std::uint8_t>(total >> 8));
    out.push_back(static_cast<std::uint8_t>(total & 0xFF));
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size));
    return out;
}

std::vector<std::uint8_t> buildNpdu(bool expectingReply) {
    return {0x01, static_cast<std::uint8_t>(expectingReply ? 0x04 : 0x00)};
}

std::vector<std::uint8_t> buildWhoIsDatagram(std::uint8_t function) {
    auto payload = buildNpdu(false);
    const auto apdu = buildWhoIs();
    payload.insert(payload.end(), apdu.begin(), apdu.end());
    return buildBvlc(function, payload);
}

BvlcFrame parseBacnetBvlc(const std::vector<std::uint8_t>& datagram) {
    const std::size_t n = datagram.size();
    if (n < 4) return bvlcFailure(fmt::format("BVLC frame too short ({} bytes, need >= 4)", n));
    if (datagram[0] != 0x81) {
        return bvlcFailure(
            fmt::format("not a BACnet/IP BVLC frame (type byte 0x{:02x}, expected 0x81)", datagram[0]));
    }
    // The length must equal the datagram size exactly, so a datagram cut short on receipt is
    // refused as well as one with trailing octets.
    const std::size_t length = (static_cast<std::size_t>(datagram[2]) << 8) | datagram[3];
    if (length != n) {
        return bvlcFailure(
            fmt::format("BVLC length mismatch (header says {}, datagram is {} bytes)", length, n));
    }
    BvlcFrame frame;
    frame.ok = true;
    frame.function = datagram[1];
    frame.payload.assign(datagram.begin() + 4, datagram.end());
    return frame;
}

// Walks the optional fields in wire order: destination, source, hop count, message type. With a
// 1-octet destination address and a 1-octet source address, the destination ends at 6, the source
// length sits at 1 + 7 = 8, the source ends at 10, and the hop count moves the APDU to 11.
NpduHeader parseBacnetNpdu(const std::vector<std::uint8_t>& octets) {
    const std::size_t n = octets.size();
    if (n < 2) return npduFailure("NPDU too short");
    if (octets[0] != 1) return npduFailure(fmt::format("unsupported NPDU protocol version {}", octets[0]));
    const std::uint8_t control = octets[1];
    const bool networkMessage = (control & 0x80) != 0;
    const bool hasDestination = (control & 0x20) != 0;
    const bool hasSource = (control & 0x08) != 0;

    std::size_t pos = 2;
    std::size_t dlen = 0;
    if (hasDestination) {
        if (n <= 4) return npduFailure("truncated NPDU (destination network address)");
        dlen = octets[4];
        // Two octets of version and control, two of network number and one of length come before
        // the address. A length of 0 is valid and leaves pos at 5.
        pos = dlen + 5;
        if (n < pos) return npduFailure("truncated NPDU (destination address)");
    }
    if (hasSource) {
        const std::size_t slenAt = hasDestination ? dlen + 7 : 4;
        pos = slenAt + 1;
        if (n < pos) return npduFailure("truncated NPDU (source network address)");
        pos += octets[slenAt];
        if (n < pos) return npduFailure("truncated NPDU (source address)");
    }
    // The hop count is present only with a destination, yet it follows the source fields, so it
    // cannot be skipped in the first block.
    if (hasDestination) {
        if (pos >= n) return npduFailure("truncated NPDU (hop count)");
        ++pos;
    }
    if (networkMessage) {
        if (pos >= n) return npduFailure("truncated NPDU (network layer message type)");
        if (octets[pos] >= 0x80) {
            // Message types from 0x80 up are followed by a 2-octet vendor id, hence 3 octets in
            // all.
            pos += 3;
            if (n < pos) return npduFailure("truncated NPDU (vendor id)");
        } else {
            ++pos;
        }
    }
    NpduHeader header;
    header.ok = true;
    // May equal the input size, which means an empty APDU. For a network message it points past
    // the message type, and no APDU follows.
    header.apduOffset = pos;
    header.networkMessage = networkMessage;
    return header;
}

}  // namespace arvane::drivers
