/*
 * Checks how list results are split into pages: reading limit and cursor from the arguments,
 * cutting a page by item count or byte budget, and writing it out as JSON. A cursor is the letter
 * "o" followed by the decimal offset of the next item, so the cursor of one page becomes the
 * offset of the next. The last test covers text that is not valid UTF-8, which has to be repaired
 * before a page can be serialised.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"

namespace arvane::ai {
namespace {

using nlohmann::json;
using Args = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The error pointer is null by default, and the last check of the first test relies on that.
Args paging(const char* arguments, std::uint64_t def = 100, std::uint64_t max = 500, std::string* error = nullptr) {
    return ToolRegistry::pagingArgs(json::parse(arguments), def, max, error);
}

TEST(ToolPaging, LimitsAreClampedAndCursorsDecoded) {
    // `expected` is offset, then limit. With a maximum of 500 the limit is held to 1..500, so 0
    // and -5 become 1 and 10000 becomes 500. The default is held to the same range: 0 gives 1 and
    // 900 gives 500. The offset may be as large as 2^64 - 1.
    const struct {
        const char* arguments;
        std::uint64_t def;
        Args expected;
    } cases[] = {
        {"{}", 100, std::make_pair(0u, 100u)},
        {"null", 100, std::make_pair(0u, 100u)},
        {R"({"limit":0})", 100, std::make_pair(0u, 1u)},
        {R"({"limit":-5})", 100, std::make_pair(0u, 1u)},
        {R"({"limit":10000})", 100, std::make_pair(0u, 500u)},
        {"{}", 0, std::make_pair(0u, 1u)},
        {"{}", 900, std::make_pair(0u, 500u)},
        {R"({"cursor":"o0"})", 100, std::make_pair(0u, 100u)},
        {R"({"cursor":"o007","limit":3})", 100, std::make_pair(7u, 3u)},
        {R"({"cursor":"o18446744073709551615"})", 100, std::make_pair(18446744073709551615u, 100u)},
    };
    for (const auto& c : cases) EXPECT_EQ(paging(c.arguments, c.def), c.expected) << c.arguments;

    // The last value is 2^64, one more than an offset can hold. The long run of zeros ending in 1
    // is refused although its value is small, while "o007" passes above, so leading zeros are
    // accepted only up to some length.
    for (const char* bad : {"o", "O12", "o-1", "o 1", "o1 ", "x", "o000000000000000000001", "o18446744073709551616"}) {
        std::string error;
        EXPECT_EQ(paging(json{{"cursor", bad}}.dump().c_str(), 100, 500, &error), std::nullopt) << bad;
        EXPECT_EQ(error, "'cursor' is not a cursor this server issued") << bad;
    }
    EXPECT_EQ(paging(R"({"cursor":"bad"})"), std::nullopt);  // no error pointer: still refused, no crash
}

// The value of an item equals its index, so comparing whole lists shows a gap, a repeat or a wrong
// order.
json numbers(int n) {
    json items = json::array();
    for (int i = 0; i < n; ++i) items.push_back(i);
    return items;
}

TEST(ToolPaging, WalkingCursorsCoversTheListOnce) {
    const json items = numbers(250);
    std::vector<std::optional<std::string>> cursors;
    std::uint64_t offset = 0;
    json seen = json::array();
    // 250 items at 100 a page need three rounds; the bound of ten ends the test if the cursors
    // never run out.
    for (int guard = 0; guard < 10; ++guard) {
        // The budget of 1 MiB is far above what 100 small numbers need, so the item limit ends
        // these pages and not the bytes.
        auto page = ToolRegistry::pageOf(items, offset, 100, 1 << 20);
        EXPECT_EQ(page.total, 250u);
        EXPECT_FALSE(page.truncatedByBytes);
        for (auto& item : page.items) seen.push_back(item);
        cursors.push_back(page.nextCursor);
        if (!page.nextCursor) break;
        offset = *decodeCursor(*page.nextCursor);
    }
    EXPECT_EQ(cursors, (std::vector<std::optional<std::string>>{"o100", "o200", std::nullopt}));
    EXPECT_EQ(seen, items);
}

TEST(ToolPaging, ByteBudgetStopsPages) {
    // Each item is exactly 1024 bytes of compact JSON.
    json items = json::array();
    // 1022 characters and two quotes make 1024 bytes, and a different letter per item keeps them
    // apart.
    for (int i = 0; i < 20; ++i) items.push_back(std::string(1022, static_cast<char>('a' + i)));
    ASSERT_EQ(items[0].dump().size(), 1024u);

    // Seven items take 7168 bytes. An eighth would bring the items alone to 8192, with nothing
    // left for brackets and commas, so the page stops at seven and the cursor points at index 7.
    auto page = ToolRegistry::pageOf(items, 0, 1000, 8192);
    EXPECT_EQ(page.items.size(), 7u);
    EXPECT_TRUE(page.truncatedByBytes);
    EXPECT_EQ(page.nextCursor, std::optional<std::string>("o7"));

    // A first item larger than the budget: empty page that repeats the offset.
    page = ToolRegistry::pageOf(items, 3, 1000, 1000);
    EXPECT_TRUE(page.items.empty());
    EXPECT_TRUE(page.truncatedByBytes);
    EXPECT_EQ(page.nextCursor, std::optional<std::string>("o3"));

    // Exactly the last items: no cursor, not truncated.
    page = ToolRegistry::pageOf(items, 17, 3, 1 << 20);
    EXPECT_EQ(page.items.size(), 3u);
    EXPECT_FALSE(page.truncatedByBytes);
    EXPECT_EQ(page.nextCursor, std::nullopt);

    // Past the end is not an error.
    page = ToolRegistry::pageOf(items, 99, 10, 1 << 20);
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.nextCursor, std::nullopt);
    EXPECT_EQ(page.total, 20u);
}

// The second argument names the member that holds the items. On the last page "nextCursor" is left
// out rather than set to null.
TEST(ToolPaging, PageObjectMembers) {
    EXPECT_EQ(ToolRegistry::pageJson(ToolRegistry::pageOf(json::array(), 0, 10, 4096), "tags"),
              json::parse(R"({"tags":[],"total":0,"truncatedByBytes":false})"));
    EXPECT_EQ(ToolRegistry::pageJson(ToolRegistry::pageOf(numbers(3), 0, 2, 4096), "entries"),
              json::parse(R"({"entries":[0,1],"total":3,"truncatedByBytes":false,"nextCursor":"o2"})"));
}

TEST(ToolPaging, InvalidUtf8IsRepairedNotFatal) {
    // Device and file text may hold stray bytes; a page must still serialise.
    const json items = json::array({std::string("ok\xFF", 3), json{{std::string("k\xC3"), std::string("\xED\xA0\x80")}}});
    auto page = ToolRegistry::pageOf(items, 0, 10, 4096);
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0], "ok\xEF\xBF\xBD");
    EXPECT_EQ(page.items[1].dump(), "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    // dump() throws on invalid UTF-8 by default, so it would fail here if a bad byte had been left
    // in the page.
    EXPECT_NO_THROW((void)ToolRegistry::pageJson(std::move(page), "x").dump());

    // `max` counts bytes, and a cut falls back to the last whole character. Two euro signs are six
    // bytes, so a limit of 5 keeps one; a four-byte character under a limit of 3 leaves nothing.
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cuts[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},                  // é would be split
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // € is three bytes
        {"\xF0\x9F\x98\x80z", 3, ""},
    };
    for (const auto& c : cuts) EXPECT_EQ(cutUtf8(c.in, c.max), c.out) << c.in << " " << c.max;
    EXPECT_EQ(validUtf8("plain \xC3\xA9"), "plain \xC3\xA9");
}

}  // namespace
}  // namespace arvane::ai
