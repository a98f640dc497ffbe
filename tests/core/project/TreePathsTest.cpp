/*
 * Exercises the code that touches the disk: path checks that keep a relative path below its root
 * even through symbolic links, and the reading and writing of files. Each test that needs files
 * builds its own tree in a TempDir, so tests share nothing and can run in any order.
 * ResolveUnderRoot and PathIsWithin cover the checks alone, then StagingArea is tested on single
 * files and readFiles on whole folders. The link and pipe cases need a POSIX system.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"
#include "support/TempDir.h"
#include "support/TextFiles.h"

namespace arvane::core {
namespace {

namespace fs = std::filesystem;
using kordo::testsupport::TempDir;
using kordo::testsupport::writeText;
using T = ProjectFileTree;

// A plain string prefix is not enough: "/data/proj" begins "/data/projects" as text but names a
// different folder.
TEST(TreePaths, IsPathPrefixComparesWholeComponents) {
    EXPECT_TRUE(isPathPrefix("/data/projects", "/data/projects/Main/x.json"));
    EXPECT_TRUE(isPathPrefix("/data/projects", "/data/projects"));
    EXPECT_TRUE(isPathPrefix("/data/projects/", "/data/projects/Main"));
    EXPECT_FALSE(isPathPrefix("/data/proj", "/data/projects"));
}

TEST(TreePaths, ResolveUnderRootRefusesEveryWayOut) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "inside");
    fs::create_directories(dir.path() / "outside");
    // Three links with different targets: "leak" points outside the root, "alias" to a folder
    // inside it, and "self" back to the root. Only "alias" may be followed.
    fs::create_directory_symlink(dir.path() / "outside", root / "leak");
    fs::create_directory_symlink(root / "inside", root / "alias");
    fs::create_directory_symlink(root, root / "self");

    struct Case {
        std::string relative;
        std::string error;  // empty: accepted
        fs::path expected = {};
    };
    // Accepted results keep the spelling of the link, so "alias/x.json" is not rewritten to
    // "inside/x.json", while "." components are dropped. The target need not exist yet, as
    // "new/deeper/file.json" shows. Any ".." is refused, even in "a/../b", which would stay
    // inside. The root itself does not count as being below the root, so "." and "self" fail too.
    const std::vector<Case> cases = {
        {"a/./b.json", "", root / "a/b.json"},
        {"./a", "", root / "a"},
        {"alias/x.json", "", root / "alias/x.json"},
        {"new/deeper/file.json", "", root / "new/deeper/file.json"},
        {"", "empty relative path"},
        {"/etc/passwd", "path '/etc/passwd' is not relative"},
        {"a/../b", "path 'a/../b' climbs out with '..'"},
        {".", "path '.' escapes its root"},
        {"./", "path './' escapes its root"},
        {"leak/x.json", "path 'leak/x.json' resolves outside its root through a link"},
        {"leak", "path 'leak' resolves outside its root through a link"},
        {"self", "path 'self' resolves outside its root through a link"},
    };
    // A trailing slash on the root must not change any outcome, so the whole table runs with both
    // spellings.
    for (const fs::path& r : {root, fs::path(root.string() + "/")}) {
        for (const auto& c : cases) {
            auto got = T::resolveUnderRoot(r, c.relative);
            if (c.error.empty()) {
                ASSERT_TRUE(got.ok()) << c.relative << ": " << got.error();
                EXPECT_EQ(got.value(), c.expected);
            } else {
                ASSERT_FALSE(got.ok()) << c.relative;
                EXPECT_EQ(got.error(), c.error);
            }
        }
    }
    EXPECT_EQ(T::resolveUnderRoot("", "a").error(), "empty root");
}

TEST(TreePaths, PathIsWithinFollowsLinks) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    writeText(dir.path() / "secret.txt", "x");
    fs::create_symlink(dir.path() / "secret.txt", root / "link.txt");
    // Within means strictly below, so a folder is not within itself.
    EXPECT_FALSE(pathIsWithin(root, root));
    EXPECT_TRUE(pathIsWithin(root, root / "sub"));
    EXPECT_TRUE(pathIsWithin(root, root / "sub/not-yet.txt"));
    // The link lies in the root, but its target does not, and the target decides.
    EXPECT_FALSE(pathIsWithin(root, root / "link.txt"));
    EXPECT_FALSE(pathIsWithin(root, root / "../secret.txt"));
}

TEST(TreeFiles, WriteAndReadKeepEveryByte) {
    TempDir dir;
    const fs::path file = dir.path() / "f.bin";
    // The length is given because the string holds a NUL byte, at which the plain constructor
    // would stop and lose the last two bytes.
    const std::string bytes("a\r\nb\0c\n", 7);
    // writeFile returns an optional error text, so an empty optional, which tests as false, means
    // success.
    ASSERT_FALSE(StagingArea::writeFile(file, bytes));
    EXPECT_EQ(StagingArea::readFile(file).value(), bytes);
    // Writing an empty string over the seven bytes must leave an empty file, with nothing of the
    // old content behind.
    ASSERT_FALSE(StagingArea::writeFile(file, ""));
    EXPECT_EQ(StagingArea::readFile(file).value(), "");
    EXPECT_EQ(StagingArea::readFile(dir.path() / "it's").error(), "cannot open '" + (dir.path() / "it's").string() + "'");
    // Missing parent folders are reported as an error, not created.
    EXPECT_EQ(StagingArea::writeFile(dir.path() / "missing/f", "x").value(),
              "cannot open '" + (dir.path() / "missing/f").string() + "' for writing");

    // Reads refuse links, so a planted link cannot pull in a file from elsewhere.
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_EQ(StagingArea::readFile(dir.path() / "link").error(),
              "'" + (dir.path() / "link").string() + "' is a symbolic link");
}

TEST(TreeFiles, ReadFilesMapsRegularFilesAndRefusesTheRest) {
    TempDir dir;
    const fs::path root = dir.path();
    writeText(root / "projects/$order.json", "[]");
    writeText(root / "projects/Main/screens/A/b.json", "{}");
    fs::create_directories(root / "projects/Empty/deeper");

    auto files = T::readFiles(root, "projects");
    ASSERT_TRUE(files.ok()) << files.error();
    // Keys are relative to the folder being read, not to the root, and folders without files leave
    // no entry.
    EXPECT_EQ(files.value(), (TreeFileMap{{"$order.json", "[]"}, {"Main/screens/A/b.json", "{}"}}));

    fs::create_directories(root / "empty/only/folders");
    // A folder tree without files is a valid, empty result, whereas a missing folder is an error.
    EXPECT_TRUE(T::readFiles(root, "empty").value().empty());
    EXPECT_EQ(T::readFiles(root, "nothing").error(), "no directory 'nothing'");
    writeText(root / "plain", "x");
    EXPECT_EQ(T::readFiles(root, "plain").error(), "'plain' is not a directory");
    fs::create_directory_symlink(root / "projects", root / "alias");
    // The target is a real directory, yet a link is refused as the starting folder too.
    EXPECT_EQ(T::readFiles(root, "alias").error(), "'alias' is not a directory");
    EXPECT_EQ(T::readFiles(root, "../x").error(), "path '../x' climbs out with '..'");

    fs::create_symlink(root / "plain", root / "projects/Main/screens/link.json");
    // One link anywhere in the tree fails the whole read, even though its target is a regular file
    // inside the root. It is removed afterwards so that the pipe alone can cause the next error.
    EXPECT_EQ(T::readFiles(root, "projects").error(), "'Main/screens/link.json' is a symbolic link");
    fs::remove(root / "projects/Main/screens/link.json");

    // Opening a pipe for reading normally blocks until something writes to it, so the file type
    // has to be checked before the open or this test would hang.
    ASSERT_EQ(::mkfifo((root / "projects/pipe").c_str(), 0600), 0);
    EXPECT_EQ(T::readFiles(root, "projects").error(), "'pipe' is not a regular file");
}

}  // namespace
}  // namespace arvane::core
