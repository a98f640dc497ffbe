/*
 * Converts between application fragments and transport segments, each of which is one header octet
 * followed by at most 249 payload octets. segmentFragment cuts and numbers the pieces, and
 * reassembleSegments checks the same numbering and the FIR and FIN marks before joining the
 * payloads. Both go through the header pair, so the bit layout is kept in one place.
 */
#include "drivers/dnp3/Dnp3Transport.h"

#include <algorithm>

namespace arvane::drivers::Dnp3Protocol {

// FIN is bit 7, FIR bit 6 and the sequence the low six bits: a lone segment with sequence 5 gives
// 0xC5.
std::uint8_t encodeTransportHeader(const Dnp3TransportHeader& header) {
    return static_cast<std::uint8_t>((header.fin ? 0x80 : 0) | (header.fir ? 0x40 : 0) | (header.sequence & 0x3F));
}

Dnp3TransportHeader decodeTransportHeader(std::uint8_t octet) {
    return Dnp3TransportHeader{(octet & 0x80) != 0, (octet & 0x40) != 0, static_cast<std::uint8_t>(octet & 0x3F)};
}

std::vector<Dnp3Bytes> segmentFragment(const Dnp3Bytes& fragment) {
    std::vector<Dnp3Bytes> segments;
    std::size_t offset = 0;
    std::uint8_t sequence = 0;
    // The body runs once even for an empty fragment, which yields a segment with both FIR and FIN
    // set. A fragment of 600 octets gives payloads of 249, 249 and 102.
    do {
        const std::size_t length = std::min(kDnp3MaxSegmentPayload, fragment.size() - offset);
        Dnp3Bytes segment;
        segment.reserve(length + 1);
        segment.push_back(encodeTransportHeader({offset + length == fragment.size(), offset == 0, sequence}));
        segment.insert(segment.end(), fragment.begin() + static_cast<std::ptrdiff_t>(offset),
                       fragment.begin() + static_cast<std::ptrdiff_t>(offset + length));
        segments.push_back(std::move(segment));
        offset += length;
        sequence = static_cast<std::uint8_t>((sequence + 1) % 64);
    } while (offset < fragment.size());
    return segments;
}

Dnp3Reassembly reassembleSegments(const std::vector<Dnp3Bytes>& segments) {
    Dnp3Reassembly result;
    if (segments.empty()) {
        result.error = "no transport segments to reassemble";
        return result;
    }
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        if (segment.empty()) {
            result.error = "empty transport segment (missing header byte)";
            return result;
        }
        const auto header = decodeTransportHeader(segment[0]);
        const std::string sequenceText = std::to_string(header.sequence);
        if (i > 0 && header.fir) {
            result.error = "unexpected FIR bit on a non-first transport segment (sequence " + sequenceText + ")";
            return result;
        }
        if (i == 0 && !header.fir) {
            result.error = "first transport segment is missing FIR";
            return result;
        }
        // The first segment may carry any sequence number; later ones must follow on by one, with
        // 0 coming after 63.
        if (i > 0 && header.sequence != (previous + 1) % 64) {
            result.error = "transport sequence out of order or duplicate (expected " +
                           std::to_string((previous + 1) % 64) + ", got " + sequenceText + ")";
            return result;
        }
        const bool last = i + 1 == segments.size();
        if (last && !header.fin) {
            result.error = "last transport segment is missing FIN";
            return result;
        }
        if (!last && header.fin) {
            result.error = "unexpected FIN bit on a non-last transport segment (sequence " + sequenceText + ")";
            return result;
        }
        // Payload is added as each segment passes, so after an error the fragment may hold the
        // earlier segments' data; ok tells whether it is complete.
        result.fragment.insert(result.fragment.end(), segment.begin() + 1, segment.end());
        previous = header.sequence;
    }
    result.ok = true;
    return result;
}

}  // namespace arvane::drivers::Dnp3Protocol
