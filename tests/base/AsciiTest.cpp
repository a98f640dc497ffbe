#include "core/base/Ascii.h"

#include <string>

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

// Only ASCII letters fold; bytes of UTF-8 sequences and every other byte stay
// as they are, so a folded name never turns into a different Unicode text.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    struct Case {
        std::string text, lower, upper;
    } cases[] = {
        {"", "", ""},
        {"Default", "default", "DEFAULT"},
        {"@[]_-09 z", "@[]_-09 z", "@[]_-09 Z"},
        {"Pump\xC3\x89tat", "pump\xC3\x89tat", "PUMP\xC3\x89TAT"},   // É stays É
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},  // ß does not become SS
        {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowerAscii(c.text), c.lower) << c.text;
        EXPECT_EQ(upperAscii(c.text), c.upper) << c.text;
    }
}

TEST(AsciiCase, EqualityIgnoresOnlyAsciiCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Default", "DEFAULT", true},
        {"com1", "COM1", true},
        {"abc", "abcd", false},
        {"\xC3\xA9", "\xC3\x89", false},  // é and É differ outside ASCII
        {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
