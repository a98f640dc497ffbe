/*
 * Runs tables of texts through the tag path helpers and compares each result with a fixed
 * expectation. A path is an optional provider in square brackets followed by the rest, and the
 * tests cover splitting and rejoining it, upper-casing the provider, and recognising system and
 * valid provider names. The helpers are called as plain functions with no state kept between
 * cases, so a new row can go anywhere in its table.
 */
#include "core/tags/TagPath.h"

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

TEST(TagPath, ParseTable) {
    struct Case {
        std::string text;
        bool parses;
        std::string provider, path;
    } cases[] = {
        {"", false, "", ""},
        {"[", false, "", ""},
        {"[]", true, "", ""},
        {"[DEFAULT]", true, "DEFAULT", ""},
        {"[default]Tank1/Level", true, "default", "Tank1/Level"},
        {"[DEFAULT]a]b[c", true, "DEFAULT", "a]b[c"},  // only the first ']' closes
        {"Tank1/[DEFAULT]x", false, "", ""},
        {"[DEFAULT", false, "", ""},
        {"[ SYSTEM]Cpu", true, " SYSTEM", "Cpu"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseTagPath(c.text);
        // A mismatch here leaves the test at once, because the lines below dereference parsed.
        ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->provider, c.provider);
        EXPECT_EQ(parsed->path, c.path);
        // A text that parses must be rebuilt byte for byte, so the parser may not trim or change
        // case: "[ SYSTEM]Cpu" keeps the space in its provider.
        EXPECT_EQ(composeTagPath(parsed->provider, parsed->path), c.text);
    }
}

TEST(TagPath, NormaliseUpperCasesOnlyTheProvider) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"[default]Tank1/Level", "[DEFAULT]Tank1/Level"},
        {"[DEFAULT]tank1/level", "[DEFAULT]tank1/level"},
        {"Tank1/Level", "Tank1/Level"},
        {"[open", "[open"},
        {"[pr\xC3\xA9]x", "[PR\xC3\xA9]x"},  // non-ASCII bytes untouched
        {"[a]b]c", "[A]b]c"},
    };
    for (const auto& c : cases) EXPECT_EQ(normaliseTagPath(c.in), c.out) << c.in;
}

TEST(TagPath, SystemAndProviderNames) {
    EXPECT_TRUE(isSystemTagPath("[system]Cpu"));
    EXPECT_TRUE(isSystemTagPath("[SYSTEM]"));
    // The whole provider has to match apart from case, so one extra letter or a leading space is
    // enough to fail.
    EXPECT_FALSE(isSystemTagPath("[SYSTEMS]Cpu"));
    EXPECT_FALSE(isSystemTagPath("SYSTEM"));
    EXPECT_FALSE(isSystemTagPath("[ SYSTEM]Cpu"));
    EXPECT_TRUE(isSystemProvider("System"));

    for (const char* ok : {"Plant_1", "a-b", "DEFAULT", "system", "x9"}) EXPECT_TRUE(isValidProviderName(ok)) << ok;
    for (const char* bad : {"", "a b", "a.b", "a/b", "caf\xC3\xA9", "[x]"}) {
        EXPECT_FALSE(isValidProviderName(bad)) << bad;
    }
}

}  // namespace
