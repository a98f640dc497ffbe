// The trend view's per-project file: limits at their edges, ownership, and
// what happens to a file the store cannot understand.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "stores/TrendExplorerStore.h"
#include "support/TempDir.h"

namespace arvane::stores {
namespace {

using nlohmann::json;
using Kind = TrendStoreErrorKind;

// Returns the exact bytes, so line ends and UTF-8 can be compared. A file that cannot be opened
// reads as an empty string.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each test gets a fresh fixture, and with it an empty folder. dir_ is declared before store_
// because the store is built from its path and must be destroyed before the folder goes.
class TrendStore : public ::testing::Test {
protected:
    // Adds a note with defaults that pass the checks, so a test names only what it varies. The
    // creation time is fixed at 5, which the check of the stored bytes relies on. The filled-in
    // note is dropped; only the result matters here.
    TrendStoreResult add(const std::string& text, double ts = 1000, std::vector<std::string> paths = {},
                         const std::string& author = "vera", const std::string& project = "Plant") {
        TrendNote note;
        return store_.addNote(project, text, paths, author, ts, 5, note);
    }
    // Lists "Plant" only; a bound left out does not limit that side. A failed listing is reported
    // but does not stop the test.
    std::vector<TrendNote> notes(std::optional<std::int64_t> from = {}, std::optional<std::int64_t> to = {}) {
        std::vector<TrendNote> out;
        EXPECT_TRUE(store_.listNotes("Plant", from, to, out).ok());
        return out;
    }

