/*
 * Inspects uploaded map packs and reads tiles and byte ranges out of them. Inspection picks the
 * format by file name and reports a problem text instead of throwing. Tile reads go through a pool
 * of connections for each pack, found by path and dropped when the file's identity changes. A tile
 * that SQLite has delivered once can have its place in the file remembered, so that later reads
 * skip SQLite and go straight to the file. One lock guards the table of packs, and each pack has
 * one for its connections and one for its remembered tiles.
 */
#include "maps/MapPacks.h"

#include "core/base/UniqueFd.h"
#include "maps/PackBlobSpans.h"
#include "maps/PackReadVfs.h"
#include "maps/TileChecks.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arvane::maps {
namespace {

// The name becomes part of a path, so separators, a leading dot and ".." are refused, as are
// control characters and those some file systems forbid. The length limit counts bytes, not
// characters.
bool hasPackFileShape(std::string_view name, std::string_view extension)
{
    if (name.empty() || name.size() > 128) return false;
    if (name.front() == '.') return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F) return false;
        if (std::strchr("\"*:<>?|", c) != nullptr && c != '\0') return false;
    }
    if (name.size() <= extension.size()) return false;
    const auto tail = name.substr(name.size() - extension.size());
    // Only the name's letters are lowered, so "City.MBTiles" matches while the extension passed in
    // must already be lower case.
    return std::equal(tail.begin(), tail.end(), extension.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// The caller must make sure that four bytes exist from offset on. The bytes are gathered unsigned
// and converted at the end, so FF FF FF FF gives -1.
std::int32_t readLe32(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return static_cast<std::int32_t>(v);
}

// Leading white space, optional sign, digits; trailing text ignored; anything else 0.
std::int32_t parseZoomText(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // The index moves past the sign whichever it is; the comparison sees the character it stood
    // on.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    bool digits = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        digits = true;
        value = value * 10 + (text[i] - '0');
        // Stops before the sum can overflow, yet lets 2147483648 through, because with a minus
        // sign that is the smallest 32-bit value. Without the sign, the range check at the end
        // turns it into 0.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return 0;
    }
    if (!digits) return 0;
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

// A pack is an uploaded file: open it read-only, never trust its schema, never load extensions.
// "file:" and the path with every byte outside the unreserved set escaped, so
// that "?", "#" and "%" in a file name stay part of it.
std::string fileUri(const std::string& path, std::string_view query)
{
    // A space becomes %20 and "?" becomes %3F, so "a b?.mbtiles" arrives as "a%20b%3F.mbtiles" and
    // the one bare "?" is the one that starts the query.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || std::strchr("/-._~", c) != nullptr) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[b >> 4];
            uri += hex[b & 0x0F];
        }
    }
    return uri + "?" + std::string(query);
}

