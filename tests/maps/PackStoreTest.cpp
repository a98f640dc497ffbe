// Pack uploads stored complete-or-nothing, the listing and deletion, on real files.

#include "maps/PackStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace arvane::maps;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that packs can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Gives each test its own folder with a spool for uploads, and removes it afterwards.
class PackStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus test name keep test programs running at the same time out of each
        // other's folders.
        dir_ = fs::temp_directory_path() /
               ("kordo-packstore-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by a run that was cut short is emptied first.
        // Only the spool is created here: maps() stays missing, which two of the tests start from.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "spool");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The bytes of an MBTiles pack whose metadata names it `title`.
    std::string mbtiles(const std::string& title) const
    {
        const auto file = dir_ / "spool" / "build.sqlite";
        // Without this a second call in the same test would find the tables already there and
        // CREATE TABLE would fail.
        fs::remove(file);
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // The tiles table stays empty, so a pack counts as valid here without a single tile. The
        // title goes into the SQL unescaped and must not contain a single quote.
        const std::string sql =
            "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
            "CREATE TABLE metadata (name TEXT, value TEXT);"
            "INSERT INTO metadata VALUES ('name', '" + title + "'), ('format', 'png');";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return readAll(file);
    }

    fs::path maps() const { return dir_ / "data" / "maps"; }

    fs::path dir_;
};

TEST_F(PackStoreTest, AValidUploadReplacesThePackAndLeavesNoPartFile)
{
    // From memory, into a folder that does not exist yet.
    auto stored = storeMapPack(maps(), "Streets.MBTILES", {}, mbtiles("first"));
    ASSERT_EQ(stored.outcome, StoredPack::Outcome::stored) << stored.info.problem;
    EXPECT_EQ(stored.info.metadata.at("name"), "first");
    // The upper-case extension is still recognised, while the listing below keeps the name as it
    // was uploaded.
    EXPECT_EQ(stored.info.kind, "mbtiles");

    // From a spooled body: moved into place, and the spool file is gone.
    const auto spooled = dir_ / "spool" / "body-1";
    writeAll(spooled, mbtiles("second"));
    stored = storeMapPack(maps(), "Streets.MBTILES", spooled, {});
    ASSERT_EQ(stored.outcome, StoredPack::Outcome::stored);
    EXPECT_EQ(stored.info.metadata.at("name"), "second");
    EXPECT_FALSE(fs::exists(spooled));
    EXPECT_FALSE(fs::exists(maps() / "Streets.MBTILES.part"));

    const auto listed = listMapPacks(maps());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Streets.MBTILES");
    EXPECT_TRUE(listed[0].valid);
}

TEST_F(PackStoreTest, AnInvalidUploadLeavesTheOldPackUntouched)
{
    ASSERT_EQ(storeMapPack(maps(), "x.mbtiles", {}, mbtiles("kept")).outcome, StoredPack::Outcome::stored);
    const auto before = readAll(maps() / "x.mbtiles");

    // The first case reuses the stored pack's name, so it could damage that pack; the second has a
    // free name, so nothing may appear under it. Its 8 + 91 + 1 + 27 = 127 bytes are the full
    // length of a PMTiles version 3 header, so it is not refused for being cut short.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x.mbtiles", std::string("this is only text, not a database at all; ") + std::string(200, 'z')},
        {"x.pmtiles", "PMTiles\x03" + std::string(91, '\0') + "\x02" + std::string(27, '\0')},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto stored = storeMapPack(maps(), name, {}, bytes);
        EXPECT_EQ(stored.outcome, StoredPack::Outcome::invalid);
        EXPECT_FALSE(stored.info.problem.empty());
        EXPECT_FALSE(fs::exists(maps() / (name + ".part")));
    }
    EXPECT_EQ(readAll(maps() / "x.mbtiles"), before);
    EXPECT_FALSE(fs::exists(maps() / "x.pmtiles"));
}

TEST_F(PackStoreTest, ListingShowsOnlyPackFilesAndDeletionRemovesOne)
{
    EXPECT_TRUE(listMapPacks(maps()).empty());  // no folder yet
    // A folder with a pack's extension must not be listed. This call also creates maps() itself,
    // which the writes below need.
    fs::create_directories(maps() / "y.pmtiles");
    writeAll(maps() / "notes.txt", "hello");
    writeAll(maps() / "z.mbtiles", "broken");
    writeAll(maps() / "z.mbtiles.part", "left over");
    const auto listed = listMapPacks(maps());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "z.mbtiles");
    EXPECT_FALSE(listed[0].valid);

    // A broken pack can be deleted like a good one; the second call finds nothing and returns
    // false.
    EXPECT_TRUE(deleteMapPack(maps(), "z.mbtiles"));
    EXPECT_FALSE(deleteMapPack(maps(), "z.mbtiles"));
    EXPECT_TRUE(listMapPacks(maps()).empty());
}

} // namespace
