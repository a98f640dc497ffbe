/*
 * Turns length-prefixed parameter sets into start-code form and lists unit types by scanning for
 * start codes. containsIdr and containsSps share that scan through containsType, so they expect
 * start-code input, not length-prefixed units.
 */
#include "video/relay/H264.h"

#include <algorithm>

namespace arvane::video {

namespace {

// Leaves pos behind the last set read, so a second call can go on with the PPS list. Each set has
// a two-byte big-endian length: 01 02 gives 1 * 256 + 2 = 258 bytes. A length that runs past size
// fails the whole read.
bool readParameterSets(const std::uint8_t* data, std::size_t size, std::size_t& pos, unsigned count,
                       std::vector<std::uint8_t>& out) {
    for (unsigned i = 0; i < count; ++i) {
        if (pos + 2 > size) return false;
        const std::size_t length = static_cast<std::size_t>(data[pos]) * 256 + data[pos + 1];
        pos += 2;
        if (pos + length > size) return false;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), data + pos, data + pos + length);
        pos += length;
    }
    return true;
}

bool containsType(const std::uint8_t* data, std::size_t size, int type) {
    const auto types = nalUnitTypes(data, size);
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

std::vector<std::uint8_t> parseAvcDecoderConfig(const std::uint8_t* data, std::size_t size) {
    if (size <= 6 || data[0] != 1) return {};
    std::vector<std::uint8_t> out;
    std::size_t pos = 6;
    if (!readParameterSets(data, size, pos, data[5] & 0x1f, out)) return {};
    // A record that ends after its SPS list still yields those sets.
    if (pos >= size) return out;
    const unsigned ppsCount = data[pos++];
    if (!readParameterSets(data, size, pos, ppsCount, out)) return {};
    return out;
}

std::vector<int> nalUnitTypes(const std::uint8_t* data, std::size_t size) {
    std::vector<int> types;
    if (size <= 2) return types;
    std::size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A start code at the very end has no header byte and adds no type. The low five bits
            // hold the type: 0x65 gives 5.
            if (i + 3 < size) types.push_back(data[i + 3] & 0x1f);
            i += 3;
        } else {
            ++i;
        }
    }
    return types;
}

bool containsIdr(const std::uint8_t* data, std::size_t size) { return containsType(data, size, 5); }
bool containsSps(const std::uint8_t* data, std::size_t size) { return containsType(data, size, 7); }

}  // namespace arvane::video