class PackDatabase {
public:
    // `immutable`: the file is taken as unchanging, so no lock is held or taken
    // and cached pages stay valid between reads; the caller opens the pack
    // afresh whenever the file changes.
    explicit PackDatabase(const std::string& path, bool immutable = false, const char* vfs = nullptr)
    {
        // vfs takes effect for an immutable pack only. NOMUTEX leaves out SQLite's own locking, so
        // a connection must not be used by two threads at once; MbtilesReaders lends each one to a
        // single reader at a time.
        const int rc = immutable ? sqlite3_open_v2(fileUri(path, "immutable=1").c_str(), &db_,
                                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, vfs)
                                 : sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // A failed open usually still leaves a handle, which holds the message and is closed
            // by the destructor like any other. Without a handle the text comes from the result
            // code.
            error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            return;
        }
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        // A pack locked by another process fails at once instead of keeping the caller waiting.
        sqlite3_busy_timeout(db_, 0);
    }
    // Accepts a null handle, and puts off the real close while a statement or blob on the
    // connection is still open.
    ~PackDatabase() { sqlite3_close_v2(db_); }
    PackDatabase(const PackDatabase&) = delete;
    PackDatabase& operator=(const PackDatabase&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    sqlite3* handle() const { return db_; }
    std::string lastError() const { return sqlite3_errmsg(db_); }

private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        // With a null database rc_ keeps its error value, so a statement built on a failed open
        // reports itself as not prepared and needs no check of its own.
        if (db != nullptr) rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

std::string columnText(sqlite3_stmt* stmt, int column)
{
    // The text is fetched before its length, so that the length is that of the converted text.
    // Taking it from SQLite keeps a zero byte inside the value.
    const auto* text = sqlite3_column_text(stmt, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Returns false with the error text on failure.
bool tableExists(sqlite3* db, const char* table, bool& exists, std::string& error)
{
    // The type test leaves out views, so a pack whose tiles is a view is reported as having no
    // tiles table. exists is written only when the lookup succeeds.
    Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!stmt.prepared()) {
        error = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    exists = rc == SQLITE_ROW;
    return true;
}

std::uint64_t readLe64(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return v;
}

// The directories, metadata and tile data a PMTiles header names must lie
// inside the file: a reader trusts these lengths.
std::string pmtilesSectionProblem(const std::vector<std::uint8_t>& h, std::uint64_t fileSize)
{
    static constexpr std::pair<std::size_t, const char*> kSections[] = {
        {8, "root directory lies"}, {24, "metadata lies"}, {40, "leaf directories lie"}, {56, "tile data lies"}};
    for (const auto& [at, label] : kSections) {
        const std::uint64_t offset = readLe64(h, at);
        const std::uint64_t length = readLe64(h, at + 8);
        // Compares by subtraction because offset plus length could wrap around 64 bits. In a file
        // of 1000 bytes, offset 900 with length 200 fails, as 200 is more than the 100 that are
        // left.
        if (offset > fileSize || length > fileSize - offset)
            return std::string("not a PMTiles file: its ") + label + " outside the file";
    }
    return {};
}

// Whatever could make a read cost more than the stored bytes: a view or a
// generated column computes its values, a trigger or virtual table runs code.
// Returns the problem text, empty for a plain pack; sets `error` when the
// schema cannot be read.
std::string schemaProblem(sqlite3* db, std::string& error)
{
    // A refused pack comes back as text with error empty, an unreadable schema as error with empty
    // text, so the caller must test both. error is never cleared here and has to be empty on
    // entry.
    const auto refused = [](const std::string& what) {
        return "not an MBTiles pack: it holds " + what +
               "; views, triggers, virtual tables and generated columns are not allowed";
    };
    {
        Statement stmt(db, "SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') "
                           "OR (type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%') ORDER BY rowid LIMIT 1");
        if (!stmt.prepared()) {
            error = sqlite3_errmsg(db);
            return {};
        }
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            const std::string type = columnText(stmt.get(), 0);
            return refused((type == "table" ? std::string("the virtual table '") : "the " + type + " '") +
                           columnText(stmt.get(), 1) + "'");
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return {};
        }
    }
    // A nonzero hidden marks generated columns but also the hidden columns of virtual tables.
    // Those tables were refused above, so what is found here can be named a generated column.
    Statement stmt(db, "SELECT m.name, c.name FROM sqlite_master AS m, pragma_table_xinfo(m.name) AS c "
                       "WHERE m.type = 'table' AND c.hidden != 0 LIMIT 1");
    if (!stmt.prepared()) {
        error = sqlite3_errmsg(db);
        return {};
    }
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW)
        return refused("the generated column '" + columnText(stmt.get(), 1) + "' in table '" +
                       columnText(stmt.get(), 0) + "'");
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    return {};
}

// Size and type come first, so a value over the bound is never loaded: the
// CASE reads tile_data only when its length is within it.
constexpr const char* kTileQuery =
    "SELECT CASE WHEN typeof(tile_data) = 'blob' AND length(tile_data) BETWEEN 1 AND 2097152 THEN tile_data END, "
    "typeof(tile_data), length(tile_data) FROM tiles WHERE zoom_level = ? AND tile_column = ? AND tile_row = ?";

// One step of the tile statement; the statement is reset afterwards.
TileRead stepTile(sqlite3* db, sqlite3_stmt* stmt, std::uint32_t z, std::int64_t x, std::int64_t y,
                  const std::string& path)
{
    TileRead read;
    // The pack counts rows from the bottom, the request from the top: at zoom 3 with 8 rows, y = 2
    // is stored as row 5. z must have been checked by the caller, since it is used as a shift.
    const std::int64_t tmsRow = (std::int64_t{1} << z) - 1 - y;
    sqlite3_bind_int64(stmt, 1, z);
    sqlite3_bind_int64(stmt, 2, x);
    sqlite3_bind_int64(stmt, 3, tmsRow);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const bool blob = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) == "blob";
        read.size = sqlite3_column_int64(stmt, 2);
        // The query already withheld the bytes of such a tile, so this branch only tells it from a
        // missing one. The bound written in the query and kMaxTileBytes have to stay equal for the
        // two to agree.
        if (blob && read.size > static_cast<std::int64_t>(kMaxTileBytes)) {
            read.outcome = TileRead::Outcome::tooLarge;
            spdlog::warn("[MapTiles] Tile {}/{}/{} in '{}' is {} bytes, over the {}-byte bound; not served", z, x, y,
                         path, read.size, kMaxTileBytes);
        } else if (sqlite3_column_type(stmt, 0) == SQLITE_BLOB) {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
            const int bytes = sqlite3_column_bytes(stmt, 0);
            if (data != nullptr && bytes > 0) {
                // Copied before the reset below, which ends the life of SQLite's pointer.
                read.bytes.assign(data, static_cast<std::size_t>(bytes));
                read.outcome = TileRead::Outcome::tile;
            }
        }
    } else if (rc != SQLITE_DONE) {
        read.outcome = TileRead::Outcome::failed;
        spdlog::warn("[MapTiles] Cannot read tile {}/{}/{} from '{}': {}", z, x, y, path, sqlite3_errmsg(db));
    }
    // Resetting ends the read, so a connection that takes locks gives up its own, and it leaves
    // the statement ready for the next tile.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return read;
}

