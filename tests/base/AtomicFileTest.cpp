#include "core/base/AtomicFile.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using arvane::core::atomicWriteFile;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    // Reads without readWholeFile, so a fault in that reader cannot hide one in the writer.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t mode(const fs::path& p) {
        // Zeroed first, so a failed stat gives mode 0 and not a random value.
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    kordo::testsupport::TempDir tmp_{"atomic"};
    // Initialised from tmp_ and therefore declared after it; members are set up in the order of
    // their declaration.
    const fs::path dir_ = tmp_.path();
};

std::atomic<int> refusals{0};
// Fails with EBUSY while the counter is above zero. Set to 3, the calls see 3, 2 and 1 and are
// refused; the fourth sees 0 and renames.
int refuseSomeRenames(const char* from, const char* to) {
    if (refusals.fetch_sub(1) > 0) {
        errno = EBUSY;
        return -1;
    }
    return ::rename(from, to);
}

TEST_F(AtomicFileTest, WritesExactBytesAndLeavesNoTemporary) {
    const auto target = dir_ / "users.json";
    // The explicit length keeps the bytes after the embedded zero, where a plain literal would
    // end.
    const std::string content("a\0b\n\xff", 5);
    atomicWriteFile(target, content);
    EXPECT_EQ(read(target), content);
    atomicWriteFile(target, "");
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, OwnerOnlyFlagDecidesTheFinalMode) {
    const auto target = dir_ / "secrets.json";
    atomicWriteFile(target, "x");
    // Opens the old file to everyone, so 0600 afterwards cannot be left over from it.
    fs::permissions(target, fs::perms::all);
    atomicWriteFile(target, "secret", true);
    EXPECT_EQ(mode(target), 0600u);
    // The umask belongs to the whole process, so it is put back right after the write. With 022 a
    // public file gets 0666 less 022, which is 0644.
    const mode_t old = ::umask(022);
    atomicWriteFile(target, "public");
    ::umask(old);
    EXPECT_EQ(mode(target), 0644u);
}

TEST_F(AtomicFileTest, MissingFolderFailsWithOpenErrorAndLeavesNothing) {
    const auto target = dir_ / "missing" / "f.json";
    try {
        atomicWriteFile(target, "x");
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot open temp file '" + target.string(), 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(AtomicFileTest, RenameIsRetriedThenGivesUpKeepingTheOldContent) {
    const auto target = dir_ / "state.json";
    atomicWriteFile(target, "old");

    {
        kordo::testsupport::LogCapture capture;
        refusals = 3;
        atomicWriteFile(target, "new", false, &refuseSomeRenames);
        EXPECT_EQ(read(target), "new");
        const auto warnings = capture.matching("[Utils] Atomic rename to '" + target.string() + "' blocked (");
        ASSERT_EQ(warnings.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(warnings[i].rfind("warning|", 0), 0u) << warnings[i];
            EXPECT_NE(warnings[i].find("); retrying (attempt " + std::to_string(i + 1) + "/10)"), std::string::npos)
                << warnings[i];
        }
    }

    kordo::testsupport::LogCapture capture;
    // Refuses all ten attempts. Only nine warnings follow, because the tenth failure throws and
    // announces no retry.
    refusals = 10;
    try {
        atomicWriteFile(target, "newer", false, &refuseSomeRenames);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("' failed after 10 attempts: "), std::string::npos) << text;
    }
    EXPECT_EQ(capture.matching("blocked (").size(), 9u);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), 1u);
}

mode_t modeAtRename = 0;
// At this point `from` is still the temporary file, so its mode is seen before the content appears
// under the final name.
int recordModeThenRename(const char* from, const char* to) {
    struct stat st {};
    ::stat(from, &st);
    modeAtRename = st.st_mode & 0777;
    return ::rename(from, to);
}

TEST_F(AtomicFileTest, OwnerOnlyHoldsUnderAPermissiveUmask) {
    const auto target = dir_ / "secrets.json";
    // A umask of 0 takes no bits away, so 0600 has to come from the writer itself.
    const mode_t old = ::umask(0);
    atomicWriteFile(target, "secret", true, &recordModeThenRename);
    ::umask(old);
    EXPECT_EQ(modeAtRename, 0600u) << "the content sat in a readable temporary file";
    EXPECT_EQ(mode(target), 0600u);
}

TEST_F(AtomicFileTest, RefusesToFollowALinkPlantedAtTheTemporaryName) {
    // The temporary name is unique per write, so a link planted beside the
    // target can never be written through.
    const auto target = dir_ / "t.json";
    const auto victim = dir_ / "victim";
    atomicWriteFile(victim, "keep");
    fs::create_symlink(victim, dir_ / "t.json.tmp");
    atomicWriteFile(target, "data");
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(target), "data");
}

}  // namespace

namespace {

// The reader every project and gateway file goes through: what is on disk,
// byte for byte, or nothing when it is not a file that can be read.
TEST_F(AtomicFileTest, ReadWholeFileGivesTheBytesOrNothing) {
    // Three MiB and 17 bytes, so the size is no round number of blocks. The pattern repeats only
    // every 251 bytes, so a block lost or put in the wrong place would show.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    const struct {
        const char* name;
        std::string content;
    } files[] = {{"empty.json", ""}, {"binary.json", std::string("a\0b\n\xff", 5)}, {"large.json", large}};
    for (const auto& f : files) {
        atomicWriteFile(dir_ / f.name, f.content);
        const auto read = arvane::core::readWholeFile(dir_ / f.name);
        ASSERT_TRUE(read.has_value()) << f.name;
        EXPECT_EQ(*read, f.content) << f.name;
    }
    EXPECT_FALSE(arvane::core::readWholeFile(dir_ / "missing.json").has_value());
    // A folder exists but is no readable file, so it gives nothing, like a missing one.
    EXPECT_FALSE(arvane::core::readWholeFile(dir_).has_value());

    // A pipe has no size to read up to: it is read to its end all the same.
    const auto fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe blocks until the other end is opened too, so writer and reader need separate
    // threads.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << large;
    });
    const auto piped = arvane::core::readWholeFile(fifo);
    // Joined before the assertion, which may leave the test: destroying a thread that is still
    // joinable ends the program.
    writer.join();
    ASSERT_TRUE(piped.has_value());
    EXPECT_EQ(*piped, large);
}

}  // namespace
