#pragma once
// Reading H.264 bitstreams without decoding them: the decoder configuration
// record (avcC) as Annex B parameter sets, and the NAL unit types of an access unit.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arvane::video {

// Every SPS then every PPS, each behind 00 00 00 01; empty when the record is malformed.
std::vector<std::uint8_t> parseAvcDecoderConfig(const std::uint8_t* data, std::size_t size);
std::vector<int> nalUnitTypes(const std::uint8_t* data, std::size_t size);
bool containsIdr(const std::uint8_t* data, std::size_t size);
bool containsSps(const std::uint8_t* data, std::size_t size);

}  // namespace arvane::video
