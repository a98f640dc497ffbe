#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ai/proposals/UnifiedDiff.h"

namespace arvane::ai::proposals {
namespace {

namespace fs = std::filesystem;

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(UnifiedDiff, SmallCases) {
    struct Case {
        std::string oldText, newText, diff;
    } cases[] = {
        {"same\n", "same\n", ""},
        {"", "a\nb\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        // Counts of 1 are written too.
        {"x\n", "y\n", "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-x\n+y\n"},
        {"a\n", "b\na\n", "--- a/f\n+++ b/f\n@@ -1,1 +1,2 @@\n+b\n a\n"},
        {"a\r\n", "a\n", "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\r\n+a\n"},
        {"a\n", "", "--- a/f\n+++ b/f\n@@ -1,1 +0,0 @@\n-a\n"},
        // A last line without a newline is a line like the others: no marker,
        // and a change of the final newline alone has no hunk.
        {"a\nb", "a\nb\n", "--- a/f\n+++ b/f\n"},
        {"a\nb\n", "a\nb", "--- a/f\n+++ b/f\n"},
        {"a\nb", "a\nc", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
        {"{\n  \"a\": 1\n}", "{\n  \"a\": 2\n}\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n {\n-  \"a\": 1\n+  \"a\": 2\n }\n"},
        {"\n", "", "--- a/f\n+++ b/f\n@@ -1,1 +0,0 @@\n-\n"},
    };
    for (const auto& c : cases) {
        const std::string diff = unifiedDiff(c.oldText, c.newText, "f");
        EXPECT_EQ(diff, c.diff) << c.oldText << " -> " << c.newText;
        EXPECT_EQ(diff.find("No newline"), std::string::npos);
    }
    EXPECT_EQ(unifiedDiff("", "a\nb\n", "screens/x.json"),
              "--- a/screens/x.json\n+++ b/screens/x.json\n@@ -0,0 +1,2 @@\n+a\n+b\n");
}

TEST(UnifiedDiff, HunksStartWithAtMostThreeLinesOfContext) {
    std::string changedTwo = lines(1, 20);
    changedTwo.replace(changedTwo.find("line 2\n"), 7, "LINE 2\n");
    EXPECT_NE(unifiedDiff(lines(1, 20), changedTwo, "f").find("@@ -1,5 +1,5 @@\n line 1\n-line 2\n+LINE 2\n"),
              std::string::npos);
    std::string changedTen = lines(1, 20);
    changedTen.replace(changedTen.find("line 10\n"), 8, "LINE 10\n");
    EXPECT_NE(unifiedDiff(lines(1, 20), changedTen, "f").find("@@ -7,7 +7,7 @@\n line 7\n"), std::string::npos);
}

TEST(UnifiedDiff, ChangesSixLinesApartShareAHunkSevenDoNot) {
    const std::string base = lines(1, 20);
    std::string six = base;
    six.replace(six.find("line 3\n"), 7, "LINE 3\n");
    six.replace(six.find("line 10\n"), 8, "LINE 10\n");
    const std::string sixDiff = unifiedDiff(base, six, "f");
    int hunks = 0;
    for (std::size_t at = 0; (at = sixDiff.find("\n@@ ", at)) != std::string::npos; ++at) ++hunks;
    EXPECT_EQ(hunks, 1);

    std::string seven = base;
    seven.replace(seven.find("line 3\n"), 7, "LINE 3\n");
    seven.replace(seven.find("line 11\n"), 8, "LINE 11\n");
    const std::string sevenDiff = unifiedDiff(base, seven, "f");
    hunks = 0;
    for (std::size_t at = 0; (at = sevenDiff.find("\n@@ ", at)) != std::string::npos; ++at) ++hunks;
    EXPECT_EQ(hunks, 2);
    EXPECT_NE(sevenDiff.find("@@ -1,6 +1,6 @@"), std::string::npos);
}

TEST(UnifiedDiff, LargeMiddlesAreWrittenAsRemovedThenAdded) {
    std::string oldText;
    std::string newText;
    for (int i = 0; i < 2001; ++i) oldText += (i % 2 == 0 ? "same\n" : "old" + std::to_string(i) + "\n");
    for (int i = 0; i < 2000; ++i) newText += (i % 2 == 0 ? "same\n" : "new" + std::to_string(i) + "\n");
    oldText = "first\n" + oldText;
    newText = "FIRST\n" + newText;
    const std::string diff = unifiedDiff(oldText, newText, "f");
    // No line matching: every old line goes before every new one.
    EXPECT_LT(diff.rfind("\n-"), diff.find("\n+", diff.find("@@")));
}

// Runs `git diff --no-index` on the two texts and keeps what follows its
// "---" line, which is where our text starts.
std::string gitDiff(const std::string& oldText, const std::string& newText) {
    const fs::path dir = fs::temp_directory_path() / ("kordo-diff-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    std::ofstream(dir / "a" / "f.json", std::ios::binary) << oldText;
    std::ofstream(dir / "b" / "f.json", std::ios::binary) << newText;
    const std::string command = "cd '" + dir.string() +
                                "' && git -c core.quotepath=off diff --no-index --no-color a/f.json b/f.json";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    fs::remove_all(dir);
    const auto start = out.find("--- ");
    if (start == std::string::npos) return {};
    std::string body = out.substr(start);
    return body;
}

// Indented like the project's JSON files, so git finds no function name to
// put after a hunk header.
std::string members(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "  \"k" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
    return out;
}

// Where every hunk has more than one line on each side and every file ends
// in a newline, the text is the one git writes.
TEST(UnifiedDiff, EqualsGitDiffOnTheSameChange) {
    struct Case {
        std::string oldText;
        std::string newText;
    };
    std::string big = members(1, 300);
    std::string bigChanged = big;
    bigChanged.replace(bigChanged.find("  \"k150\""), 8, "  \"K150\"");
    bigChanged += "tail\n";
    const Case cases[] = {
        {members(1, 30), [] {
             std::string t = members(1, 30);
             t.replace(t.find("  \"k2\": 2,\n"), 10, "");
             t.replace(t.find("  \"k20\""), 7, "  \"k20\": 0,\n  \"x\"");
             return t;
         }()},
        {big, bigChanged},
        {"", "{\n}\n"},
    };
    for (const auto& c : cases) {
        std::string ours = unifiedDiff(c.oldText, c.newText, "f.json");
        // git names the sides a/a/f.json and b/b/f.json here.
        ours.replace(0, ours.find('\n'), "--- a/a/f.json");
        const auto plus = ours.find("+++ b/f.json");
        ours.replace(plus, 12, "+++ b/b/f.json");
        std::string theirs = gitDiff(c.oldText, c.newText);
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace arvane::ai::proposals
