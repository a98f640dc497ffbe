/*
 * Checks how names become file paths and back, and which paths cannot live side by side.
 * encodeName takes a name, a flag that allows '/' as folder separator, and a suffix;
 * checkCanonicalPath turns such a path back into the name and accepts just the spelling that
 * encodeName gives. The TreeCollisions tests go on to whole lists of paths, which checkCollisions
 * searches for entries that differ only in case or use one path as both file and folder. Error
 * texts are compared in full, so rewording a message in ProjectFileTree breaks these tests. The
 * tests share no state and create no files.
 */
#include <gtest/gtest.h>

#include "core/project/ProjectFileTree.h"

namespace arvane::core {
namespace {

using T = ProjectFileTree;

// EXPECT is used because the ASSERT macros return without a value and so compile only in void
// functions. After a failure the caller gets an empty string and still runs its own comparison;
// reading [0] of that string is defined and gives a NUL character.
std::string encodeOk(std::string_view name, bool folders, std::string_view suffix) {
    auto r = T::encodeName(name, folders, suffix);
    EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.error());
    return r ? r.value() : std::string{};
}

// If a name is wrongly accepted, the empty string returned here matches no expected message, so
// the caller's comparison fails as well and shows which text was wanted.
std::string encodeError(std::string_view name, bool folders, std::string_view suffix) {
    auto r = T::encodeName(name, folders, suffix);
    EXPECT_FALSE(r.ok()) << name;
    return r ? std::string{} : r.error();
}

TEST(TreeNames, EncodesAndDecodesCanonicalNames) {
    struct Case {
        std::string name;
        bool folders;
        std::string suffix;
        std::string path;
    };
    // A device stem ends at the first dot, trailing spaces ignored, and its first letter is
    // escaped: 'c' is 0x63, so "con" becomes "%63on". "Nul " gets two escapes, one for the stem
    // and one for the space. Dots are escaped at either end of a name but not inside it, spaces
    // only at the end, so ".hidden" changes and " a b" does not. The end is judged before the
    // suffix is added, which is why "Report." gives "Report%2E.json".
    const std::vector<Case> cases = {
        {"Main Screen", false, ".json", "Main Screen.json"},
        {"Pumps/Station 1", true, ".json", "Pumps/Station 1.json"},
        {"con", false, ".json", "%63on.json"},
        {"Con.old", false, ".json", "%43on.old.json"},
        {"COM1", false, ".json", "%43OM1.json"},
        {"COM10", false, ".json", "COM10.json"},
        {"COM0", false, ".json", "%43OM0.json"},
        {"LPT\xC2\xB2", false, ".json", "%4CPT\xC2\xB2.json"},
        {"nul.txt", false, ".json", "%6Eul.txt.json"},
        {"Nul ", false, ".json", "%4Eul%20.json"},
        {"nul...x", false, ".json", "%6Eul...x.json"},
        {"nul1", false, ".json", "nul1.json"},
        {"xnul", false, ".json", "xnul.json"},
        {".hidden", false, ".json", "%2Ehidden.json"},
        {"Report.", false, ".json", "Report%2E.json"},
        {"a ", false, ".json", "a%20.json"},
        {" a b", false, ".json", " a b.json"},
        {"..", false, ".json", "%2E%2E.json"},
        {"A:B", false, ".json", "A%3AB.json"},
        {"x~1", false, ".json", "x%7E1.json"},
        {"50%", false, ".json", "50%25.json"},
        {"a\tb\x7F", false, ".json", "a%09b%7F.json"},
        {"caf\xC3\xA9", false, ".json", "caf\xC3\xA9.json"},
        {"Main", false, "", "Main"},
        {"util/math", true, ".py", "util/math.py"},
        {"it's", false, ".json", "it's.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeOk(c.name, c.folders, c.suffix), c.path) << c.name;
        auto back = T::checkCanonicalPath(c.path, c.folders, c.suffix);
        // ASSERT stops the test here because value() below needs a successful result.
        ASSERT_TRUE(back.ok()) << c.path << ": " << back.error();
        EXPECT_EQ(back.value(), c.name);
    }
}

TEST(TreeNames, RefusesBadNamesWithExactMessages) {
    EXPECT_EQ(encodeError("", true, ".json"), "empty name");
    EXPECT_EQ(encodeError("a/b", false, ".json"), "name 'a/b' may not contain '/'");
    EXPECT_EQ(encodeError("a/", false, ".json"), "name 'a/' may not contain '/'");
    // Folders are allowed in this call, so '/' itself is fine and the empty piece between the two
    // slashes is what gets refused.
    EXPECT_EQ(encodeError("a//b", true, ".json"),
              "name 'a//b' has an empty folder segment (leading, trailing or doubled '/')");
    EXPECT_EQ(encodeError("/a", true, ".json"),
              "name '/a' has an empty folder segment (leading, trailing or doubled '/')");
    // Three kinds of bad UTF-8 follow: a lead byte with nothing after it, an overlong form of '/',
    // and an encoded surrogate (U+D800).
    EXPECT_EQ(encodeError("bad\xE9", false, ".json"), "name 'bad\xE9': name segment is not valid UTF-8");
    EXPECT_EQ(encodeError("\xC0\xAF", false, ".json"), "name '\xC0\xAF': name segment is not valid UTF-8");
    EXPECT_EQ(encodeError("\xED\xA0\x80", false, ".json"), "name '\xED\xA0\x80': name segment is not valid UTF-8");
    // Called directly because encodeName reports an empty name with its own wording, "empty name".
    EXPECT_EQ(T::escapeNameSegment("", ".json").error(), "empty name segment");
    // 70 colons need 210 bytes plus the suffix.
    EXPECT_EQ(encodeError(std::string(70, ':'), false, ".json"),
              "name '" + std::string(70, ':') + "' is 215 bytes on disk; the limit is 200");
}

TEST(TreeNames, LengthLimitsSitExactlyAtTheirBounds) {
    // 250 letters + ".json" = 255: the segment passes, the path does not.
    const std::string at255(250, 'a');
    // Two limits apply, 255 bytes for a segment and 200 for the whole path, both counted after
    // escaping and with the suffix. The segment is checked first, so one letter more changes which
    // message appears.
    EXPECT_EQ(encodeError(at255, false, ".json"), "name '" + at255 + "' is 255 bytes on disk; the limit is 200");
    const std::string at256(251, 'a');
    EXPECT_EQ(encodeError(at256, false, ".json"),
              "name '" + at256 + "': name segment '" + at256 + "' is 256 bytes on disk; the limit is 255");
    // 195 letters plus the 5 bytes of ".json" make exactly 200, the longest path accepted.
    EXPECT_EQ(encodeOk(std::string(195, 'a'), false, ".json").size(), 200u);
    EXPECT_EQ(encodeError(std::string(196, 'a'), false, ".json"),
              "name '" + std::string(196, 'a') + "' is 201 bytes on disk; the limit is 200");
}

TEST(TreeNames, ReservedStemsFollowTheDeviceRules) {
    // With an empty suffix and no other special characters, a leading '%' can come only from the
    // device rule. The superscript digits \xC2\xB9 and \xC2\xB3 count as port numbers just like 1
    // and 3.
    for (std::string name : {"CON", "prn", "Aux", "nul", "conin$", "CONOUT$", "COM0", "com9", "LPT0", "lpt9",
                             "COM\xC2\xB9", "lpt\xC2\xB3"})
        EXPECT_EQ(encodeOk(name, false, "")[0], '%') << name;
    // Near misses stay as they are: a port name needs exactly one digit, and \xC2\xB4 is an
    // accent, not a digit.
    for (std::string name : {"COM", "COMX", "LPT12", "nu", "console", "COM\xC2\xB4"})
        EXPECT_NE(encodeOk(name, false, "")[0], '%') << name;
}

TEST(TreeNames, CheckCanonicalPathRefusesEveryOtherSpelling) {
    struct Case {
        std::string path;
        bool folders;
        std::string suffix;
        std::string error;
    };
    // The suffix is removed before decoding, so "a%4.json" leaves "a%4", whose escape lacks its
    // second digit, and "a..json" leaves "a.", whose last dot must be written %2E. Hex digits must
    // be upper case, hence "%2e" is malformed. "%41" decodes well but is refused, since 'A' needs
    // no escape and a name may have only one path.
    const std::vector<Case> cases = {
        {"%2e.json", false, ".json", "path '%2e.json' has a malformed escape"},
        {"%41.json", false, ".json", "path '%41.json' is not in canonical form (expected 'A.json')"},
        {"a%2F.json", false, ".json", "path 'a%2F.json' escapes a '/'"},
        {"a%4.json", false, ".json", "path 'a%4.json' has a truncated escape"},
        {"a/b.json", false, ".json", "name 'a/b' may not contain '/'"},
        {".json", false, ".json", "empty name"},
        {"", false, "", "empty name"},
        {"x.JSON", false, ".json", "path 'x.JSON' does not end in '.json'"},
        {"a\\b.json", true, ".json", "path 'a\\b.json' uses '\\' separators"},
        {"con.json", false, ".json", "path 'con.json' is not in canonical form (expected '%63on.json')"},
        {"a~.json", false, ".json", "path 'a~.json' is not in canonical form (expected 'a%7E.json')"},
        {"a..json", false, ".json", "path 'a..json' is not in canonical form (expected 'a%2E.json')"},
        {"a//b.json", true, ".json", "name 'a//b' has an empty folder segment (leading, trailing or doubled '/')"},
    };
    for (const auto& c : cases) {
        auto r = T::checkCanonicalPath(c.path, c.folders, c.suffix);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(TreeNames, SplitSegmentsKeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(T::splitSegments(""), V{""});
    EXPECT_EQ(T::splitSegments("a"), V{"a"});
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(T::splitSegments("/a//b/"), (V{"", "a", "", "b", ""}));
}

TEST(TreeCollisions, FoldsCaseAcrossScripts) {
    EXPECT_EQ(T::foldCase("ABC\xC3\x84\xC3\x97\xCE\xA3\xD0\x94\xD0\x80\xC4\xB0\xC5\xB8"),
              "abc\xC3\xA4\xC3\x97\xCF\x83\xD0\xB4\xD1\x90i\xC3\xBF");
    // Sharp s is not expanded to "ss", and a byte that is not valid UTF-8 passes through
    // unchanged. The literal is split before 'E' because a hex escape would otherwise take in that
    // letter as a further digit.
    EXPECT_EQ(T::foldCase("STRA\xC3\x9F" "E\xFF"), "stra\xC3\x9F" "e\xFF");
}

TEST(TreeCollisions, ReportsEachClashWithItsMessage) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<PathCollision> expected;
    };
    // In each result, first is the path listed earlier and second the later one. With three
    // spellings of one file, each later path is paired with the first, so "Main.json" against
    // "main.json" is not reported separately. The folder message names the later folder first, the
    // file message the earlier file.
    const std::vector<Case> cases = {
        {{"Main.json", "main.json"},
         {{"Main.json", "main.json",
           "files 'Main.json' and 'main.json' are one file on a case-insensitive filesystem"}}},
        {{"A/x.json", "a/y.json"},
         {{"A/x.json", "a/y.json", "folder 'a' and folder 'A' are one folder on a case-insensitive filesystem"}}},
        {{"a.json", "a.json/b.json"}, {{"a.json", "a.json/b.json", "'a.json' would be both a file and a folder"}}},
        {{"a.json/b.json", "a.json"}, {{"a.json/b.json", "a.json", "'a.json' would be both a file and a folder"}}},
        {{"x.json", "x.json"}, {{"x.json", "x.json", "the same file is listed twice"}}},
        {{"MAIN.json", "Main.json", "main.json"},
         {{"MAIN.json", "Main.json",
           "files 'MAIN.json' and 'Main.json' are one file on a case-insensitive filesystem"},
          {"MAIN.json", "main.json",
           "files 'MAIN.json' and 'main.json' are one file on a case-insensitive filesystem"}}},
        {{"\xC3\x84RGER.json", "\xC3\xA4rger.json"},
         {{"\xC3\x84RGER.json", "\xC3\xA4rger.json",
           "files '\xC3\x84RGER.json' and '\xC3\xA4rger.json' are one file on a case-insensitive filesystem"}}},
        {{"\xC4\xB0mport.json", "import.json"},
         {{"\xC4\xB0mport.json", "import.json",
           "files '\xC4\xB0mport.json' and 'import.json' are one file on a case-insensitive filesystem"}}},
        {{"STRASSE.json", "stra\xC3\x9F" "e.json"}, {}},
        {{"a\xFF.json", "a\xFE.json"}, {}},
        {{"P/a.json", "P/b.json", "P/sub/c.json"}, {}},
    };
    for (const auto& c : cases) {
        const auto got = T::checkCollisions(c.paths);
        // The sizes must agree before the loop indexes into both lists.
        ASSERT_EQ(got.size(), c.expected.size()) << c.paths[0];
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first);
            EXPECT_EQ(got[i].second, c.expected[i].second);
            EXPECT_EQ(got[i].message, c.expected[i].message);
        }
    }
}

}  // namespace
}  // namespace arvane::core
