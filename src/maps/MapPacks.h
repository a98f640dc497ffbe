#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::maps {

struct MapPackInfo {
    std::string name;
    std::uint64_t sizeBytes = 0;
    std::map<std::string, std::string> metadata;
    std::int32_t minZoom = 0;
    std::int32_t maxZoom = 0;
    std::string format;
    std::string kind;
    std::string bounds;
    std::string center;
    bool valid = false;
    std::string problem;
};

struct ByteRange {
    enum class Kind { noRange, partial, unsatisfiable };
    Kind kind = Kind::noRange;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

bool isMbtilesFileName(std::string_view name);
bool isPmtilesFileName(std::string_view name);
bool isValidPackName(std::string_view name);

std::uint64_t packUploadLimitBytes(std::int32_t maxPackMb);

// Never throws for a bad pack: every failure ends in valid == false and one problem text.
MapPackInfo inspectMapPack(const std::string& path, const std::string& name);
nlohmann::json mapPackInfoJson(const MapPackInfo& info);

// y counts from the top (web numbering); the pack stores rows from the bottom.
std::optional<std::vector<std::uint8_t>> readMbtilesTile(const std::string& path, std::uint32_t z, std::int64_t x,
                                                         std::int64_t y);

// Exactly length bytes or nothing; never a short buffer.
std::optional<std::vector<std::uint8_t>> readFileRange(const std::string& path, std::uint64_t offset,
                                                       std::uint64_t length);

ByteRange parseByteRange(std::string_view header, std::uint64_t size, std::uint64_t cap);

std::string formatE7Coordinate(std::int32_t e7);

} // namespace arvane::maps