void inspectPmtiles(const std::string& path, MapPackInfo& info)
{
    const auto header = readFileRange(path, 0, 127);
    if (!header) {
        info.problem = "not a PMTiles file: shorter than its 127-byte header";
        return;
    }
    const auto& h = *header;
    if (std::memcmp(h.data(), "PMTiles", 7) != 0) {
        info.problem = "not a PMTiles file: wrong magic bytes";
        return;
    }
    if (h[7] != 3) {
        info.problem = "unsupported PMTiles version " + std::to_string(h[7]) + " (need 3)";
        return;
    }
    // Filled in before the checks that follow, so a pack refused for its sections or tile type
    // still shows its zooms and bounds. The last value read, at 123, ends exactly with the
    // 127-byte header.
    info.minZoom = h[100];
    info.maxZoom = h[101];
    info.bounds = formatE7Coordinate(readLe32(h, 102)) + "," + formatE7Coordinate(readLe32(h, 106)) + "," +
                  formatE7Coordinate(readLe32(h, 110)) + "," + formatE7Coordinate(readLe32(h, 114));
    info.center = formatE7Coordinate(readLe32(h, 119)) + "," + formatE7Coordinate(readLe32(h, 123)) + "," +
                  std::to_string(h[118]);
    // Needs info.sizeBytes, which inspectMapPack sets beforehand; with a size of 0 a section
    // holding bytes would count as outside the file.
    if (auto problem = pmtilesSectionProblem(h, info.sizeBytes); !problem.empty()) {
        info.problem = std::move(problem);
        return;
    }
    if (h[99] == 1) {
        info.format = "mvt";
        info.valid = true;
    } else {
        info.format = "raster";
        info.problem = "this PMTiles file holds raster or unknown tiles; the street map needs vector (MVT) tiles";
    }
}

