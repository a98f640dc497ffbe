/*
 * Builds the archive by appending to one byte buffer: each added entry writes its local header,
 * name and data at once and is remembered with its checksum, size and offset. Finishing then
 * writes the central directory from those remembered entries, followed by the end record. Finish
 * must therefore be called once, after the last entry, and the buffer is a complete archive only
 * after that. Size limits are checked before a step writes, so a refused step leaves the buffer as
 * it was.
 */
#include "reporting/StoredZipWriter.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace arvane::reporting {

namespace {

// Largest value the 32-bit size and offset fields can hold; kept as 64 bits so that sums compared
// with it do not wrap.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Eight tables, so the checksum of a large worksheet takes eight bytes a step
// instead of one (the same CRC-32 as the one-table form).
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Built on first use and then shared; initialization of a local static is thread-safe.
const CrcTables& crcTables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (std::uint32_t k = 0; k < 256; ++k) {
            std::uint32_t c = k;
            for (int i = 0; i < 8; ++i) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][k] = c;
        }
        // Table j holds the effect of a byte followed by j zero bytes, each derived from the table
        // before it, so table 0 must be complete first.
        for (std::uint32_t k = 0; k < 256; ++k)
            for (std::size_t j = 1; j < 8; ++j) t[j][k] = (t[j - 1][k] >> 8) ^ t[0][t[j - 1][k] & 0xFFu];
        return t;
    }();
    return tables;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
    const auto& t = crcTables();
    std::uint32_t c = 0xFFFFFFFFu;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The bytes are joined by shifts, so the result depends on neither the machine's byte
        // order nor alignment. The first byte has seven more behind it in the step and so uses
        // table 7; the eighth uses table 0.
        const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                      std::uint32_t{p[3]} << 24);
        c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // Handles the last 0 to 7 bytes; 20 bytes take two steps of eight and four of these. Empty
    // input gives 0.
    for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// ZIP fields are little-endian: 0x04034B50 is written as 50 4B 03 04.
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
    // The sizes are tested singly before they are added, so the sum cannot wrap; 30 is the fixed
    // part of a local header.
    if (data.size() > kMax32 || output_.size() > kMax32 ||
        output_.size() + 30 + name.size() + data.size() > kMax32)
        throw std::length_error("ZIP archive would exceed 4 GiB");
    // The offset must be taken before the header is written, as the directory points to the
    // header's first byte.
    StoredZipEntry e{name, crc32(data), static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(output_.size())};
    putU32(0x04034B50u);
    putU16(20);
    putU16(0);
    putU16(0);
    putU16(0);
    // DOS date with year 0 (1980), month 1 shifted by 5 and day 1, giving 0x21.
    putU16(0x0021);
    putU32(e.crc32);
    // Compressed and uncompressed size are equal because the data is stored as is.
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
    // A directory record has 46 fixed bytes plus the name, and the end record has 22. One entry
    // "a.txt" of 10 bytes gives 45 + 51 + 22 = 118 bytes in total.
    for (const auto& e : entries_) directorySize += 46 + e.name.size();
    if (output_.size() + directorySize + 22 > kMax32) throw std::length_error("ZIP archive would exceed 4 GiB");
    // Start of the directory, recorded for the end record before any directory byte is appended.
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
