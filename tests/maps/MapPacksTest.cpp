/*
 * Exercises the map pack code against real files built on the spot: SQLite packs written through
 * the sqlite3 library and PMTiles headers assembled byte by byte. The fixture gives a test its own
 * directory, the helpers put a pack there, and the test then passes its path to the inspection,
 * one-shot read or pooled reader calls and compares exact bytes, sizes and messages. The reader
 * tests keep one MbtilesReaders alive while the file underneath is replaced, edited, cut or read
 * from several threads, because what it remembers between calls is the state under test. The
 * remaining tests need no files and check name rules, upload limits, byte ranges and coordinate
 * text through tables of cases.
 */
#include "maps/MapPacks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace arvane::maps;
namespace fs = std::filesystem;

namespace {

// Owns a scratch directory for the length of one test. Helpers return full paths inside it, so a
// test can leave files behind without cleaning up after itself.
class MapPacksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name keeps the fixture's tests apart. The seed is the same from run to run
        // unless shuffling is on, so the directory may still exist from an interrupted run and is
        // emptied before it is made again.
        dir_ = fs::temp_directory_path() /
               ("kordo-maps-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Builds a pack with the sqlite3 library itself; sql runs after the standard tables exist.
    std::string makeMbtiles(const std::string& name, const std::string& sql) const
    {
        // No table is created here: sql has to bring its own, usually by starting with
        // kTilesTable. If the file already exists, sql runs against what it holds, which is how
        // OpenPacksFollowTheirFile edits a live pack.
        const auto file = path(name);
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; the error text is still freed and the database closed after a failure. err stays
        // null on success, which sqlite3_free accepts.
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
        return file;
    }

    std::string writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        // An existing file of that name is truncated, so a loop may reuse one name. The stream is
        // flushed and closed as the function returns, before the caller can open the path.
        const auto file = path(name);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    fs::path dir_;
};

// Ends in a semicolon so that tests can append statements directly. It has no index or key, so
// nothing in it stops two rows from naming the same tile.
const std::string kTilesTable =
    "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "CREATE TABLE metadata (name TEXT, value TEXT);";

// Overwrites four bytes in place, lowest byte first; the vector must already reach offset + 4. The
// value goes through uint32_t so that the shifts work on its two's complement bits: -1800000000 is
// 0x94B62E00 and is stored as 00 2E B6 94.
void putLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds a bare 127-byte PMTiles header that passes inspection with version 3 and tile type 1.
// Section offsets and lengths, from byte 8 on, stay zero, which counts as lying inside the file;
// tests overwrite them to break one section at a time.
std::vector<std::uint8_t> pmtilesHeader(std::uint8_t version, std::uint8_t tileType)
{
    std::vector<std::uint8_t> h(127, 0);
    std::memcpy(h.data(), "PMTiles", 7);
    h[7] = version;
    h[99] = tileType;
    // Lowest and highest zoom, followed by west, south, east and north in units of 1e-7 degree.
    // The inspection test expects them back as -180.00000,-85.05113,180.00000,85.05113.
    h[100] = 0;
    h[101] = 14;
    putLe32(h, 102, -1800000000);
    putLe32(h, 106, -850511287);
    putLe32(h, 110, 1800000000);
    putLe32(h, 114, 850511287);
    // The centre is stored zoom first, then longitude and latitude, but is reported as longitude,
    // latitude, zoom. The last field starts at 123 and ends exactly with the 127-byte header.
    h[118] = 3;
    putLe32(h, 119, 134049600);
    putLe32(h, 123, 525200660);
    return h;
}

} // namespace

