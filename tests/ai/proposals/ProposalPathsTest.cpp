/*
 * Checks the rules that decide whether a path may be proposed, first on the text alone and then
 * against a real directory tree. The text tests need no disk: they pin the order in which the
 * rules refuse a path and how the splitting helpers treat edge cases. The fixture then builds a
 * small gateway tree in the temp directory, with a normal project, a folder without a project file
 * and two symbolic links, and asks whether a new file may be created there. Its last test checks
 * the lookup of existing files, which must not pass through links inside the root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai/proposals/ProposalPaths.h"

namespace arvane::ai::proposals {
namespace {

namespace fs = std::filesystem;

TEST(ProposedPath, RulesInOrder) {
    const std::string range = "The path must be 1-512 characters.";
    const std::string under = "Only files under projects/ can be proposed.";
    const std::string separators = "The path must use '/' separators and no drive letters.";
    const std::string segment = "The path has an empty, '.' or '..' segment.";
    struct Case {
        std::string path;
        std::optional<std::string> refusal;
    };
    // Each path expects the message of the first rule it breaks, so the order of the rules
    // matters: the empty path is reported as a length error, not as being outside projects/.
    // "projects/" is 9 bytes, so 504 more make 513 and are refused, while 503 make exactly 512 and
    // pass. The NUL case gives its length of 12 because a plain literal would stop at the NUL.
    // Segments are compared whole, so "..a" and "a.." are allowed.
    const Case cases[] = {
        {"", range},
        {"projects/" + std::string(504, 'a'), range},
        {"projects/" + std::string(503, 'a'), std::nullopt},
        {"projects", under},
        {"Projects/a/b", under},
        {"projects/a\\b", separators},
        {"projects/c:/x", separators},
        {std::string("projects/a\0b", 12), separators},
        {"projects/", segment},
        {"projects/a/", segment},
        {"projects/a//b", segment},
        {"projects/a/./b", segment},
        {"projects/a/../b", segment},
        {"projects/..a/a..", std::nullopt},
        {"projects/a/b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(checkProposedPath(c.path), c.refusal) << c.path;
}

TEST(ProposedPath, SmallHelpers) {
    // Empty segments are kept, which is what lets the path check notice a double or trailing
    // slash. An empty string gives one empty segment, not an empty list.
    EXPECT_EQ(splitPath("a//b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(splitPath("a/"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(splitPath(""), (std::vector<std::string>{""}));
    EXPECT_EQ(projectFileOf("projects"), "");
    // The project is taken from the second segment whatever the first one is, so callers must
    // check the projects/ prefix themselves.
    EXPECT_EQ(projectFileOf("x/p/y"), "projects/p/project.json");
    // A bare file name yields "." rather than an empty path.
    EXPECT_EQ(parentDirectory("main.json"), fs::path("."));
    EXPECT_EQ(parentDirectory("projects/p/project.json"), fs::path("projects/p"));
    EXPECT_EQ(parentDirectory("/project.json"), fs::path("/"));
}

class NewFilePath : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's tree; the
        // removal that follows clears what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("kordo-newfile-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "projects/p/screens");
        std::ofstream(root / "projects/p/project.json") << "{}";
        std::ofstream(root / "projects/p/screens/main.json") << "{}";
        // "bare" has a directory but no project.json. "linked" does reach a project.json, but only
        // through a symbolic link. Both must count as no project.
        fs::create_directories(root / "projects/bare");
        fs::create_directories(root / "elsewhere/q");
        std::ofstream(root / "elsewhere/q/project.json") << "{}";
        fs::create_directory_symlink(root / "elsewhere/q", root / "projects/linked");
        // The target is never created, so a check that follows the link would see no file here.
        fs::create_symlink(root / "nowhere.json", root / "projects/p/screens/dangling.json");
    }
    void TearDown() override { fs::remove_all(root); }
    // Joins code and message into one string to compare; nullopt means the path was accepted.
    std::optional<std::string> codeOf(const std::string& path) {
        auto r = checkNewFilePath(path, root);
        if (!r) return std::nullopt;
        return r->code + ": " + r->message;
    }
    fs::path root;
};

TEST_F(NewFilePath, RefusesWhatTheDesignerWouldNotCreate) {
    EXPECT_EQ(codeOf("projects/p/screens/new.json"), std::nullopt);
    // Neither "sub" nor the projectScripts and namedQueries directories exist in the tree, so the
    // folder need not be there beforehand.
    EXPECT_EQ(codeOf("projects/p/screens/sub/new.json"), std::nullopt);
    EXPECT_EQ(codeOf("projects/p/projectScripts/tool.py"), std::nullopt);
    EXPECT_EQ(codeOf("projects/p/namedQueries/q.json"), std::nullopt);
    EXPECT_EQ(codeOf("projects/p/screens")->rfind("BAD_ARGUMENT: A new file's path looks like", 0), 0U);
    const std::string folders =
        "BAD_ARGUMENT: New files can only be created in a project's screens/, projectScripts/ or namedQueries/ "
        "directory.";
    EXPECT_EQ(codeOf("projects/p/scripts/x.py"), folders);
    EXPECT_EQ(codeOf("projects/p/Screens/x.json"), folders);
    EXPECT_EQ(codeOf("projects/p/screens/x.py"), "BAD_ARGUMENT: A new file in screens/ must end in .json.");
    EXPECT_EQ(codeOf("projects/p/screens/.x.json")->rfind("BAD_ARGUMENT: '.x.json' is not a valid resource file name: ",
                                                           0),
              0U);
    // The name is judged after percent decoding: %2E is a dot, so this is a hidden file that the
    // plain text does not show.
    EXPECT_EQ(codeOf("projects/p/screens/%2Ex.json"), "BAD_ARGUMENT: A new file's name must not start with '.'.");
    // With ".json" the name is 200 characters and passes; the next one is 202 and is refused.
    EXPECT_EQ(codeOf("projects/p/screens/" + std::string(195, 'a') + ".json"), std::nullopt);
    EXPECT_EQ(codeOf("projects/p/screens/" + std::string(197, 'a') + ".json")->rfind("BAD_ARGUMENT: ", 0), 0U);
    EXPECT_EQ(codeOf("projects/bare/screens/x.json"), "NOT_FOUND: There is no project 'bare' on this gateway.");
    EXPECT_EQ(codeOf("projects/linked/screens/x.json"), "NOT_FOUND: There is no project 'linked' on this gateway.");
    EXPECT_NE(codeOf("projects/p/screens/main.json")->find("ALREADY_EXISTS: 'projects/p/screens/main.json' already "
                                                            "exists."),
              std::string::npos);
    // The link itself occupies the name even though its target is missing, so it counts as
    // existing.
    EXPECT_EQ(codeOf("projects/p/screens/dangling.json")->rfind("ALREADY_EXISTS", 0), 0U);
    // main.json is there already. On a file system that ignores case the two names would be the
    // same file.
    EXPECT_EQ(codeOf("projects/p/screens/Main.json"),
              "ALREADY_EXISTS: A file whose name differs from 'Main.json' only by letter case already exists.");
}

TEST_F(NewFilePath, RegularFileUnderRootFollowsNoLinkInside) {
    EXPECT_TRUE(regularFileUnderRoot(root, "projects/p/screens/main.json"));
    // The path ends in a real regular file, but a directory on the way is a link, and that alone
    // is enough to refuse it.
    EXPECT_FALSE(regularFileUnderRoot(root, "projects/linked/project.json"));
    EXPECT_FALSE(regularFileUnderRoot(root, "projects/p/screens/dangling.json"));
    EXPECT_FALSE(regularFileUnderRoot(root, "projects/p/screens"));
}

}  // namespace
}  // namespace arvane::ai::proposals