void inspectMbtiles(const std::string& path, MapPackInfo& info)
{
    PackDatabase db(path);
    if (!db.ok()) {
        info.problem = "cannot open pack: " + db.error();
        return;
    }
    std::string error;
    bool hasTiles = false;
    if (!tableExists(db.handle(), "tiles", hasTiles, error)) {
        info.problem = "cannot open pack: " + error;
        return;
    }
    if (!hasTiles) {
        info.problem = "not an MBTiles pack: no tiles table";
        return;
    }
    // Comes before the metadata is read, so that a view or virtual table named metadata is refused
    // instead of queried.
    if (auto problem = schemaProblem(db.handle(), error); !problem.empty() || !error.empty()) {
        info.problem = error.empty() ? std::move(problem) : "cannot open pack: " + error;
        return;
    }
    bool hasMetadata = false;
    if (!tableExists(db.handle(), "metadata", hasMetadata, error)) {
        info.problem = "cannot open pack: " + error;
        return;
    }
    if (hasMetadata) {
        Statement stmt(db.handle(), "SELECT name, value FROM metadata");
        if (!stmt.prepared()) {
            info.problem = "cannot open pack: " + db.lastError();
            return;
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
            info.metadata[columnText(stmt.get(), 0)] = columnText(stmt.get(), 1);
        // The loop also ends on an error, so without this check metadata read halfway would pass
        // as complete.
        if (rc != SQLITE_DONE) {
            info.problem = "cannot open pack: " + db.lastError();
            return;
        }
    }
    const auto valueOf = [&](const char* key) {
        const auto it = info.metadata.find(key);
        return it == info.metadata.end() ? std::string{} : it->second;
    };
    // A pack without a metadata table or these keys gets zoom 0 for both.
    info.minZoom = parseZoomText(valueOf("minzoom"));
    info.maxZoom = parseZoomText(valueOf("maxzoom"));
    info.format = valueOf("format");
    // A pack that names no format is taken as png and goes on to be valid.
    if (info.format.empty()) info.format = "png";
    if (info.format == "pbf" || info.format == "mvt") {
        info.problem = "vector (pbf) packs are not served; use a raster pack (png/jpg/webp)";
        return;
    }
    info.valid = true;
}

bool isDigits(std::string_view text)
{
    // Eighteen digits fit into 64 bits, so parseByteRange can add them up without an overflow
    // check. A longer number counts as no number at all.
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimRight(std::string_view text)
{
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

} // namespace

bool isMbtilesFileName(std::string_view name) { return hasPackFileShape(name, ".mbtiles"); }
bool isPmtilesFileName(std::string_view name) { return hasPackFileShape(name, ".pmtiles"); }
bool isValidPackName(std::string_view name) { return isMbtilesFileName(name) || isPmtilesFileName(name); }

std::uint64_t packUploadLimitBytes(std::int32_t maxPackMb)
{
    // A setting of 0 or less becomes 1 MiB and a larger one stops at 8192. The cast comes before
    // the multiplication because 8192 MiB does not fit in 32 bits.
    return static_cast<std::uint64_t>(std::clamp(maxPackMb, 1, 8192)) * 1048576ULL;
}

MapPackInfo inspectMapPack(const std::string& path, const std::string& name)
{
    MapPackInfo info;
    // The name passed in decides the format, so a file stored under a temporary path is judged by
    // the name it is to have. Whatever does not end in .pmtiles is opened as MBTiles.
    info.name = name.empty() ? std::filesystem::path(path).filename().string() : name;
    info.kind = "mbtiles";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        const auto size = std::filesystem::file_size(path, ec);
        info.sizeBytes = ec ? 0 : size;
    }
    try {
        if (isPmtilesFileName(info.name)) {
            info.kind = "pmtiles";
            inspectPmtiles(path, info);
        } else {
            inspectMbtiles(path, info);
        }
    } catch (const std::exception& e) {
        // An exception can come after valid was set or with fields half filled, so the pack is
        // marked invalid again.
        info.valid = false;
        info.problem = std::string("cannot open pack: ") + e.what();
    }
    return info;
}

nlohmann::json mapPackInfoJson(const MapPackInfo& info)
{
    // Metadata is filled for MBTiles packs alone, so title and attribution stay empty for PMTiles,
    // whose bounds come from the file header instead.
    const auto meta = [&](const char* key) {
        const auto it = info.metadata.find(key);
        return it == info.metadata.end() ? std::string{} : it->second;
    };
    return nlohmann::json{
        {"name", info.name},
        {"sizeBytes", info.sizeBytes},
        {"valid", info.valid},
        {"minZoom", info.minZoom},
        {"maxZoom", info.maxZoom},
        {"format", info.format},
        {"problem", info.problem},
        {"title", meta("name")},
        {"attribution", meta("attribution")},
        {"bounds", info.kind == "pmtiles" ? info.bounds : meta("bounds")},
        {"kind", info.kind},
        {"center", info.center},
    };
}

std::optional<std::vector<std::uint8_t>> readMbtilesTile(const std::string& path, std::uint32_t z, std::int64_t x,
                                                         std::int64_t y)
{
    // Checked first because stepTile shifts by z and subtracts y from the row count.
    if (!isValidTileCoordinate(z, x, y)) return std::nullopt;
    PackDatabase db(path);
    if (!db.ok()) {
        spdlog::warn("[MapTiles] Cannot read tile {}/{}/{} from '{}': {}", z, x, y, path, db.error());
        return std::nullopt;
    }
    Statement stmt(db.handle(), kTileQuery);
    if (!stmt.prepared()) {
        spdlog::warn("[MapTiles] Cannot read tile {}/{}/{} from '{}': {}", z, x, y, path, db.lastError());
        return std::nullopt;
    }
    auto read = stepTile(db.handle(), stmt.get(), z, x, y, path);
    // A missing tile, one over the bound and a failed read all become nullopt here;
    // MbtilesReaders::read keeps them apart.
    if (read.outcome != TileRead::Outcome::tile) return std::nullopt;
    return std::vector<std::uint8_t>(read.bytes.begin(), read.bytes.end());
}

namespace {

// Where a tile is, how it is stored and how large it is, without its bytes.
constexpr const char* kLocateQuery =
    "SELECT rowid, typeof(tile_data), length(tile_data) FROM tiles WHERE zoom_level = ? AND tile_column = ? AND "
    "tile_row = ?";

// A tiles table whose rows the blob interface can open by the rowid the
// locating query gives: a plain rowid table with no column of that name.
bool readableByRowid(sqlite3* db)
{
    // A column named rowid would hide the real one, and the locating query would then return its
    // value instead of the key that the blob interface needs.
    Statement stmt(db, "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'tiles' AND "
                       "sql NOT LIKE 'CREATE VIRTUAL TABLE%'), "
                       "(SELECT count(*) FROM pragma_table_xinfo('tiles') WHERE lower(name) = 'rowid')");
    if (!stmt.prepared() || sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
    return sqlite3_column_int(stmt.get(), 0) == 1 && sqlite3_column_int(stmt.get(), 1) == 0;
}

// Where the tiles table's b-tree begins and which field of its records holds
// tile_data: a table with no hidden or generated column stores every column
// in its records in declared order. Nothing for any other table.
std::optional<std::pair<std::uint32_t, int>> tilesRecordShape(sqlite3* db) {
    Statement stmt(db,
                   "SELECT (SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = 'tiles'), "
                   "(SELECT cid FROM pragma_table_xinfo('tiles') WHERE lower(name) = 'tile_data'), "
                   "(SELECT count(*) FROM pragma_table_xinfo('tiles') WHERE hidden != 0)");
    if (!stmt.prepared() || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    // A tiles table without a tile_data column gives NULL for the field number, which the type
    // test turns away.
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(stmt.get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_int(stmt.get(), 2) != 0)
        return std::nullopt;
    const auto root = sqlite3_column_int64(stmt.get(), 0);
    // Page 1 holds the schema table, so no other table can begin there, and page numbers are 32
    // bits wide.
    if (root < 2 || root > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(root), sqlite3_column_int(stmt.get(), 1)};
}

// One number for a tile: z up to 24, x and y under 2^24.
std::uint64_t tileKey(std::uint32_t z, std::int64_t x, std::int64_t y) {
    // y takes the low 24 bits, x the next 24 and z the bits above, so the parts cannot overlap:
    // zoom 1, x 1, y 0 gives 2^48 + 2^24.
    return (std::uint64_t{z} << 48) | (static_cast<std::uint64_t>(x) << 24) | static_cast<std::uint64_t>(y);
}

} // namespace

// What the connection found for a tile besides its bytes.
struct MbtilesReaders::Found {
    // The row whose blob the bytes were read from; none when they came from
    // the query.
    std::optional<std::int64_t> rowid;
    // The pack has no row for the tile.
    bool absent = false;
};

// One connection to a pack. It takes the file as unchanging, so it keeps
// its pages between tiles and never locks the file, which an operator may
// still edit in place: every read first compares the file's identity, and a
// changed file gets new connections.
class MbtilesReaders::Connection {
public:
    explicit Connection(const std::string& path)
        : db_(path, true, packReadVfs()), whole_(db_.ok() ? db_.handle() : nullptr, kTileQuery),
          locate_(db_.ok() ? db_.handle() : nullptr, kLocateQuery)
    {
        // On a WITHOUT ROWID table the locating query does not prepare, so byRowid_ stays false
        // and each read goes through the whole-tile query.
        byRowid_ = locate_.prepared() && readableByRowid(db_.handle());
        if (byRowid_) recordShape_ = tilesRecordShape(db_.handle());
    }
    // Runs before the members are destroyed, so the blob handle closes while its connection is
    // still there.
    ~Connection() { sqlite3_blob_close(blob_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return db_.ok() && whole_.prepared(); }
    std::string error() const { return db_.ok() ? db_.lastError() : db_.error(); }
    // The tiles table's root page and tile_data's field, when its records
    // can be read from the file directly.
    const std::optional<std::pair<std::uint32_t, int>>& recordShape() const { return recordShape_; }

    TileRead read(std::uint32_t z, std::int64_t x, std::int64_t y, const std::string& path, Found& found) {
        // found is left untouched on this path, so the caller remembers nothing about a tile read
        // this way.
        if (!byRowid_) return stepTile(db_.handle(), whole_.get(), z, x, y, path);
        sqlite3_stmt* stmt = locate_.get();
        sqlite3_bind_int64(stmt, 1, z);
        sqlite3_bind_int64(stmt, 2, x);
        sqlite3_bind_int64(stmt, 3, (std::int64_t{1} << z) - 1 - y);
        const int rc = sqlite3_step(stmt);
        TileRead read;
        sqlite3_int64 rowid = 0;
        bool blob = false;
        if (rc == SQLITE_ROW) {
            rowid = sqlite3_column_int64(stmt, 0);
            blob = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) == "blob";
            read.size = sqlite3_column_int64(stmt, 2);
        } else if (rc != SQLITE_DONE) {
            read.outcome = TileRead::Outcome::failed;
            spdlog::warn("[MapTiles] Cannot read tile {}/{}/{} from '{}': {}", z, x, y, path,
                         sqlite3_errmsg(db_.handle()));
        } else {
            found.absent = true;
        }
        // The three columns have been copied out by now. The bindings can stay, since the next
        // read sets all three again.
        sqlite3_reset(stmt);
        // A missing row, a value that is no blob and an empty blob return here with the outcome
        // unset; only the missing row has set found.absent and can be remembered.
        if (!blob || read.size < 1) return read;
        if (read.size > static_cast<std::int64_t>(kMaxTileBytes)) {
            read.outcome = TileRead::Outcome::tooLarge;
            spdlog::warn("[MapTiles] Tile {}/{}/{} in '{}' is {} bytes, over the {}-byte bound; not served", z, x, y,
                         path, read.size, kMaxTileBytes);
            return read;
        }
        // The bytes go straight from the pack into the reply's buffer; a
        // value the blob interface cannot open (a generated column) is read
        // whole by the query as before.
        if (!readBlob(rowid, read)) return stepTile(db_.handle(), whole_.get(), z, x, y, path);
        // Set only when the bytes came through the blob handle, as the caller uses it to look for
        // the same bytes in the file.
        found.rowid = rowid;
        return read;
    }

private:
    bool readBlob(sqlite3_int64 rowid, TileRead& read)
    {
        // Moving an open handle to another row saves the work of opening one for each tile.
        int rc = blob_ != nullptr ? sqlite3_blob_reopen(blob_, rowid)
                                  : sqlite3_blob_open(db_.handle(), "main", "tiles", "tile_data", rowid, 0, &blob_);
        // A handle whose reopen failed cannot be used again, so it is closed and the next read
        // opens a new one. The size test makes sure the buffer below fits the value exactly.
        if (rc != SQLITE_OK || sqlite3_blob_bytes(blob_) != read.size) {
            sqlite3_blob_close(blob_);
            blob_ = nullptr;
            return false;
        }
        // Read into a buffer of its own, so a failure leaves read as it was for the fallback
        // query.
        std::string bytes(static_cast<std::size_t>(read.size), '\0');
        readAhead(db_.handle(), read.size);
        rc = sqlite3_blob_read(blob_, bytes.data(), static_cast<int>(read.size), 0);
        // Set back before the result is checked, so a failed read does not leave the size standing
        // either.
        readAhead(db_.handle(), 0);
        if (rc != SQLITE_OK) return false;
        read.bytes = std::move(bytes);
        read.outcome = TileRead::Outcome::tile;
        return true;
    }

    PackDatabase db_;
    Statement whole_;
    Statement locate_;
    sqlite3_blob* blob_ = nullptr;
    bool byRowid_ = false;
    std::optional<std::pair<std::uint32_t, int>> recordShape_;
};

struct MbtilesReaders::Pack {
    // The file these connections read; a replaced file has another identity.
    struct Identity {
        // A file put in place of another normally shows a new inode, and one edited in place a new
        // time or size; a difference in any field makes read build a new Pack.
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Identity&) const = default;
    };
    // A tile already served: its bytes' spans in the file, or that the
    // pack has no row for it (no spans, size 0).
    struct Located {
        // An index into Pack::spans, not a pointer, so it stays right when that vector grows; it
        // loses its meaning when the vector is cleared.
        std::uint32_t firstSpan = 0;
        std::uint32_t spans = 0;
        std::uint32_t size = 0;
    };

    Pack(const Identity& id, const std::string& path) : identity(id) {
        core::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        // The path may name another file by now than the one the caller examined. Then file stays
        // unset, and tiles come from SQLite without being remembered.
        if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0 || !(identityOf(st) == identity)) return;
        if (const auto found = readPackPages(opened.get(), static_cast<std::uint64_t>(st.st_size))) {
            pages = *found;
            file = std::move(opened);
        }
    }

    static Identity identityOf(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }

    const Identity identity;
    // Guards idle and opened; returned is signalled when either changes in favour of a waiting
    // reader.
    std::mutex mutex;
    std::condition_variable returned;
    std::vector<std::unique_ptr<Connection>> idle;
    // Counts the connections lent out or still being opened as well as the idle ones, which is
    // what keeps the total within kConnectionsPerPack.
    std::size_t opened = 0;

    // The same file, open since the pack was seen with this identity; none
    // when it could not be opened as that file or is no SQLite file.
    core::UniqueFd file;
    PackPages pages;
    // Guards located and spans, which have to change together. file and pages are set in the
    // constructor and only read afterwards, so they need no lock.
    std::shared_mutex locatedMutex;
    std::unordered_map<std::uint64_t, Located> located;
    std::vector<PackSpan> spans;
};

MbtilesReaders::MbtilesReaders(std::size_t locatedTilesPerPack) : locatedTilesPerPack_(locatedTilesPerPack) {}
MbtilesReaders::~MbtilesReaders() = default;

TileRead MbtilesReaders::read(const std::string& path, std::uint32_t z, std::int64_t x, std::int64_t y)
{
    if (!isValidTileCoordinate(z, x, y)) return {};
    struct stat st {};
    // Asked on every read, as this is how a changed or deleted pack is noticed. forget takes
    // mutex_ itself, so it is called before the lock below.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        forget(path);
        return {TileRead::Outcome::failed, {}, 0};
    }
    const auto identity = Pack::identityOf(st);
    std::shared_ptr<Pack> pack;
    {
        std::lock_guard lock(mutex_);
        auto found = packs_.find(path);
        if (found == packs_.end() || !(found->second->identity == identity)) {
            // A handful of packs are read at most; a folder of many is not kept open.
            if (packs_.size() >= 16) packs_.clear();
            // Clearing the table leaves found dangling, so it is assigned afresh here. Readers
            // still busy with a dropped pack keep it alive through their shared pointer.
            found = packs_.insert_or_assign(path, std::make_shared<Pack>(identity, path)).first;
        }
        pack = found->second;
    }
    const std::uint64_t key = tileKey(z, x, y);
    // Needs no connection, so known tiles are served even while all connections are lent out.
    if (auto known = readLocated(*pack, key)) return std::move(*known);
    // Web threads read one pack side by side, each on a connection of its own.
    std::unique_ptr<Connection> connection;
    {
        std::unique_lock lock(pack->mutex);
        pack->returned.wait(lock, [&] { return !pack->idle.empty() || pack->opened < kConnectionsPerPack; });
        if (!pack->idle.empty()) {
            connection = std::move(pack->idle.back());
            pack->idle.pop_back();
        } else {
            // The place is taken under the lock but the file is opened after it, so a slow open
            // does not block readers returning connections, and two threads cannot both take the
            // last place.
            ++pack->opened;
        }
    }
    if (!connection) {
        // A connection that could not be opened frees its place for the next read.
        const auto unopened = [&pack] {
            std::lock_guard lock(pack->mutex);
            // Without this, each failed open would use up a place for good, and once all were gone
            // readers would wait forever.
            --pack->opened;
            pack->returned.notify_one();
        };
        std::unique_ptr<Connection> opened;
        try {
            opened = std::make_unique<Connection>(path);
        } catch (...) {
            unopened();
            throw;
        }
        if (!opened->ok()) {
            spdlog::warn("[MapTiles] Cannot read tile {}/{}/{} from '{}': {}", z, x, y, path, opened->error());
            unopened();
            return {TileRead::Outcome::failed, {}, 0};
        }
        connection = std::move(opened);
    }
    Found found;
    auto read = connection->read(z, x, y, path, found);
    // A copy, because the connection goes back to the pool next and may be in another thread's
    // hands while the shape is still needed.
    const auto shape = connection->recordShape();
    {
        // Given back before the tile is looked up in the file, so that other readers do not wait
        // for that work.
        std::lock_guard lock(pack->mutex);
        pack->idle.push_back(std::move(connection));
        pack->returned.notify_one();
    }
    if (found.absent) {
        remember(*pack, key, {});
    } else if (found.rowid && shape && pack->file.valid()) {
        // Kept only when the file, read where its pages say, holds exactly
        // the bytes SQLite gave.
        const auto spans =
            locateBlob(pack->file.get(), pack->pages, shape->first, *found.rowid, shape->second, read.bytes);
        // Empty spans are the mark of a missing tile, so storing them for a tile that exists would
        // make it vanish from later reads.
        if (spans && !spans->empty()) remember(*pack, key, *spans);
    }
    return read;
}