TEST(MapPackNames, FileNameRules)
{
    // 120 letters plus the 8 characters of ".mbtiles" make 128, the longest name accepted; one
    // more letter in front gives 129 and is refused. In the control character case the literal is
    // split after \x01, since the b that follows is a hex digit and would be swallowed by the
    // escape.
    const std::string long128 = std::string(120, 'a') + ".mbtiles";
    struct Case {
        std::string name;
        bool mbtiles;
    } cases[] = {
        {long128, true},
        {"a" + long128, false},
        {"Plant.MBTILES", true},
        {".mbtiles", false},
        {".hidden.mbtiles", false},
        {"a:b.mbtiles", false},
        {"a?b.mbtiles", false},
        {"a|b.mbtiles", false},
        {"a\\b.mbtiles", false},
        {"a/b.mbtiles", false},
        {"a..b.mbtiles", false},
        {"a\x01" "b.mbtiles", false},
        {"a\"b.mbtiles", false},
        {"\xc3\xa9t\xc3\xa9.mbtiles", true},
        {"site.pmtiles", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isMbtilesFileName(c.name), c.mbtiles) << c.name;
    // The extension matches in any letter case and each check accepts its own kind only, as
    // site.pmtiles is refused by the MBTiles check above. isValidPackName takes either kind but
    // still applies the path rules.
    EXPECT_TRUE(isPmtilesFileName("site.PMTiles"));
    EXPECT_TRUE(isValidPackName("site.pmtiles"));
    EXPECT_TRUE(isValidPackName("site.mbtiles"));
    EXPECT_FALSE(isValidPackName("site.sqlite"));
    EXPECT_FALSE(isValidPackName("../site.pmtiles"));
}

TEST(MapPackNames, UploadLimitIsClamped)
{
    // The argument counts units of 1048576 bytes. Zero and negative values are raised to one unit,
    // 512 gives 512 * 1048576 = 536870912, and 100000 is cut to 8192 units, which is 8589934592
    // bytes.
    EXPECT_EQ(packUploadLimitBytes(0), 1048576u);
    EXPECT_EQ(packUploadLimitBytes(-5), 1048576u);
    EXPECT_EQ(packUploadLimitBytes(512), 536870912u);
    EXPECT_EQ(packUploadLimitBytes(100000), 8589934592u);
}

TEST_F(MapPacksTest, MbtilesServesTileBytesWithTmsRowFlip)
{
    // Zoom 1 has rows 0 (bottom) and 1 (top): the web's top row y=0 lives in TMS row 1.
    const auto file = makeMbtiles("plant.mbtiles", kTilesTable +
        "INSERT INTO tiles VALUES (0, 0, 0, x'89504E470D0A1A0A00');"
        "INSERT INTO tiles VALUES (1, 0, 1, x'AA01');"
        "INSERT INTO tiles VALUES (1, 0, 0, x'BB02');"
        "INSERT INTO tiles VALUES (2, 1, 1, x'');"
        "INSERT INTO tiles VALUES (2, 1, 2, NULL);");
    // The stored row is 2^z - 1 - y. At zoom 0 that is 0 for y = 0, so this read passes with or
    // without the flip; the two zoom 1 reads below are the ones that tell the difference.
    EXPECT_EQ(readMbtilesTile(file, 0, 0, 0), (std::vector<std::uint8_t>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00}));
    EXPECT_EQ(readMbtilesTile(file, 1, 0, 0), (std::vector<std::uint8_t>{0xAA, 0x01}));
    EXPECT_EQ(readMbtilesTile(file, 1, 0, 1), (std::vector<std::uint8_t>{0xBB, 0x02}));
    // At zoom 2 the flip sends y = 2 to stored row 1, the empty blob, and y = 1 to stored row 2,
    // the NULL.
    EXPECT_FALSE(readMbtilesTile(file, 2, 1, 2)) << "an empty blob is no tile";
    EXPECT_FALSE(readMbtilesTile(file, 2, 1, 1)) << "a null is no tile";
    EXPECT_FALSE(readMbtilesTile(file, 1, 1, 1)) << "a missing row is no tile";
    EXPECT_FALSE(readMbtilesTile(file, 1, 2, 0)) << "outside the 2^z grid";
    EXPECT_FALSE(readMbtilesTile(file, 0, -1, 0));
    // Coordinates are checked before the file is touched, so a missing pack at zoom 25 logs nothing.
    EXPECT_FALSE(readMbtilesTile(path("absent.mbtiles"), 25, 0, 0));
    // Here the coordinates are valid, so the absent file itself is met; the answer is still an
    // empty result and not an exception.
    EXPECT_FALSE(readMbtilesTile(path("absent.mbtiles"), 0, 0, 0));
}

