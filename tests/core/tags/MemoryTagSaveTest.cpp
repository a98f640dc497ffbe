// What a writer learns about the saved copy of a memory tag: stored, saved,
// not saved (a real full disk) or no such tag.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/MemoryTagStore.h"

// POSIX leaves the declaration of this variable to the program. The parent test copies it to build
// the child's environment.
extern char** environ;

using namespace arvane::core;
using tagtest::good;

namespace {

// Serves two purposes: its presence marks the process as the child, and its value is the folder to
// fill.
constexpr const char* kFullDiskDirVar = "KORDO_TAGS_FULL_DISK_DIR";
// Returned by the shell script when the mount fails. It differs from the 1 that GoogleTest returns
// for failed tests, so the parent can skip instead of fail.
constexpr int kCannotMount = 77;

// Registers one persistent and one plain tag, then loads. The order matters because loading
// applies rows to tags that are already registered.
std::unique_ptr<TagManager> openRuntime(const tagtest::TempDir& dir) {
    auto tm = tagtest::makeManager(dir);
    tm->registerTagInProvider("DEFAULT", "Mem/text", good(std::string("initial")), true, "");
    tm->registerTagInProvider("DEFAULT", "Mem/flow", good(0.0), false, "");
    tm->loadPersistedValues();
    return tm;
}

TEST(MemoryTagSave, EachWriteSaysWhatBecameOfTheValue) {
    tagtest::TempDir dir;
    auto tm = openRuntime(dir);
    struct Case {
        const char* path;
        TagValue value;
        TagWriteResult expected;
    };
    // The third case spells the provider in lower case and must reach the same tag, so the row
    // ends as "again". An unknown tag is answered with a result, while an unknown provider throws.
    const Case cases[] = {
        {"[DEFAULT]Mem/text", std::string("kept"), TagWriteResult::Saved},
        {"[DEFAULT]Mem/flow", 2.5, TagWriteResult::Stored},
        {"[default]Mem/text", std::string("again"), TagWriteResult::Saved},
        {"[DEFAULT]Mem/missing", 1.0, TagWriteResult::NoSuchTag},
    };
    for (const auto& c : cases) EXPECT_EQ(tm->writeTag(c.path, good(c.value)), c.expected) << c.path;
    EXPECT_THROW(tm->writeTag("[NOPE]x", good(1.0)), std::invalid_argument);
    EXPECT_EQ(tm->defaultProvider().persistenceStore().loadOne("Mem/text")->value, TagValue{std::string("again")});
    EXPECT_FALSE(tm->defaultProvider().persistenceStore().loadOne("Mem/flow"));
}

// Checks that Saved is answered after the commit and not when the write is merely queued.
TEST(MemoryTagSave, ConcurrentWritersAreEachAnsweredAfterTheirRowIsCommitted) {
    tagtest::TempDir dir;
    auto tm = tagtest::makeManager(dir);
    constexpr int kWriters = 16;
    constexpr int kWrites = 200;
    for (int k = 0; k < kWriters; ++k) {
        tm->registerTagInProvider("DEFAULT", "Mem/" + std::to_string(k), good(std::int32_t{0}), true, "");
    }
    // A second connection, as a restart would open it, sees every value that
    // was answered Saved the moment the answer arrives.
    PersistenceStore reader(dir.file("arvane_memory_DEFAULT.db"));
    std::atomic<int> notSaved{0};
    std::atomic<int> notVisible{0};
    std::vector<std::thread> threads;
    // Each thread writes its own tag, so the expected value is exact while all of them compete for
    // the same store.
    for (int k = 0; k < kWriters; ++k) {
        threads.emplace_back([&, k] {
            const std::string path = "[DEFAULT]Mem/" + std::to_string(k);
            for (std::int32_t i = 1; i <= kWrites; ++i) {
                if (tm->writeTag(path, good(i)) != TagWriteResult::Saved) ++notSaved;
                // Looks at 50, 100, 150 and 200, which samples the guarantee without a read after
                // each write.
                if (i % 50 == 0) {
                    const auto row = reader.loadOne("Mem/" + std::to_string(k));
                    if (!row || std::get<std::int32_t>(row->value) < i) ++notVisible;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(notSaved.load(), 0);
    EXPECT_EQ(notVisible.load(), 0);
    for (int k = 0; k < kWriters; ++k) {
        EXPECT_EQ(reader.loadOne("Mem/" + std::to_string(k))->value, TagValue{std::int32_t{kWrites}}) << k;
    }
}

// Runs only as the child of the test below, inside its own mount namespace
// with a 1 MiB tmpfs mounted on the folder.
TEST(MemoryTagSave, ChildOnAFullDisk) {
    const char* folder = std::getenv(kFullDiskDirVar);
    if (folder == nullptr) GTEST_SKIP() << "runs only as the full-disk test's child process";
    const std::string db = std::string(folder) + "/arvane_memory_DEFAULT.db";
    // Opens the runtime on a fixed file in the small file system. Calling it a second time plays
    // the part of a restart.
    const auto open = [&] {
        auto bus = std::make_unique<EventBus>();
        auto provider = std::make_unique<InternalProvider>("DEFAULT", db);
        auto tm = std::make_unique<TagManager>(std::move(provider), std::move(bus));
        tm->registerTagInProvider("DEFAULT", "Mem/text", good(std::string("initial")), true, "");
        tm->loadPersistedValues();
        return tm;
    };
    auto tm = open();
    // This row has to be committed while there is still space, because it is what the restart
    // below must find.
    ASSERT_EQ(tm->writeTag("[DEFAULT]Mem/text", good(std::string("before"))), TagWriteResult::Saved);

    const std::string filler = std::string(folder) + "/filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // A short write still counts as progress, so the loop goes on until no byte fits.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // Saved before the close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }

    tagtest::LogCapture log;
    const std::string large(300'000, 'x');  // more than the journal can take without growing
    // The live value changes even though the save fails: readers see the large text while the row
    // still holds "before".
    EXPECT_EQ(tm->writeTag("[DEFAULT]Mem/text", good(large)), TagWriteResult::NotSaved);
    EXPECT_EQ(tm->readTag("[DEFAULT]Mem/text")->value, TagValue{large});  // still live
    EXPECT_EQ(log.count(spdlog::level::err, "[PersistenceStore] Failed to persist tag Mem/text: database or disk is full"),
              1u);

    // A restart brings back the last value that was saved.
    tm.reset();
    // The old manager is destroyed first, so the file is reopened from what reached the disk and
    // not from memory.
    tm = open();
    EXPECT_EQ(tm->readTag("[DEFAULT]Mem/text")->value, TagValue{std::string("before")});

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    // The same text fits once the filler is gone, so the earlier refusal came from the missing
    // space alone.
    EXPECT_EQ(tm->writeTag("[DEFAULT]Mem/text", good(large)), TagWriteResult::Saved);
}

TEST(MemoryTagSave, AFullDiskIsReportedAsNotSaved) {
    if (std::getenv(kFullDiskDirVar) != nullptr) GTEST_SKIP();
    // Tries the command for real, because having the program does not mean that this user may
    // create a mount namespace.
    if (::access("/usr/bin/unshare", X_OK) != 0 || std::system("/usr/bin/unshare --mount /bin/true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    tagtest::TempDir dir;
    const std::string folder = dir.path().string();
    char self[4096] = {};
    // readlink adds no terminator. The zeroed buffer and the byte held back keep the path a valid
    // string.
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.push_back(std::string(kFullDiskDirVar) + "=" + folder);
    // Pointers are taken after envStore has stopped growing. A later push_back could move the
    // strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The folder and the program arrive as $0 and $1, so their paths need no quoting inside the
    // script. The exec makes the test's exit status that of the child.
    const std::string script = "mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$0\" || exit " +
                               std::to_string(kCannotMount) +
                               "; exec \"$1\" --gtest_filter=MemoryTagSave.ChildOnAFullDisk";
    // Private propagation keeps the small file system out of the parent's view, and it vanishes
    // with the child's namespace.
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                     "-c",               script,    folder,          self};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so that case must fail before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) {
        GTEST_SKIP() << "no private tmpfs can be mounted here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