std::optional<TileRead> MbtilesReaders::readLocated(Pack& pack, std::uint64_t key) const {
    // The spans are copied out so that no lock is held across the read.
    std::array<PackSpan, 8> few;
    std::vector<PackSpan> many;
    std::span<const PackSpan> spans;
    TileRead read;
    {
        std::shared_lock lock(pack.locatedMutex);
        const auto found = pack.located.find(key);
        // nullopt means that nothing is known and SQLite has to be asked, unlike the empty result
        // below, which says the pack has no such tile.
        if (found == pack.located.end()) return std::nullopt;
        const auto& tile = found->second;
        if (tile.spans == 0) return read;
        const auto stored = std::span(pack.spans).subspan(tile.firstSpan, tile.spans);
        if (stored.size() <= few.size()) {
            spans = std::span(few.data(), std::copy(stored.begin(), stored.end(), few.begin()));
        } else {
            many.assign(stored.begin(), stored.end());
            spans = many;
        }
        read.size = tile.size;
    }
    // readSpans fills the buffer span by span, and its size is the sum of the span lengths that
    // remember added up. Spans are stored only for a pack whose file is open, so the descriptor is
    // valid here.
    read.bytes.resize(static_cast<std::size_t>(read.size));
    // A file that no longer holds the spans (cut short since its identity
    // was taken) is read by SQLite again, which refuses it.
    if (!readSpans(pack.file.get(), pack.pages, spans, read.bytes)) return std::nullopt;
    read.outcome = TileRead::Outcome::tile;
    return read;
}