TEST_F(MapPacksTest, MbtilesReadsNeverWriteThePack)
{
    const auto file = makeMbtiles("plant.mbtiles", kTilesTable + "INSERT INTO tiles VALUES (0, 0, 0, x'01');");
    // Replaces the whole mode with owner read, so neither the read nor the inspection may depend
    // on opening the pack for writing.
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_EQ(readMbtilesTile(file, 0, 0, 0), (std::vector<std::uint8_t>{0x01}));
    EXPECT_TRUE(inspectMapPack(file, "").valid);
    // Write access is given back before TearDown deletes the directory.
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(MapPacksTest, MbtilesInspection)
{
    // Each case is a pack's SQL and the exact result expected of inspecting it. Zoom text is read
    // leniently: 5abc gives 5, while text without digits or beyond 32 bits falls back to 0; a
    // missing or empty format becomes png. Packs refused for their schema report an empty format,
    // whereas the vector packs still name theirs, so the schema is judged before metadata counts.
    // A view named tiles is reported as a missing table, not as a forbidden view.
    struct Case {
        const char* label;
        std::string sql;
        bool valid;
        std::int32_t minZoom;
        std::string format;
        std::string problem;
    } cases[] = {
        {"plain", kTilesTable + "INSERT INTO metadata VALUES ('minzoom','2'),('maxzoom','  +9'),('format','jpg');",
         true, 2, "jpg", ""},
        {"digits then letters", kTilesTable + "INSERT INTO metadata VALUES ('minzoom','5abc');", true, 5, "png", ""},
        {"letters only", kTilesTable + "INSERT INTO metadata VALUES ('minzoom','abc');", true, 0, "png", ""},
        {"out of 32-bit range", kTilesTable + "INSERT INTO metadata VALUES ('minzoom','99999999999');", true, 0, "png", ""},
        {"empty format", kTilesTable + "INSERT INTO metadata VALUES ('format','');", true, 0, "png", ""},
        {"no metadata table",
         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);", true, 0,
         "png", ""},
        {"pbf", kTilesTable + "INSERT INTO metadata VALUES ('format','pbf');", false, 0, "pbf",
         "vector (pbf) packs are not served; use a raster pack (png/jpg/webp)"},
        {"mvt", kTilesTable + "INSERT INTO metadata VALUES ('format','mvt');", false, 0, "mvt",
         "vector (pbf) packs are not served; use a raster pack (png/jpg/webp)"},
        {"tiles is a view",
         "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
         "CREATE VIEW tiles AS SELECT * FROM map;",
         false, 0, "", "not an MBTiles pack: no tiles table"},
        {"later metadata row wins",
         kTilesTable + "INSERT INTO metadata VALUES ('minzoom','1'),('minzoom','4');", true, 4, "png", ""},
        // Anything whose read costs more than the stored bytes, or runs code, is refused.
        {"generated tile data",
         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
         " tile_data BLOB GENERATED ALWAYS AS (zeroblob(400000000)) VIRTUAL);",
         false, 0, "", "not an MBTiles pack: it holds the generated column 'tile_data' in table 'tiles'; views, "
                       "triggers, virtual tables and generated columns are not allowed"},
        {"stored generated column elsewhere",
         kTilesTable + "CREATE TABLE extra (a INTEGER, b INTEGER AS (a * 2) STORED);", false, 0, "",
         "not an MBTiles pack: it holds the generated column 'b' in table 'extra'; views, triggers, virtual tables "
         "and generated columns are not allowed"},
        {"generated metadata",
         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
         "CREATE TABLE metadata (name TEXT, value TEXT AS (zeroblob(100000000)));",
         false, 0, "", "not an MBTiles pack: it holds the generated column 'value' in table 'metadata'; views, "
                       "triggers, virtual tables and generated columns are not allowed"},
        {"a view beside the tiles", kTilesTable + "CREATE VIEW big AS SELECT zeroblob(400000000);", false, 0, "",
         "not an MBTiles pack: it holds the view 'big'; views, triggers, virtual tables and generated columns are "
         "not allowed"},
        {"a trigger", kTilesTable + "CREATE TRIGGER t AFTER INSERT ON tiles BEGIN DELETE FROM metadata; END;", false,
         0, "", "not an MBTiles pack: it holds the trigger 't'; views, triggers, virtual tables and generated columns "
                "are not allowed"},
        {"a virtual table", kTilesTable + "CREATE VIRTUAL TABLE words USING fts5(body);", false, 0, "",
         "not an MBTiles pack: it holds the virtual table 'words'; views, triggers, virtual tables and generated "
         "columns are not allowed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new file name for each case, because the CREATE TABLE statements would fail on a pack
        // that already has those tables.
        const auto file = makeMbtiles("p" + std::to_string(n++) + ".mbtiles", c.sql);
        const auto info = inspectMapPack(file, "");
        EXPECT_EQ(info.valid, c.valid) << c.label;
        EXPECT_EQ(info.minZoom, c.minZoom) << c.label;
        EXPECT_EQ(info.format, c.format) << c.label;
        EXPECT_EQ(info.problem, c.problem) << c.label;
        EXPECT_EQ(info.kind, "mbtiles") << c.label;
        // The size is reported for refused packs too.
        EXPECT_EQ(info.sizeBytes, fs::file_size(file)) << c.label;
    }
    // maxZoom has no column in the table above, so the leading spaces and plus sign of '  +9' are
    // checked here.
    EXPECT_EQ(inspectMapPack(makeMbtiles("z.mbtiles", kTilesTable +
        "INSERT INTO metadata VALUES ('maxzoom','  +9');"), "").maxZoom, 9);
}

// A tile's size is read before its bytes: one over the bound is reported, never loaded.
TEST_F(MapPacksTest, TilesOverTheBoundAreRefusedUnread)
{
    // The bound is 2097152 bytes, and a tile of exactly that size is still served. Both large
    // tiles sit at y = 0: zoom 1 has two rows, so stored row 1 is the top one.
    const auto file = makeMbtiles("big.mbtiles", kTilesTable +
        "INSERT INTO tiles VALUES (0, 0, 0, zeroblob(2097152));"
        "INSERT INTO tiles VALUES (1, 0, 1, zeroblob(2097153));"
        "INSERT INTO tiles VALUES (1, 1, 1, 'text, not a blob');");
    // A pack copied in by hand is not inspected: its generated column is met at read time.
    const auto generated = makeMbtiles("generated.mbtiles",
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
        " tile_data BLOB GENERATED ALWAYS AS (zeroblob(400000000)) VIRTUAL);"
        "INSERT INTO tiles (zoom_level, tile_column, tile_row) VALUES (0, 0, 0);");
    // One reader object serves three different paths, so the cases also show that packs are kept
    // apart by file.
    MbtilesReaders readers;
    // size is expected even when no bytes come back: a refused tile reports its length, and the
    // text value, which is not accepted as a tile, reports its 16 characters. A row that does not
    // exist reports 0, and a pack that cannot be opened is failed, not missing.
    const struct {
        std::string file;
        std::uint32_t z;
        std::int64_t x;
        std::int64_t y;
        TileRead::Outcome outcome;
        std::int64_t size;
    } cases[] = {
        {file, 0, 0, 0, TileRead::Outcome::tile, 2097152},
        {file, 1, 0, 0, TileRead::Outcome::tooLarge, 2097153},
        {file, 1, 1, 0, TileRead::Outcome::missing, 16},
        {file, 1, 0, 1, TileRead::Outcome::missing, 0},
        {generated, 0, 0, 0, TileRead::Outcome::tooLarge, 400000000},
        {path("absent.mbtiles"), 0, 0, 0, TileRead::Outcome::failed, 0},
    };
    for (const auto& c : cases) {
        const auto read = readers.read(c.file, c.z, c.x, c.y);
        const std::string at = c.file + " " + std::to_string(c.z) + "/" + std::to_string(c.x) + "/" + std::to_string(c.y);
        EXPECT_EQ(read.outcome, c.outcome) << at;
        EXPECT_EQ(read.size, c.size) << at;
        // Bytes are filled in for the tile outcome alone.
        EXPECT_EQ(read.bytes.size(), c.outcome == TileRead::Outcome::tile ? static_cast<std::size_t>(c.size) : 0u) << at;
    }
    // The one-shot call has no outcome to return, so an oversized tile looks the same to its
    // caller as an absent one.
    EXPECT_FALSE(readMbtilesTile(file, 1, 0, 0));
    EXPECT_FALSE(readMbtilesTile(generated, 0, 0, 0));
    EXPECT_EQ(readMbtilesTile(file, 0, 0, 0)->size(), 2097152u);
}

// The open pack follows the file: a pack renamed into place, as an upload
// does, is read afresh; a deleted one is no longer read.
TEST_F(MapPacksTest, OpenPacksFollowTheirFile)
{
    // The versions of this tile are one, two and three bytes long, so an answer left over from an
    // earlier version differs in length as well as in content.
    const auto live = makeMbtiles("live.mbtiles", kTilesTable + "INSERT INTO tiles VALUES (0, 0, 0, x'0A');");
    MbtilesReaders readers;
    // The first read opens the pack and the second goes through the reader while it may still hold
    // it open, which sets up the rename below.
    EXPECT_EQ(readers.read(live, 0, 0, 0).bytes, "\x0A");
    EXPECT_EQ(readers.read(live, 0, 0, 0).bytes, "\x0A");
    const auto next = makeMbtiles("next.mbtiles", kTilesTable + "INSERT INTO tiles VALUES (0, 0, 0, x'0B0B');");
    // The rename puts another file under the same path. On POSIX systems a handle opened before it
    // would go on reading the old file, so the reader has to notice the change by itself.
    fs::rename(next, live);
    EXPECT_EQ(readers.read(live, 0, 0, 0).bytes, "\x0B\x0B");
    // An edit in place is not blocked by the open pack, and is read afterwards.
    makeMbtiles("live.mbtiles", "UPDATE tiles SET tile_data = x'0C0C0C';");
    EXPECT_EQ(readers.read(live, 0, 0, 0).bytes, "\x0C\x0C\x0C");
    fs::remove(live);
    // A deleted pack is failed, while the next line gets missing for the same path: zoom 25 is
    // outside the accepted range and is turned away before the file is looked at.
    EXPECT_EQ(readers.read(live, 0, 0, 0).outcome, TileRead::Outcome::failed);
    EXPECT_EQ(readers.read(live, 25, 0, 0).outcome, TileRead::Outcome::missing);
}

namespace {

// A tile's bytes, different for every tile and every version of it.
std::string tileBytes(std::size_t size, int seed)
{
    // The same size and seed give the same bytes each time, so expected content can be rebuilt
    // instead of stored in the test.
    std::string bytes(size, '\0');
    // Adding one keeps seed 0 from starting at zero, and the odd multiplier gives different seeds
    // different starting states. The arithmetic is unsigned and meant to wrap.
    std::uint32_t v = 2654435761u * static_cast<std::uint32_t>(seed + 1);
    for (auto& c : bytes) {
        v = v * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of a generator like this repeat after a short
        // cycle.
        c = static_cast<char>(v >> 24);
    }
    return bytes;
}

// One tile as a web client names it. Only putTiles turns y into the stored row, so expectations
// and calls to the readers use the same coordinates.
struct StoredTile {
    std::uint32_t z;
    std::int64_t x;
    std::int64_t y;  // from the top
    std::string bytes;
};

// Writes `tiles` into `db` in their order; a later entry for the same tile replaces it.
void putTiles(sqlite3* db, const std::vector<StoredTile>& tiles) {
    // OR REPLACE needs a unique index or primary key over the tile's coordinates. On a plain
    // kTilesTable pack a repeated tile would become a second row, so callers using that table pass
    // only tiles it does not hold yet.
    sqlite3_stmt* stmt = nullptr;
    // ASSERT leaves only this function when it fails, not the test that called it.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) "
                                 "VALUES (?, ?, ?, ?)",
                                 -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    for (const auto& t : tiles) {
        sqlite3_bind_int64(stmt, 1, t.z);
        sqlite3_bind_int64(stmt, 2, t.x);
        // Flips from the top to the bottom: at zoom 4, y = 0 is written to row 15 and y = 2 to row
        // 13.
        sqlite3_bind_int64(stmt, 3, (std::int64_t{1} << t.z) - 1 - t.y);
        // SQLITE_STATIC makes sqlite use the caller's memory without a copy. That holds because
        // the tile list outlives the step that follows.
        sqlite3_bind_blob(stmt, 4, t.bytes.data(), static_cast<int>(t.bytes.size()), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
        // Without the reset the statement could not take the next tile's values.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
}

}  // namespace

// The readers serve the stored bytes of every tile whatever the pack's page
// size, reserved bytes, the order its pages were written in, or the shape of
// its table: a tile's pages read ahead in one go when they lie side by side,
// one by one when rewrites have scattered them, and by the plain query when
// the table's rows cannot be opened by rowid. Read a second time, a tile of a
// rowid table comes from where its bytes lie in the file.
TEST_F(MapPacksTest, ReadersServeTheStoredBytesOfEveryPackShape) {
    // Two tiles of one size: a reader that opened the wrong row could not tell by its size.
    const std::size_t sizes[] = {1, 100, 3000, 4000, 4096, 5000, 12288, 12288, 40000, 300000, 2097152};
    // Eleven tiles in columns 0 to 10 of zoom 4, from a single byte up to the 2097152-byte bound,
    // with sizes on both sides of sqlite's usual 4096-byte page. Inserted in order into an empty
    // table, they get rowids 1 to 11.
    std::vector<StoredTile> first;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        first.push_back({4, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i % 3),
                         tileBytes(sizes[i], static_cast<int>(i))});
    // Rewrites of every other tile at other sizes, after others were deleted:
    // their pages come from the free list, in no order.
    std::vector<StoredTile> rewritten;
    // Shifts the size list by five: tile 0 grows from 1 to 5000 bytes and tile 6 shrinks from
    // 12288 to 1. Seeds from 100 up keep the new content apart from the first version's.
    for (std::size_t i = 0; i < first.size(); i += 2)
        rewritten.push_back({first[i].z, first[i].x, first[i].y,
                             tileBytes(sizes[(i + 5) % std::size(sizes)], 100 + static_cast<int>(i))});
    // Being unique, this index is what makes a rewrite replace the old row.
    const std::string index = "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);";
    const std::string table =
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);" + index;
    // Each shape is one way a pack can be laid out on disk. In rowid-column, tiles 6 and 7 have
    // real rowids 7 and 8 and the column of that name holds them swapped; both are 12288 bytes, so
    // opening a row by that column would pass a size check and return the wrong picture.
    const struct {
        const char* name;
        std::string before;  // run before the tiles are written
        bool scatter;        // delete some, then rewrite
        const char* after = "";
        // False for the two shapes whose rows cannot be opened by rowid; for those the count of
        // located tiles must stay at zero.
        bool located = true;  // read from the file the second time
        int reserved = 0;     // bytes at the end of each page
    } shapes[] = {
        {"in-order", table, false},
        {"scattered", table, true},
        {"small-pages", "PRAGMA page_size = 512;" + table, true},
        {"large-pages", "PRAGMA page_size = 65536;" + table, false},
        {"reserved-bytes", table, true, "", true, 40},
        {"small-pages-reserved-bytes", "PRAGMA page_size = 512;" + table, false, "", true, 33},
        {"write-ahead-log", "PRAGMA journal_mode = WAL;" + table, true},
        // tile_data between other columns, behind a long text that puts its
        // first byte on an overflow page.
        {"columns-around",
         "CREATE TABLE tiles (id INTEGER PRIMARY KEY, zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
         " note TEXT, tile_data BLOB, extra TEXT);" +
             index,
         true, "UPDATE tiles SET note = hex(zeroblob(1500 + id)), extra = 'e'"},
        // Its "rowid" column names the real rowid of the other 12288-byte tile.
        {"rowid-column",
         "CREATE TABLE tiles (rowid INTEGER, zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
         " tile_data BLOB);" +
             index,
         false, "UPDATE tiles SET rowid = CASE _rowid_ WHEN 7 THEN 8 WHEN 8 THEN 7 ELSE _rowid_ END", false},
        {"without-rowid",
         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB,"
         " PRIMARY KEY (zoom_level, tile_column, tile_row)) WITHOUT ROWID;",
         true, "", false},
    };
    // Shared by all the shapes, so packs with different page sizes and tables are open in the same
    // object.
    MbtilesReaders readers;
    for (const auto& shape : shapes) {
        const auto file = path(std::string(shape.name) + ".mbtiles");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // Must come before the first table is written, as it changes how pages are laid out. The
        // call takes a writable int, hence the copy of the const field.
        if (shape.reserved > 0) {
            int reserved = shape.reserved;
            ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved), SQLITE_OK);
        }
        ASSERT_EQ(sqlite3_exec(db, shape.before.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        putTiles(db, first);
        std::map<std::string, std::string> expected;
        // Zoom is left out of the key because these tiles are all at zoom 4.
        const auto key = [](const StoredTile& t) { return std::to_string(t.x) + "/" + std::to_string(t.y); };
        for (const auto& t : first) expected[key(t)] = t.bytes;
        // Runs before the scattering, so rows rewritten afterwards have no note or extra text. The
        // columns-around pack thus ends up with both filled and NULL columns around its tiles.
        ASSERT_EQ(sqlite3_exec(db, shape.after, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        if (shape.scatter) {
            // Drops columns 1, 5 and 9. The rewrites touch even columns only, so these three stay
            // absent and must read as missing.
            sqlite3_exec(db, "DELETE FROM tiles WHERE tile_column % 4 = 1", nullptr, nullptr, nullptr);
            putTiles(db, rewritten);
            for (const auto& t : first)
                if (t.x % 4 == 1) expected.erase(key(t));
            for (const auto& t : rewritten) expected[key(t)] = t.bytes;
        }
        // Moves pages still in the write-ahead log into the main file and empties the log, so the
        // tiles lie in the pack itself. On packs without such a log it changes nothing.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (shape.reserved > 0) {
            std::ifstream header(file, std::ios::binary);
            // Byte 20 of an SQLite file holds the reserved space per page. Checking it proves that
            // the setting took hold; otherwise the shape would be an ordinary pack under another
            // name.
            header.seekg(20);
            EXPECT_EQ(header.get(), shape.reserved) << shape.name;
        }
        // The first pass lets the reader learn where each tile lies, and the second must give the
        // same answers from what it learnt.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& t : first) {
                const auto read = readers.read(file, t.z, t.x, t.y);
                const auto at = std::string(shape.name) + " " + key(t) + " pass " + std::to_string(pass);
                const auto it = expected.find(key(t));
                if (it == expected.end()) {
                    EXPECT_EQ(read.outcome, TileRead::Outcome::missing) << at;
                    continue;
                }
                EXPECT_EQ(read.outcome, TileRead::Outcome::tile) << at;
                EXPECT_EQ(read.size, static_cast<std::int64_t>(it->second.size())) << at;
                // Comparing inside EXPECT_TRUE makes a mismatch print lengths instead of up to two
                // megabytes of raw bytes.
                EXPECT_TRUE(read.bytes == it->second) << at << ": " << read.bytes.size() << " bytes read";
            }
            // The count is 11 even for scattered packs with three tiles gone, so an absent tile is
            // remembered as well. It is checked after each pass: the first fills it and the second
            // must not change it.
            EXPECT_EQ(readers.locatedTiles(file), shape.located ? first.size() : 0) << shape.name;
        }
    }
}

