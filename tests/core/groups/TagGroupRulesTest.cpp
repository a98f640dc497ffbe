// The rules a tag-group list meets before it is stored, without the HTTP
// route around them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/groups/TagGroupRules.h"

namespace arvane::core {
namespace {

using nlohmann::json;

// Only the first issue of each list is compared, so a case pins which fault is reported first and
// for which entry. In the fourth case entry 0 passes and entry 1 has two unknown members, which
// share one issue with index 1.
TEST(TagGroupRules, ListsAreRefusedEntryByEntry) {
    struct Case {
        const char* list;
        // -1 is an issue with the body as a whole, such as an object in place of the array.
        int index;            // of the first issue; -2: accepted
        const char* message;  // a prefix of the first issue's text
    };
    const Case cases[] = {
        {R"([])", -2, ""},
        {R"([{"name": "Fast", "mode": "direct", "rateMs": 250}])", -2, ""},
        {R"({"name": "Fast"})", -1, "Body must be a JSON array of tag groups"},
        {R"([{"name": "Fast", "rateMs": 250}, {"name": "Slow", "colour": "red", "weight": 3}])", 1,
         "Unknown tag group member(s) 'colour', 'weight'"},
        {R"([{"name": "", "rateMs": 250}])", 0, "Invalid tag group: name must be non-empty"},
        {R"([{"name": "Fast", "rateMs": -1}])", 0, "Invalid tag group"},
        {R"([{"name": "Fast", "rateMs": 250}, {"name": "Fast", "rateMs": 500}])", 1, "Duplicate tag group name 'Fast'"},
        {R"([{"name": "Fast", "rateMs": "often"}])", 0, "Tag group entry has a field of the wrong type"},
    };
    for (const auto& c : cases) {
        const auto issues = validateTagGroupsBody(json::parse(c.list));
        if (c.index == -2) {
            EXPECT_TRUE(issues.empty()) << c.list << ": " << (issues.empty() ? "" : issues.front().message);
            continue;
        }
        // An ASSERT, since front() below must not be called on an empty list.
        ASSERT_FALSE(issues.empty()) << c.list;
        EXPECT_EQ(issues.front().index, c.index) << c.list;
        // rfind from position 0 can match only at the start, so text after the prefix may vary.
        EXPECT_EQ(issues.front().message.rfind(c.message, 0), 0U) << c.list << ": " << issues.front().message;
    }
}

}  // namespace
}  // namespace arvane::core