void MbtilesReaders::remember(Pack& pack, std::uint64_t key, std::span<const PackSpan> spans) const {
    // A tile with more spans than the whole budget would not fit even after clearing, so it is not
    // kept.
    if (spans.size() > spansPerPack()) return;
    std::unique_lock lock(pack.locatedMutex);
    // Full: what was learnt goes, and the tiles asked for from now on are learnt again.
    if (pack.located.size() >= locatedTilesPerPack_ || pack.spans.size() + spans.size() > spansPerPack()) {
        // Both go together, since each entry points into spans by index.
        pack.located.clear();
        pack.spans.clear();
    }
    Pack::Located tile;
    // Taken before the spans are appended, so it is the index of the first of them.
    tile.firstSpan = static_cast<std::uint32_t>(pack.spans.size());
    tile.spans = static_cast<std::uint32_t>(spans.size());
    for (const auto& span : spans) tile.size += span.bytes;
    pack.spans.insert(pack.spans.end(), spans.begin(), spans.end());
    // Two threads can learn the same tile at once. The second entry replaces the first, whose
    // spans stay unused in the vector until the next clearing.
    pack.located.insert_or_assign(key, tile);
}

void MbtilesReaders::forget(const std::string& path)
{
    std::lock_guard lock(mutex_);
    // Drops the table's share only; a read in progress finishes on the pack it holds.
    packs_.erase(path);
}