// Reads of one pack from more threads than it has connections all get their
// own tile's bytes; the ones beyond the connections wait for one. With room
// to locate a few tiles only, what the pack has located is dropped and learnt
// again while the others read.
TEST_F(MapPacksTest, ConcurrentReadsOfOnePackEachGetTheirTile) {
    const auto file = path("shared.mbtiles");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, kTilesTable.c_str(), nullptr, nullptr, nullptr);
    std::vector<StoredTile> tiles;
    // Fills the 8 by 8 grid of zoom 3. Sizes run from 1000 to 1000 + 997 * 63 = 63811 bytes with
    // no two alike, so a mixed-up answer differs in length too.
    for (int i = 0; i < 64; ++i)
        tiles.push_back({3, i % 8, i / 8, tileBytes(static_cast<std::size_t>(1000 + 997 * i), i)});
    putTiles(db, tiles);
    sqlite3_close(db);
    // The first limit leaves the default room; with the second only 5 of the 64 tiles fit, which
    // forces the reader to drop entries while other threads are using them.
    for (const std::size_t located : {MbtilesReaders::kLocatedTilesPerPack, std::size_t{5}}) {
        MbtilesReaders readers(located);
        // Twice as many threads as connections, so some reads have to wait.
        constexpr int kThreads = static_cast<int>(MbtilesReaders::kConnectionsPerPack) * 2;
        // Threads only count their failures, and the assertion is made once after the join, which
        // keeps thousands of reads from each printing a message.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference and outlives them, as they are joined within the same loop
            // body.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    for (std::size_t i = 0; i < tiles.size(); ++i) {
                        // Each thread starts 7 tiles after the one before, so thread 1 begins at
                        // tile 7 and thread 2 at tile 14, and different tiles are asked for at the
                        // same time.
                        const auto& tile = tiles[(i + static_cast<std::size_t>(t) * 7) % tiles.size()];
                        const auto read = readers.read(file, tile.z, tile.x, tile.y);
                        if (read.outcome != TileRead::Outcome::tile || read.bytes != tile.bytes) ++wrong;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0) << located;
        EXPECT_GT(readers.locatedTiles(file), 0u) << located;
        // The limit holds after the races too, and more than the 64 existing tiles cannot be
        // counted.
        EXPECT_LE(readers.locatedTiles(file), std::min(located, tiles.size())) << located;
    }
}