    kordo::testsupport::TempDir dir_;
    TrendExplorerStore store_{dir_.path()};
};

TEST_F(TrendStore, NotesAreCheckedAtTheirBoundsAndListedInTimeOrder) {
    // 500 of these make 1500 bytes, yet must be accepted: the text limit counts code points, not
    // bytes.
    const std::string threeByte = "\xE2\x82\xAC";  // one code point
    std::string text500;
    for (int i = 0; i < 500; ++i) text500 += threeByte;
    struct Case {
        std::string text;
        double ts;
        std::vector<std::string> paths;
        Kind kind;
        std::string message;
    };
    // Limits are tried on both sides of the edge. 9e15 lies below 2^53, so a double holds it and
    // 9e15 + 2 exactly and the comparison is not blurred by rounding. The twenty equal paths also
    // show that duplicates are kept within the limit, not refused.
    const std::vector<Case> cases = {
        {"edge", 9e15, {}, Kind::Ok, ""},
        {"edge", -9e15, {}, Kind::Ok, ""},
        {"over", 9e15 + 2, {}, Kind::InvalidArgument, "ts must be a finite unix-ms number"},
        {"nan", std::nan(""), {}, Kind::InvalidArgument, "ts must be a finite unix-ms number"},
        {"inf", std::numeric_limits<double>::infinity(), {}, Kind::InvalidArgument, "ts must be a finite unix-ms number"},
        {text500, 1, {}, Kind::Ok, ""},
        {text500 + "x", 1, {}, Kind::InvalidArgument, "text must be 1-500 characters"},
        {"", 1, {}, Kind::InvalidArgument, "text must be 1-500 characters"},
        {"paths", 1, std::vector<std::string>(20, "[DEFAULT]A"), Kind::Ok, ""},
        {"paths", 1, std::vector<std::string>(21, "[DEFAULT]A"), Kind::InvalidArgument,
         "tagPaths may hold at most 20 entries"},
        {"paths", 1, {std::string(512, 'p')}, Kind::Ok, ""},
        {"paths", 1, {std::string(513, 'p')}, Kind::InvalidArgument, "tagPaths entries must be 1-512 characters"},
        {"paths", 1, {""}, Kind::InvalidArgument, "tagPaths entries must be 1-512 characters"},
        {"trunc", 1.9, {}, Kind::Ok, ""},
        {"trunc", -1.9, {}, Kind::Ok, ""},
    };
    for (const auto& c : cases) {
        const auto r = add(c.text, c.ts, c.paths);
        EXPECT_EQ(r.kind, c.kind) << c.text.substr(0, 10) << " " << c.ts;
        EXPECT_EQ(r.message, c.message) << c.text.substr(0, 10) << " " << c.ts;
    }
    const auto all = notes();
    // Seven cases above are Ok, so a refused note must have left nothing behind.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all.front().ts, -9000000000000000);
    EXPECT_EQ(all.back().ts, 9000000000000000);
    // Both bounds are inclusive, and fractions are cut toward zero: -1.9 is stored as -1, where
    // rounding down would give -2 and this range would be empty.
    EXPECT_EQ(notes(-1, -1).size(), 1u);
    EXPECT_EQ(notes(-1, -1)[0].text, "trunc");
    // A range whose start lies after its end is an empty answer, not an error.
    EXPECT_EQ(notes(2, 1).size(), 0u);
    std::set<std::string> ids;
    for (const auto& n : all) {
        EXPECT_TRUE(std::regex_match(n.id, std::regex("n[0-9a-f]{16}"))) << n.id;
        ids.insert(n.id);
    }
    EXPECT_EQ(ids.size(), all.size());

    // Compact, sorted keys, raw UTF-8, no final newline.
    const std::string file = readText(store_.projectFilePath("Plant"));
    EXPECT_EQ(file.find('\n'), std::string::npos);
    EXPECT_NE(file.find(threeByte), std::string::npos);
    // rfind with position 0 tests for a prefix. It pins the key order: charts before notes, and
    // author, created, id within a note.
    EXPECT_EQ(file.rfind("{\"charts\":{},\"notes\":[{\"author\":\"vera\",\"created\":5,\"id\":\"n", 0), 0u);
}

// The last bool of the delete calls, and the one after the user name in saveChart, marks a
// developer, who may change what others made. Without it, a stranger gets Forbidden, while a
// missing item gives NotFound.
TEST_F(TrendStore, OnlyAuthorsOwnersAndDevelopersChangeWhatOthersMade) {
    TrendNote note;
    ASSERT_TRUE(store_.addNote("Plant", "mine", {}, "vera", 1, 1, note).ok());
    EXPECT_EQ(store_.deleteNote("Plant", note.id, "otto", false).kind, Kind::Forbidden);
    EXPECT_EQ(store_.deleteNote("Plant", "nope", "vera", false).kind, Kind::NotFound);
    EXPECT_TRUE(store_.deleteNote("Plant", note.id, "otto", true).ok());

    TrendChart chart;
    ASSERT_TRUE(store_.saveChart("Plant", "flows", {{"pens", 2}}, "vera", false, 10, chart).ok());
    auto r = store_.saveChart("Plant", "flows", json::object(), "otto", false, 11, chart);
    EXPECT_EQ(r.kind, Kind::Forbidden);
    EXPECT_EQ(r.message,
              "A chart with this name belongs to 'vera'; only its owner or a developer can overwrite it. Save it under "
              "another name");
    // A developer's overwrite changes the author but leaves the owner, which is why vera can still
    // delete the chart below.
    ASSERT_TRUE(store_.saveChart("Plant", "flows", {{"pens", 3}}, "dev", true, 12, chart).ok());
    EXPECT_EQ(chart.owner, "vera");
    EXPECT_EQ(chart.author, "dev");
    EXPECT_EQ(store_.deleteChart("Plant", "flows", "otto", false).kind, Kind::Forbidden);
    EXPECT_TRUE(store_.deleteChart("Plant", "flows", "vera", false).ok());
    EXPECT_EQ(store_.deleteChart("Plant", "flows", "vera", false).kind, Kind::NotFound);
}

TEST_F(TrendStore, ChartNamesConfigsAndCountsStopAtTheirLimits) {
    TrendChart chart;
    struct Case {
        std::string name;
        json config;
        Kind kind;
    };
    const std::string big = std::string(65536 - 8, 'c');  // {"a":"…"} is 8 bytes around it
    // Three of these are Ok and stay stored for the count further down. "fits" serialises to
    // exactly 65536 bytes and "over" to 65537. Dots and colons are fine in a chart name, though a
    // project name with ".." or ":" is refused.
    const std::vector<Case> cases = {
        {std::string(80, 'n'), json::object(), Kind::Ok},
        {std::string(81, 'n'), json::object(), Kind::InvalidArgument},
        {"a/b", json::object(), Kind::InvalidArgument},
        {"a\\b", json::object(), Kind::InvalidArgument},
        {"a\tb", json::object(), Kind::InvalidArgument},
        {"", json::object(), Kind::InvalidArgument},
        {"v1..2:x", json::object(), Kind::Ok},
        {"arr", json::array(), Kind::InvalidArgument},
        {"fits", {{"a", big}}, Kind::Ok},
        {"over", {{"a", big + "c"}}, Kind::InvalidArgument},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store_.saveChart("Plant", c.name, c.config, "vera", false, 1, chart).kind, c.kind) << c.name.size();
    // Starts at 3 because three charts exist already: 197 more make 200, the limit.
    for (int i = 3; i < 200; ++i) ASSERT_TRUE(store_.saveChart("Plant", "c" + std::to_string(i), json::object(), "vera", false, 1, chart).ok());
    EXPECT_EQ(store_.saveChart("Plant", "one more", json::object(), "vera", false, 1, chart).kind, Kind::LimitReached);
    // At the limit an existing name can still be saved, since overwriting does not raise the
    // count.
    EXPECT_TRUE(store_.saveChart("Plant", "fits", json::object(), "vera", false, 2, chart).ok());
    std::vector<TrendChart> charts;
    ASSERT_TRUE(store_.listCharts("Plant", charts).ok());
    ASSERT_EQ(charts.size(), 200u);
    EXPECT_TRUE(std::is_sorted(charts.begin(), charts.end(),
                               [](const TrendChart& a, const TrendChart& b) { return a.name < b.name; }));
}

TEST_F(TrendStore, TheNoteLimitHoldsUntilANoteGoes) {
    // The file is written directly instead of through kMaxNotes calls of addNote. The folder has
    // to be made first, as the store has not written anything yet. These notes have no "created"
    // member, and the store still takes them.
    json notes = json::array();
    for (std::size_t i = 0; i < TrendExplorerStore::kMaxNotes; ++i)
        notes.push_back({{"id", "x" + std::to_string(i)}, {"author", "vera"}, {"ts", i}, {"text", "t"}});
    std::filesystem::create_directories(store_.directory());
    std::ofstream(store_.projectFilePath("Plant")) << json{{"notes", notes}, {"charts", json::object()}}.dump();
    const std::string before = readText(store_.projectFilePath("Plant"));
    EXPECT_EQ(add("full").kind, Kind::LimitReached);
    // A refused note must not cause even a rewrite of the file.
    EXPECT_EQ(readText(store_.projectFilePath("Plant")), before);
    ASSERT_TRUE(store_.deleteNote("Plant", "x0", "vera", false).ok());
    EXPECT_TRUE(add("room again").ok());
}

TEST_F(TrendStore, UnsafeProjectNamesNeverReachTheDisk) {
    // Covers the empty name, the dot names, both slashes, a double dot, a colon and control
    // characters including DEL. Listing is checked as well as adding, so reads are refused too.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a..b", "a:b", "tab\t", "del\x7f"}) {
        std::vector<TrendNote> out;
        EXPECT_EQ(store_.listNotes(name, {}, {}, out).kind, Kind::InvalidProject) << name;
        EXPECT_EQ(add("x", 1, {}, "vera", name).kind, Kind::InvalidProject) << name;
    }
    // Spaces, a single dot and UTF-8 letters are allowed. The note goes to its own project:
    // "Plant" stays empty, and listing it creates no file.
    EXPECT_TRUE(add("ok", 1, {}, "vera", "Line 1.b \xC3\xBC").ok());
    EXPECT_TRUE(notes().empty());
    EXPECT_FALSE(std::filesystem::exists(store_.projectFilePath("Plant")));
}

TEST_F(TrendStore, ACorruptFileIsListedEmptyAndMovedAsideOnTheNextChange) {
    // Wrong root type, broken JSON, an empty file, and each of the two members with the wrong
    // container type.
    for (const std::string& damaged : std::vector<std::string>{"[]", "{", "", R"({"notes":{}})", R"({"charts":[]})"}) {
        // Starts each round with an empty folder, so that the files moved aside by earlier rounds
        // are not counted.
        std::filesystem::remove_all(store_.directory());
        std::filesystem::create_directories(store_.directory());
        const auto file = store_.projectFilePath("Plant");
        std::ofstream(file) << damaged;
        EXPECT_TRUE(notes().empty()) << damaged;
        // Listing only reads: the damaged bytes stay in place until a change is made.
        EXPECT_EQ(readText(file), damaged);
        ASSERT_TRUE(add("fresh").ok()) << damaged;
        std::size_t asides = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store_.directory()))
            if (entry.path().filename().string().rfind("Plant.json.corrupt-", 0) == 0) {
                ++asides;
                EXPECT_EQ(readText(entry.path()), damaged);
            }
        EXPECT_EQ(asides, 1u) << damaged;
        // Only the new note is in the fresh file; nothing was salvaged from the damaged one.
        ASSERT_EQ(notes().size(), 1u);
    }
    // Members the store does not know survive a change.
    const auto file = store_.projectFilePath("Plant");
    // This file has no "charts" member, which does not count as damage, unlike one of the wrong
    // type. The added note has ts 1000, so the old one with ts 1 stays at index 0.
    std::ofstream(file) << R"({"notes":[{"id":"a","author":"vera","ts":1,"text":"t","color":"red"}],"view":{"zoom":2}})";
    ASSERT_TRUE(add("second").ok());
    const json stored = json::parse(readText(file));
    EXPECT_EQ(stored["view"], json({{"zoom", 2}}));
    EXPECT_EQ(stored["notes"][0]["color"], "red");
}

}  // namespace
}  // namespace arvane::stores