// The count includes tiles remembered as missing. mutex_ is released before the pack's own lock is
// taken, so counting does not hold up reads of other packs.
std::size_t MbtilesReaders::locatedTiles(const std::string& path) {
    std::shared_ptr<Pack> pack;
    {
        std::lock_guard lock(mutex_);
        const auto found = packs_.find(path);
        if (found == packs_.end()) return 0;
        pack = found->second;
    }
    std::shared_lock lock(pack->locatedMutex);
    return pack->located.size();
}

std::optional<std::vector<std::uint8_t>> readFileRange(const std::string& path, std::uint64_t offset,
                                                       std::uint64_t length)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return std::nullopt;
    // Size the buffer from the file, not the request, so a huge length cannot allocate before the read fails.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Written as a subtraction so that a huge length cannot wrap around and pass. A length of 0
    // within the file gives an empty vector, not nullopt.
    if (ec || offset > size || length > size - offset) return std::nullopt;
    std::vector<std::uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    // The file can shrink between the size check and the read, so a short read is refused.
    if (static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
    return bytes;
}

bool readRangeInto(int fd, std::uint64_t offset, std::uint64_t length, std::string& out)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max()))
        return false;
    std::string bytes;
    bytes.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
        // pread leaves the descriptor's position alone, so several threads can read through one
        // descriptor. It may deliver less than asked: if 600 of 1000 bytes arrive, the next round
        // asks for 400 at offset + 600.
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ended before the range did. out is assigned only after a complete read,
        // so it keeps its old content on failure.
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
    }
    out = std::move(bytes);
    return true;
}

