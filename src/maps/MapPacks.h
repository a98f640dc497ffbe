#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::maps {

struct PackSpan;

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

// The largest tile the gateway hands on, from a pack or an upstream server.
inline constexpr std::size_t kMaxTileBytes = 2097152;

// One tile read from an MBTiles pack. `size` is the stored size, also when
// the tile was too large to be read.
struct TileRead {
    enum class Outcome { tile, missing, tooLarge, failed };
    Outcome outcome = Outcome::missing;
    std::string bytes;
    std::int64_t size = 0;
};

// The MBTiles packs the tile endpoint reads: up to kConnectionsPerPack
// read-only connections per pack, each with its prepared statements, opened
// as concurrent reads need them and opened again when the file is replaced
// (an upload renames a new file into place). A tile's size is read before its
// bytes, so a tile over kMaxTileBytes is never loaded; its bytes are read
// from the pack straight into the tile's buffer. Concurrent reads of one pack
// wait only when all its connections are busy.
//
// A tile served once is served again without SQLite: each pack keeps where
// the bytes of up to `locatedTilesPerPack` of its tiles lie in the file (and
// which tiles it does not hold), learnt from the file's own pages after
// SQLite's read and kept only when they give exactly SQLite's bytes, and
// reads them with one positioned read per run of pages. That knowledge
// belongs to the file as it was seen: a file with another identity (device,
// inode, size, modification time) starts with none, and a full pack's is
// dropped and learnt again.
class MbtilesReaders final {
public:
    explicit MbtilesReaders(std::size_t locatedTilesPerPack = kLocatedTilesPerPack);
    ~MbtilesReaders();
    MbtilesReaders(const MbtilesReaders&) = delete;
    MbtilesReaders& operator=(const MbtilesReaders&) = delete;

    // y counts from the top (web numbering); the pack stores rows from the bottom.
    TileRead read(const std::string& path, std::uint32_t z, std::int64_t x, std::int64_t y);
    // Closes the pack at `path` (deleted or replaced); the next read opens it afresh.
    void forget(const std::string& path);
    // The tiles of the pack at `path` whose place (or absence) is known now.
    std::size_t locatedTiles(const std::string& path);

    static constexpr std::size_t kConnectionsPerPack = 4;
    // About 3 MB a pack when full of small tiles.
    static constexpr std::size_t kLocatedTilesPerPack = 32768;

private:
    class Connection;
    struct Found;
    struct Pack;
    std::optional<TileRead> readLocated(Pack& pack, std::uint64_t key) const;
    void remember(Pack& pack, std::uint64_t key, std::span<const PackSpan> spans) const;
    // A tile of many scattered pages takes more; the spans of all tiles are bounded together.
    std::size_t spansPerPack() const { return locatedTilesPerPack_ * 4; }

    const std::size_t locatedTilesPerPack_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Pack>> packs_;
};

bool isMbtilesFileName(std::string_view name);
bool isPmtilesFileName(std::string_view name);
bool isValidPackName(std::string_view name);

std::uint64_t packUploadLimitBytes(std::int32_t maxPackMb);

// Never throws for a bad pack: every failure ends in valid == false and one problem text.
MapPackInfo inspectMapPack(const std::string& path, const std::string& name);
nlohmann::json mapPackInfoJson(const MapPackInfo& info);

// y counts from the top (web numbering); the pack stores rows from the bottom.
// Opens the pack for this one read; a tile over kMaxTileBytes gives nothing.
std::optional<std::vector<std::uint8_t>> readMbtilesTile(const std::string& path, std::uint32_t z, std::int64_t x,
                                                         std::int64_t y);

// Exactly length bytes or nothing; never a short buffer.
std::optional<std::vector<std::uint8_t>> readFileRange(const std::string& path, std::uint64_t offset,
                                                       std::uint64_t length);
// The same into `out` with one read of the open file `fd`: false, and `out`
// untouched, unless exactly `length` bytes were read.
bool readRangeInto(int fd, std::uint64_t offset, std::uint64_t length, std::string& out);

ByteRange parseByteRange(std::string_view header, std::uint64_t size, std::uint64_t cap);

std::string formatE7Coordinate(std::int32_t e7);

} // namespace arvane::maps
