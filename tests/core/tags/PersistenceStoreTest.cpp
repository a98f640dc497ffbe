/*
 * Checks how the store turns typed values into prefixed text and back, and how whole rows and
 * folder entries survive in a real SQLite file. The pure encoding tests need no database. The row
 * tests write through one store, close it and read through another, so the results come from disk.
 * Malformed text gives an empty result and a log entry instead of an exception, whereas a database
 * that cannot be opened throws.
 */
#include "core/tags/MemoryTagStore.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/base/ValueText.h"

using namespace arvane::core;

namespace {

// The prefix keeps the type, so 2.5 as float and 1.5 as double come back as different
// alternatives. The first colon alone separates prefix and value, which lets "a:b" survive.
TEST(PersistenceStore, ValueTextForms) {
    struct Case {
        TagValue value;
        const char* text;
    } cases[] = {
        {true, "b:1"},
        {false, "b:0"},
        {std::int32_t{-42}, "i32:-42"},
        {std::int64_t{5000000000}, "i64:5000000000"},
        {2.5f, "f:2.5"},
        {1.5, "d:1.5"},
        {100.0, "d:100"},
        {1e20, "d:1e+20"},
        {1e-7, "d:1e-07"},
        {std::string(), "s:"},
        {std::string("a:b"), "s:a:b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PersistenceStore::encodeValue(c.value), c.text);
        const auto back = PersistenceStore::decodeValue(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_TRUE(tagValueEquals(*back, c.value)) << c.text;
    }
}

TEST(PersistenceStore, DecodingIsLenientButRefusesGarbage) {
    tagtest::LogCapture log;
    // Text other than 1 after b: is not an error here: the word true decodes to false.
    EXPECT_EQ(PersistenceStore::decodeValue("b:true"), TagValue{false});
    // Leading spaces and trailing characters are accepted, as std::stoi does.
    EXPECT_EQ(PersistenceStore::decodeValue("i32: 12abc"), TagValue{std::int32_t{12}});
    // Covers a missing colon, an empty or unknown prefix, text without digits, and numbers too
    // large for their type.
    for (const char* bad : {"", "nocolon", ":x", "x:1", "i16:1", "i32:99999999999", "d:abc", "f:1e40"}) {
        EXPECT_FALSE(PersistenceStore::decodeValue(bad)) << bad;
    }
    EXPECT_EQ(log.count(spdlog::level::err, "Deserialization error for data 'i32:99999999999': stoi"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Deserialization error for data 'f:1e40': stof"), 1u);
}

TEST(PersistenceStore, RowsRoundTripExactlyAndMalformedRowsAreSkipped) {
    tagtest::TempDir dir;
    const auto file = dir.file("m.db");
    // These values break easily in text form: 1/3 needs full precision, subnormals lie below the
    // normal range, and NaN does not equal itself.
    const std::vector<std::pair<std::string, TagValue>> values = {
        {"d/third", 1.0 / 3.0},
        {"d/tiny", 1e-7},
        {"d/huge", 1e300},
        {"d/subnormal", std::numeric_limits<double>::denorm_min()},
        {"d/negzero", -0.0},
        {"d/nan", std::numeric_limits<double>::quiet_NaN()},
        {"d/inf", -std::numeric_limits<double>::infinity()},
        {"f/max", std::numeric_limits<float>::max()},
        {"f/subnormal", std::numeric_limits<float>::denorm_min() * 3},
        {"i64/min", std::numeric_limits<std::int64_t>::min()},
        {"s/colons", std::string("a:b:c")},
        {"s/empty", std::string()},
    };
    {
        PersistenceStore store(file);
        for (const auto& [path, v] : values) ASSERT_TRUE(store.persistTag(path, TagSample{v, TagQuality::Good, 0}));
        // A second write replaces the row; 900 ms past a second is cut to the second.
        ASSERT_TRUE(store.persistTag("d/third", TagSample{1.0 / 3.0, TagQuality::Uncertain, 5'900'000'000}));
    }
    {
        // Writes past the store to plant rows that it would not produce itself. The scope above
        // has already closed the first store.
        SQLite::Database raw(file, SQLite::OPEN_READWRITE);
        raw.exec("INSERT INTO memory_tags VALUES ('bad/empty', '', 0, 0), ('bad/prefix', 'q:1', 0, 0), "
                 "('bad/num', 'd:zz', 0, 0)");
    }
    tagtest::LogCapture log;
    PersistenceStore store(file);
    const auto rows = store.loadAll();
    // Three bad rows among fifteen must not stop the load: the twelve good ones arrive and each
    // bad one is logged once.
    EXPECT_EQ(rows.size(), values.size());
    EXPECT_EQ(log.count("Skipping malformed tag data for path"), 3u);
    EXPECT_EQ(log.count(spdlog::level::info, "Restored 12 memory tags from database."), 1u);
    for (const auto& [path, v] : values) {
        const auto one = store.loadOne(path);
        ASSERT_TRUE(one) << path;
        EXPECT_TRUE(tagValueEquals(one->value, v)) << path;
        // -0.0 == 0.0 is true, so the sign needs a check of its own.
        if (const auto* d = std::get_if<double>(&v)) {
            EXPECT_EQ(std::signbit(std::get<double>(one->value)), std::signbit(*d)) << path;
        }
    }
    const auto third = store.loadOne("d/third");
    EXPECT_EQ(third->quality, TagQuality::Uncertain);
    EXPECT_EQ(third->timestamp, 5'000'000'000);
    EXPECT_FALSE(store.loadOne("missing"));
}

TEST(PersistenceStore, FoldersRemoveLiterally) {
    tagtest::TempDir dir;
    PersistenceStore store(dir.file("f.db"));
    // The names contain _ and %, which are wildcards in SQL LIKE. A pattern match on a_b would
    // also take aXb, and ignoring case would take A_B/x.
    for (const char* f : {"a_b", "a_b/x", "aXb", "a_bc", "A_B/x", "p%q", "p%q/r", "pzq"}) store.addFolder(f);
    store.addFolder("a_b");  // already there: no error
    store.removeFolder("a_b");
    store.removeFolder("p%q");
    auto left = store.loadFolders();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"A_B/x", "aXb", "a_bc", "pzq"}));
    // Four folders were left, and removing this single entry leaves three.
    store.removeFolderEntry("aXb");
    EXPECT_EQ(store.loadFolders().size(), 3u);
    // Removing a row that does not exist counts as success, so callers need not check first.
    EXPECT_TRUE(store.removeTag("never-there"));
}

// SQLite can create a missing file but not the folders above it, so opening fails in the
// constructor.
TEST(PersistenceStore, OpeningAFolderThatDoesNotExistThrows) {
    tagtest::TempDir dir;
    EXPECT_ANY_THROW(PersistenceStore((dir.path() / "no" / "such" / "m.db").string()));
}

}  // namespace
