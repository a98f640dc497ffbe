#pragma once
// A ZIP archive of stored (uncompressed) entries built in memory, with CRC-32
// and a fixed 1980-01-01 time stamp, so the same entries give the same bytes.
// No ZIP64: an entry, an offset or the archive past 4 GiB, or more than
// 65535 entries, is refused with std::length_error.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace arvane::reporting {

std::uint32_t crc32(std::span<const std::uint8_t> data);

struct StoredZipEntry {
    std::string name;
    std::uint32_t crc32 = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

class StoredZipWriter final {
public:
    void addEntry(const std::string& name, std::span<const std::uint8_t> data);
    void addEntry(const std::string& name, const std::string& text) {
        addEntry(name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void finish();
    std::vector<std::uint8_t>& output() noexcept { return output_; }
    void putU32(std::uint32_t v);
    void putU16(std::uint16_t v);

private:
    std::vector<std::uint8_t> output_;
    std::vector<StoredZipEntry> entries_;
};

}  // namespace arvane::reporting
