#include <gtest/gtest.h>

#include <string>

#include "web/HttpTypes.h"

namespace arvane::web {
namespace {

// Paths and query parts are decoded once per request: escapes anywhere in a
// run of plain text, malformed or cut-off escapes kept as they came, '+' a
// space only in form text.
TEST(PercentDecode, EscapesAndPlainRuns) {
    struct Case {
        std::string text;
        std::string path;  // plusAsSpace = false
        std::string form;  // plusAsSpace = true
    };
    const Case cases[] = {
        {"", "", ""},
        {"/api/tags", "/api/tags", "/api/tags"},
        {"/api/tags/%5BDEFAULT%5DBench", "/api/tags/[DEFAULT]Bench", "/api/tags/[DEFAULT]Bench"},
        {"%41%42c", "ABc", "ABc"},
        {"%3a%3A", "::", "::"},
        {"a+b+", "a+b+", "a b "},
        {"+%2B+", "+++", " + "},
        {"%", "%", "%"},
        {"%4", "%4", "%4"},
        {"x%4", "x%4", "x%4"},
        {"%zz%41", "%zzA", "%zzA"},
        {"%%41", "%A", "%A"},
        {"a%2Fb%20c", "a/b c", "a/b c"},
        {"%00end", std::string("\0end", 4), std::string("\0end", 4)},
    };
    std::string reused = "left over from the last request";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percentDecode(c.text), c.path);
        EXPECT_EQ(percentDecode(c.text, true), c.form);
        percentDecodeInto(reused, c.text);
        EXPECT_EQ(reused, c.path);
    }
}

}  // namespace
}  // namespace arvane::web
