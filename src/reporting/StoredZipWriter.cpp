#include "reporting/StoredZipWriter.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace arvane::reporting {

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t k = 0; k < 256; ++k) {
            std::uint32_t c = k;
            for (int i = 0; i < 8; ++i) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[k] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
    const auto& table = crcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) c = table[(c ^ b) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void StoredZipWriter::putU32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) output_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void StoredZipWriter::putU16(std::uint16_t v) {
    output_.push_back(static_cast<std::uint8_t>(v));
    output_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void StoredZipWriter::addEntry(const std::string& name, std::span<const std::uint8_t> data) {
    if (entries_.size() >= 0xFFFF) throw std::length_error("ZIP archive would exceed 65535 entries");
    if (name.size() > 0xFFFF) throw std::length_error("ZIP entry name too long");
    if (data.size() > kMax32 || output_.size() > kMax32 ||
        output_.size() + 30 + name.size() + data.size() > kMax32)
        throw std::length_error("ZIP archive would exceed 4 GiB");
    StoredZipEntry e{name, crc32(data), static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(output_.size())};
    putU32(0x04034B50u);
    putU16(20);
    putU16(0);
    putU16(0);
    putU16(0);
    putU16(0x0021);
    putU32(e.crc32);
    putU32(e.size);
    putU32(e.size);
    putU16(static_cast<std::uint16_t>(name.size()));
    putU16(0);
    output_.insert(output_.end(), name.begin(), name.end());
    output_.insert(output_.end(), data.begin(), data.end());
    entries_.push_back(std::move(e));
}

void StoredZipWriter::finish() {
    std::uint64_t directorySize = 0;
    for (const auto& e : entries_) directorySize += 46 + e.name.size();
    if (output_.size() + directorySize + 22 > kMax32) throw std::length_error("ZIP archive would exceed 4 GiB");
    const auto offset = static_cast<std::uint32_t>(output_.size());
    for (const auto& e : entries_) {
        putU32(0x02014B50u);
        putU16(20);
        putU16(20);
        putU16(0);
        putU16(0);
        putU16(0);
        putU16(0x0021);
        putU32(e.crc32);
        putU32(e.size);
        putU32(e.size);
        putU16(static_cast<std::uint16_t>(e.name.size()));
        putU16(0);
        putU16(0);
        putU16(0);
        putU16(0);
        putU32(0);
        putU32(e.offset);
        output_.insert(output_.end(), e.name.begin(), e.name.end());
    }
    putU32(0x06054B50u);
    putU16(0);
    putU16(0);
    putU16(static_cast<std::uint16_t>(entries_.size()));
    putU16(static_cast<std::uint16_t>(entries_.size()));
    putU32(static_cast<std::uint32_t>(directorySize));
    putU32(offset);
    putU16(0);
}

}  // namespace arvane::reporting
