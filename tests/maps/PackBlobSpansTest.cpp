#include "maps/PackBlobSpans.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace arvane::maps;
namespace fs = std::filesystem;

namespace {

class PackBlobSpansTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kordo-blob-spans-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = (dir_ / "pack.mbtiles").string();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA page_size = 512;"
                               "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
                               " tile_data BLOB);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (3, ?, 0, ?)", -1, &insert, nullptr), SQLITE_OK);
        std::mt19937 random(11);
        for (const std::size_t size : {10, 600, 3000, 9000}) {
            std::string bytes(size, '\0');
            for (auto& c : bytes) c = static_cast<char>(random());
            sqlite3_bind_int64(insert, 1, static_cast<std::int64_t>(blobs_.size()));
            sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_reset(insert);
            blobs_.push_back(bytes);
        }
        sqlite3_finalize(insert);
        sqlite3_stmt* root = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'tiles'", -1, &root, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(root), SQLITE_ROW);
        root_ = static_cast<std::uint32_t>(sqlite3_column_int64(root, 0));
        sqlite3_finalize(root);
        sqlite3_close(db);
        std::ifstream in(file_, std::ios::binary);
        image_.assign(std::istreambuf_iterator<char>(in), {});
    }
    void TearDown() override { fs::remove_all(dir_); }

    // In place: a file of the same size keeps its blocks.
    void write(const std::string& bytes) const {
        if (bytes.size() != fs::file_size(file_)) fs::resize_file(file_, bytes.size());
        std::fstream(file_, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    }

    // Locates every blob (row i + 1) in the file as it is now; each one found
    // must read back exactly. Returns how many were found.
    int locateAll() const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        int found = 0;
        if (const auto pages = readPackPages(fd, fs::file_size(file_))) {
            for (std::size_t i = 0; i < blobs_.size(); ++i) {
                const auto spans = locateBlob(fd, *pages, root_, static_cast<std::int64_t>(i + 1), 3, blobs_[i]);
                if (!spans) continue;
                ++found;
                std::string read(blobs_[i].size(), '\0');
                EXPECT_TRUE(readSpans(fd, *pages, *spans, read)) << i;
                EXPECT_TRUE(read == blobs_[i]) << i;
            }
        }
        ::close(fd);
        return found;
    }

    fs::path dir_;
    std::string file_;
    std::string image_;
    std::uint32_t root_ = 0;
    std::vector<std::string> blobs_;
};

}  // namespace

// Every blob of an intact pack, from one held in its cell to one over
// eighteen overflow pages, is found and reads back; a blob other than the
// one asked for, or a row that is not there, is not.
TEST_F(PackBlobSpansTest, IntactPackBlobsAreFoundAndReadBack) {
    EXPECT_EQ(locateAll(), 4);
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    const auto pages = readPackPages(fd, image_.size());
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->pageSize, 512u);
    EXPECT_FALSE(locateBlob(fd, *pages, root_, 2, 3, blobs_[3]));
    EXPECT_FALSE(locateBlob(fd, *pages, root_, 9, 3, blobs_[3]));
    auto changed = blobs_[3];
    changed[8000] ^= 1;
    EXPECT_FALSE(locateBlob(fd, *pages, root_, 4, 3, changed));
    // The file cut short under spans found before: the read says so.
    const auto spans = locateBlob(fd, *pages, root_, 4, 3, blobs_[3]);
    ASSERT_TRUE(spans);
    ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(image_.size() / 2)), 0);
    std::string read(blobs_[3].size(), '\0');
    EXPECT_FALSE(readSpans(fd, *pages, *spans, read));
    ::close(fd);
}

// A pack is an uploaded file: with bytes of its pages bent at random the
// walk never reads outside its buffers or loops, and whatever it still finds
// reads back as the blob asked for.
TEST_F(PackBlobSpansTest, BentPagesAreRefusedOrStillHoldTheBlob) {
    std::mt19937 random(5);
    for (int round = 0; round < 2000; ++round) {
        std::string bent = image_;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            // Past the first page's header most of the time, where the b-tree and its links lie.
            const std::size_t at = random() % 8 == 0 ? random() % 100 : 100 + random() % (bent.size() - 100);
            bent[at] = random() % 2 == 0 ? static_cast<char>(random()) : static_cast<char>(0xff);
        }
        write(bent);
        locateAll();
    }
    write(image_.substr(0, 100));
    EXPECT_EQ(locateAll(), 0);
    write("not an SQLite file at all, just text");
    EXPECT_EQ(locateAll(), 0);
}
