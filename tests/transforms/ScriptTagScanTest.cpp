/*
 * Checks that findReadTagPaths collects literal tag paths from script text, listing each path once
 * in order of first use, so reads of B, A and B again give B, A.
 */
#include <gtest/gtest.h>

#include "transforms/ScriptTagScan.h"

namespace arvane::transforms {
namespace {

using Paths = std::vector<std::string>;

TEST(ScriptTagScan, FindsLiteralReadsOutsideCommentsAndStrings) {
    struct Case {
        const char* source;
        Paths paths;
    };
    // A read counts when its first argument is a lone non-empty quoted literal, so 'A' + x gives
    // nothing. Paths found before an unclosed quote are kept. In the escape row the backslash is
    // dropped and the next character kept, so \n becomes n.
    const Case cases[] = {
        {"x = arvane.read_tag('[default]Tank/Level')", {"[default]Tank/Level"}},
        {"a = arvane.read_tag(\"B\")\nb = arvane.read_tag('A')\nc = arvane.read_tag('B')", {"B", "A"}},
        {"# arvane.read_tag('A')\ns = \"arvane.read_tag('B')\"", {}},
        {"myarvane.read_tag('A') + _arvane.read_tag('B') + 1arvane.read_tag('C')", {}},
        {"self.arvane.read_tag('A')", {"A"}},
        {"arvane.read_tag ( 'A' , 1)", {"A"}},
        {"x = arvane.read_tag(\n    'A',\n    1)", {"A"}},
        {"arvane.read_tag('A' + x)\narvane.read_tag(path)\narvane.read_tag('')", {}},
        {"arvane.read_tag('A')\ns = 'open\narvane.read_tag('B')", {"A"}},
        {"arvane.read_tag('A')\n'''doc\narvane.read_tag('B')", {"A"}},
        {"'''doc''' ; arvane.read_tag('a\\'b\\n')", {"a'bn"}},
        {"arvane.read_tag('''A''')", {}},
        {"arvane.read_tag", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(findReadTagPaths(c.source), c.paths) << c.source;
}

}  // namespace
}  // namespace arvane::transforms