// What a pack has located belongs to the file as it was: after an edit in
// place (tiles moved to other rows, then a tile added where there was none),
// a cut or another file renamed over it, every tile is read afresh, never
// from the places learnt before.
TEST_F(MapPacksTest, LocatedTilesFollowTheirPack) {
    const auto file = path("edited.mbtiles");
    std::vector<StoredTile> tiles;
    // The tiles are equally long, so neither a tile's size nor the file's can give away that two
    // of them changed places.
    for (int i = 0; i < 16; ++i) tiles.push_back({4, i, 0, tileBytes(9000, i)});
    const StoredTile added{4, 0, 5, tileBytes(700, 99)};
    // Creates the pack or, with create false, adds tiles to an existing one. The 16 tiles take
    // about 144000 of the 400000 bytes freed by the deleted row, and with auto_vacuum off the file
    // keeps the rest as free pages.
    const auto write = [](const std::string& name, const std::vector<StoredTile>& content, bool create) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(name.c_str(), &db), SQLITE_OK);
        // Free pages left by a deleted row, for the edit in place below to take.
        const auto table = "PRAGMA auto_vacuum = NONE;" + kTilesTable +
                           "INSERT INTO tiles VALUES (9, 0, 0, zeroblob(400000)); DELETE FROM tiles;";
        if (create) sqlite3_exec(db, table.c_str(), nullptr, nullptr, nullptr);
        putTiles(db, content);
        sqlite3_close(db);
    };
    write(file, tiles, true);
    MbtilesReaders readers;
    // Two passes again: the first must discard what was learnt from the earlier state of the file,
    // the second reads from the places learnt anew.
    const auto expectServed = [&](const std::vector<StoredTile>& expected, const char* when) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& t : expected) {
                const auto read = readers.read(file, t.z, t.x, t.y);
                EXPECT_EQ(read.outcome, TileRead::Outcome::tile) << when << " " << t.x << "/" << t.y;
                EXPECT_TRUE(read.bytes == t.bytes) << when << " " << t.x << "/" << t.y;
            }
        }
    };
    expectServed(tiles, "first");
    EXPECT_EQ(readers.read(file, added.z, added.x, added.y).outcome, TileRead::Outcome::missing);
    // The extra one is the tile just found missing. That remembered absence is what the later
    // insert has to overturn.
    EXPECT_EQ(readers.locatedTiles(file), tiles.size() + 1);

    // The tiles' places swapped in place: each row keeps its bytes and pages
    // but is now another tile, and the file keeps its size.
    const auto size = fs::file_size(file);
    // Taken before the edit, so that the time set afterwards is sure to differ from it.
    const auto stamp = fs::last_write_time(file);
    std::vector<StoredTile> edited = tiles;
    // Reads from tiles, not from edited, whose entries are being overwritten: column 0 expects the
    // bytes of tile 15, and column 15 those of tile 0.
    for (auto& t : edited) t.bytes = tiles[tiles.size() - 1 - static_cast<std::size_t>(t.x)].bytes;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // Works in one statement because this table has no unique index; with one, moving column 0
        // to 15 would clash with the row still there.
        EXPECT_EQ(sqlite3_exec(db, "UPDATE tiles SET tile_column = 15 - tile_column", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // With the size unchanged, the file's time is left to show the edit.
    ASSERT_EQ(fs::file_size(file), size);
    // A coarse file clock may give an edit its file's old time; this one is
    // told apart by the time set here.
    fs::last_write_time(file, stamp + std::chrono::seconds(1));
    expectServed(edited, "updated");

    // New rows: a tile the pack did not have is served once it has it.
    edited.push_back(added);
    // Adds to the existing pack, so the reader has to give up its earlier answer that this tile is
    // missing.
    write(file, {added}, false);
    expectServed(edited, "added");

    // Cut in half: a tile is refused or served with its own bytes, from the
    // pages the file still has.
    fs::resize_file(file, fs::file_size(file) / 2);
    // Which tiles survive the cut depends on the page layout, so no outcome is demanded; what
    // counts is that a served tile never carries wrong bytes.
    for (const auto& t : edited) {
        for (int pass = 0; pass < 2; ++pass) {
            const auto read = readers.read(file, t.z, t.x, t.y);
            if (read.outcome == TileRead::Outcome::tile) {
                EXPECT_TRUE(read.bytes == t.bytes) << t.x << "/" << t.y;
            }
        }
    }

    // Built under another name and then renamed over the pack. It holds the tiles in their first
    // order, so places kept from the edited pack would return a different tile's bytes.
    const auto other = path("other.mbtiles");
    write(other, tiles, true);
    fs::rename(other, file);
    expectServed(tiles, "replaced");
    EXPECT_EQ(readers.read(file, added.z, added.x, added.y).outcome, TileRead::Outcome::missing);
}

TEST_F(MapPacksTest, NonDatabasesAndMissingFilesAreProblemsNotThrows) {
    // A full page of text with the right extension: the name is accepted, and the content is what
    // makes the open fail.
    std::vector<std::uint8_t> text(4096, 'x');
    const auto textFile = writeFile("notes.mbtiles", text);
    const auto info = inspectMapPack(textFile, "");
    EXPECT_FALSE(info.valid);
    // rfind with position 0 tests for a prefix. The rest of the message is left open.
    EXPECT_EQ(info.problem.rfind("cannot open pack: ", 0), 0u) << info.problem;

    const auto missing = inspectMapPack(path("gone.mbtiles"), "");
    EXPECT_FALSE(missing.valid);
    // With no file to measure, the size is 0.
    EXPECT_EQ(missing.sizeBytes, 0u);
    EXPECT_EQ(missing.problem.rfind("cannot open pack: ", 0), 0u) << missing.problem;
    EXPECT_FALSE(fs::exists(path("gone.mbtiles"))) << "inspection must not create the file";
}

TEST_F(MapPacksTest, PmtilesHeaderInspection) {
    // The second argument of pmtilesHeader is the tile type: 1 is accepted as mvt, while 2 below
    // is refused as raster.
    const auto vector3 = writeFile("city.pmtiles", pmtilesHeader(3, 1));
    const auto info = inspectMapPack(vector3, "");
    EXPECT_TRUE(info.valid) << info.problem;
    EXPECT_EQ(info.kind, "pmtiles");
    EXPECT_EQ(info.format, "mvt");
    EXPECT_EQ(info.maxZoom, 14);
    EXPECT_EQ(info.bounds, "-180.00000,-85.05113,180.00000,85.05113");
    EXPECT_EQ(info.center, "13.40496,52.52007,3");

    const auto raster = inspectMapPack(writeFile("r.pmtiles", pmtilesHeader(3, 2)), "");
    EXPECT_FALSE(raster.valid);
    EXPECT_EQ(raster.format, "raster");
    EXPECT_EQ(raster.problem,
              "this PMTiles file holds raster or unknown tiles; the street map needs vector (MVT) tiles");
    // A pack refused for its tile type still reports the position data of its header.
    EXPECT_EQ(raster.bounds, info.bounds);
    EXPECT_EQ(raster.center, info.center);

    EXPECT_EQ(inspectMapPack(writeFile("v2.pmtiles", pmtilesHeader(2, 1)), "").problem,
              "unsupported PMTiles version 2 (need 3)");
    auto shortHeader = pmtilesHeader(3, 1);
    // One byte short of the header is enough to be refused.
    shortHeader.resize(126);
    EXPECT_EQ(inspectMapPack(writeFile("short.pmtiles", shortHeader), "").problem,
              "not a PMTiles file: shorter than its 127-byte header");

    // The sections a header names must lie inside the file; a reader trusts their lengths.
    const struct {
        // Position of a 16-byte pair in the header, an 8-byte offset followed by an 8-byte length.
        // The file is 127 bytes long, so 100 + 27 just fits and 100 + 28 does not. In the leaf
        // directory case the sum wraps round to 16, which looks like a place inside the file, so a
        // plain comparison of offset + length would let it through.
        std::size_t field;
        std::uint64_t offset;
        std::uint64_t length;
        std::string problem;
    } sections[] = {
        {8, 127, 1, "not a PMTiles file: its root directory lies outside the file"},
        {24, 0, 0xFFFFFFFFFFFFFFFFull, "not a PMTiles file: its metadata lies outside the file"},
        {40, 0xFFFFFFFFFFFFFFF0ull, 0x20, "not a PMTiles file: its leaf directories lie outside the file"},
        {56, 100, 28, "not a PMTiles file: its tile data lies outside the file"},
        {56, 100, 27, ""},
    };
    for (const auto& c : sections) {
        // Starts from a fresh header, so the section under test is the only one that is not zero.
        auto header = pmtilesHeader(3, 1);
        for (std::size_t i = 0; i < 8; ++i) {
            header[c.field + i] = static_cast<std::uint8_t>(c.offset >> (8 * i));
            header[c.field + 8 + i] = static_cast<std::uint8_t>(c.length >> (8 * i));
        }
        const auto sectioned = inspectMapPack(writeFile("s.pmtiles", header), "");
        EXPECT_EQ(sectioned.problem, c.problem) << c.field;
        EXPECT_EQ(sectioned.valid, c.problem.empty()) << c.field;
    }

    // A database dressed as PMTiles is judged by its name and fails the magic test.
    const auto db = makeMbtiles("fake.pmtiles", kTilesTable);
    const auto fake = inspectMapPack(db, "");
    EXPECT_EQ(fake.kind, "pmtiles");
    EXPECT_EQ(fake.problem, "not a PMTiles file: wrong magic bytes");
}

TEST_F(MapPacksTest, PackJsonDescribesBothKinds)
{
    const auto mb = makeMbtiles("plant.mbtiles", kTilesTable +
        "INSERT INTO metadata VALUES ('name','Plant'),('attribution','(c) Us'),('bounds','1,2,3,4');");
    // The second argument sets the name shown in the JSON in place of the file's own.
    const auto j = mapPackInfoJson(inspectMapPack(mb, "shown.mbtiles"));
    EXPECT_EQ(j["name"], "shown.mbtiles");
    EXPECT_EQ(j["title"], "Plant");
    EXPECT_EQ(j["attribution"], "(c) Us");
    EXPECT_EQ(j["bounds"], "1,2,3,4");
    // Missing metadata becomes an empty string, so the key is there to be read.
    EXPECT_EQ(j["center"], "");
    EXPECT_EQ(j["kind"], "mbtiles");
    EXPECT_EQ(j["valid"], true);
    EXPECT_TRUE(j["sizeBytes"].is_number_unsigned());

    const auto pm = mapPackInfoJson(inspectMapPack(writeFile("c.pmtiles", pmtilesHeader(3, 1)), ""));
    EXPECT_EQ(pm["bounds"], "-180.00000,-85.05113,180.00000,85.05113");
    EXPECT_EQ(pm["title"], "");
    EXPECT_EQ(pm["kind"], "pmtiles");
}

TEST_F(MapPacksTest, FileRangeIsExactOrNothing)
{
    std::vector<std::uint8_t> bytes(100);
    // Each byte equals its own position, so the values returned also prove the offset.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const auto file = writeFile("data.bin", bytes);
    EXPECT_EQ(readFileRange(file, 10, 3), (std::vector<std::uint8_t>{10, 11, 12}));
    EXPECT_EQ(readFileRange(file, 0, 100)->size(), 100u);
    // Reading past the end gives nothing at all, not the 100 bytes that exist. The same goes for
    // 99 + 2, which oversteps by one byte.
    EXPECT_FALSE(readFileRange(file, 0, 127));
    EXPECT_FALSE(readFileRange(file, 99, 2));
    EXPECT_FALSE(readFileRange(file, 200, 1));
    EXPECT_FALSE(readFileRange(file, 0, UINT64_MAX)) << "a huge length must fail, not allocate";
    EXPECT_FALSE(readFileRange(path("none.bin"), 0, 1));
}

TEST(ByteRangeHeader, RangesAgainstAThousandBytes)
{
    using K = ByteRange::Kind;
    // Ranges are inclusive and measured against 1000 bytes. A suffix counts from the end, so -100
    // is 900 to 999 and -2000 is cut to the whole. A cap of 0 means no cap; a cap of 100 keeps the
    // first 100 bytes of the range. Results without a usable range carry 0 to 999. The unit is
    // case-sensitive, a list of ranges counts as noRange, and so does the 19-digit start, though
    // it lies beyond the end.
    struct Case {
        const char* header;
        std::uint64_t cap;
        K kind;
        std::uint64_t first, last;
    } cases[] = {
        {"bytes=0-99", 0, K::partial, 0, 99},
        {"bytes=900-", 0, K::partial, 900, 999},
        {"bytes=-100", 0, K::partial, 900, 999},
        {"bytes=-2000", 0, K::partial, 0, 999},
        {"bytes=0-5000", 0, K::partial, 0, 999},
        {"  bytes=10-19  ", 0, K::partial, 10, 19},
        {"bytes=1000-", 0, K::unsatisfiable, 0, 999},
        {"bytes=-0", 0, K::unsatisfiable, 0, 999},
        {"bytes=5-4", 0, K::unsatisfiable, 0, 999},
        {"bytes=0-1,5-9", 0, K::noRange, 0, 999},
        {"items=0-99", 0, K::noRange, 0, 999},
        {"Bytes=0-99", 0, K::noRange, 0, 999},
        {"bytes=", 0, K::noRange, 0, 999},
        {"bytes=abc", 0, K::noRange, 0, 999},
        {"bytes=x-y", 0, K::noRange, 0, 999},
        {"bytes=1234567890123456789-", 0, K::noRange, 0, 999},
        {"", 0, K::noRange, 0, 999},
        {"bytes=0-", 100, K::partial, 0, 99},
        {"bytes=-1000", 100, K::partial, 0, 99},
    };
    for (const auto& c : cases) {
        const auto r = parseByteRange(c.header, 1000, c.cap);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        EXPECT_EQ(r.first, c.first) << c.header;
        EXPECT_EQ(r.last, c.last) << c.header;
    }
    // An empty file cannot satisfy a range, and its last position stays 0 instead of wrapping
    // below zero.
    EXPECT_EQ(parseByteRange("bytes=0-1", 0, 0).kind, K::unsatisfiable);
    EXPECT_EQ(parseByteRange("", 0, 0).last, 0u);
}

TEST(ByteRangeHeader, E7Coordinates)
{
    // Divides by 10^7 and prints five decimals. 850511287 is 85.0511287 and rounds up to 85.05113,
    // and -5 rounds to zero but keeps its sign.
    EXPECT_EQ(formatE7Coordinate(134049600), "13.40496");
    EXPECT_EQ(formatE7Coordinate(-5), "-0.00000");
    EXPECT_EQ(formatE7Coordinate(-1800000000), "-180.00000");
    EXPECT_EQ(formatE7Coordinate(850511287), "85.05113");
}