ByteRange parseByteRange(std::string_view header, std::uint64_t size, std::uint64_t cap)
{
    ByteRange range;
    // A header that is missing, malformed or asks for several ranges returns this range with its
    // kind left at the default.
    range.last = size == 0 ? 0 : size - 1;
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    if (header.size() <= 5 || header.substr(0, 6) != "bytes=" || header.size() == 6) return range;
    const auto rangeText = header.substr(6);
    if (rangeText.find(',') != std::string_view::npos) return range;
    const auto dash = rangeText.find('-');
    if (dash == std::string_view::npos) return range;
    const auto startText = trimRight(rangeText.substr(0, dash));
    const auto endText = trimRight(rangeText.substr(dash + 1));
    const bool hasStart = isDigits(startText);
    const bool hasEnd = isDigits(endText);
    if (!hasStart && !hasEnd) return range;
    const auto toNumber = [](std::string_view text) {
        std::uint64_t v = 0;
        for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        return v;
    };
    if (size == 0) {
        range.kind = ByteRange::Kind::unsatisfiable;
        return range;
    }
    if (hasStart) {
        const auto start = toNumber(startText);
        // An end of more than 18 digits is no number to isDigits, so the range then runs to the
        // end of the file, as if no end were given.
        const auto end = hasEnd ? toNumber(endText) : size - 1;
        // For 1000 bytes, "bytes=1000-" starts past the last byte and "bytes=200-100" runs
        // backwards; neither can be met.
        if (start >= size || (hasEnd && end < start)) {
            range.kind = ByteRange::Kind::unsatisfiable;
            return range;
        }
        range.first = start;
        range.last = std::min(end, size - 1);
    } else {
        const auto n = toNumber(endText);
        if (n == 0) {
            range.kind = ByteRange::Kind::unsatisfiable;
            return range;
        }
        // A lone end counts from the back: "bytes=-500" of 1000 bytes gives 500 to 999, and a
        // count above the size gives the whole file.
        range.first = n >= size ? 0 : size - n;
        range.last = size - 1;
    }
    // Shortens the answer from its end: "bytes=900-" with a cap of 50 gives 900 to 949. A cap of 0
    // means no limit.
    if (cap > 0 && range.last - range.first + 1 > cap) range.last = range.first + cap - 1;
    range.kind = ByteRange::Kind::partial;
    return range;
}

std::string formatE7Coordinate(std::int32_t e7)
{
    char buffer[32];
    // The header stores degrees times ten million: 103456789 becomes "10.34568". A 32-bit value
    // stays within 215 degrees either way, so the text fits the buffer easily.
    std::snprintf(buffer, sizeof buffer, "%.5f", static_cast<double>(e7) / 10000000.0);
    return buffer;
}

} // namespace arvane::maps
