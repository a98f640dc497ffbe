/*
 * Pins down the fixed table of tag properties: its size and end rows, the lookup of a property by
 * name, the texts for numbered categories, types and policies, and the splitting of an address
 * such as tag.member. The address tests replace the real tag store with two small callbacks, one
 * saying whether a tag exists and one whether it has a custom member. Adding or removing a
 * property means changing the counts here as well.
 */
#include "core/tags/TagPropertySchema.h"

#include <set>

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

TEST(TagPropertySchema, RowsAndLookups) {
    const auto& rows = tagPropertySchema();
    ASSERT_EQ(rows.size(), 31u);
    EXPECT_EQ(rows.front().name, "Name");
    EXPECT_EQ(rows.back().name, "Address");
    int live = 0, notEnforced = 0;
    for (const auto& r : rows) {
        live += r.live;
        notEnforced += !r.enforced;
        // A row lacks a config key exactly when it is live or is the Name row, so a new stored
        // property must bring a key with it.
        EXPECT_EQ(r.configKey.empty(), r.live || r.name == "Name") << r.name;
    }
    EXPECT_EQ(live, 3);
    EXPECT_EQ(notEnforced, 2);

    struct Case {
        const char* query;
        const char* canonical;  // nullptr: not found
    } cases[] = {
        {"EngUnit", "EngUnit"}, {"engunit", "EngUnit"},   {"ENGUNIT", "EngUnit"},
        {"Value", "value"},     {"VALUE", "value"},       {"requiresSignature", "RequiresSignature"},
        {"Eng Unit", nullptr},  {" EngUnit", nullptr},    {"", nullptr},
        {"Area", nullptr},
    };
    for (const auto& c : cases) {
        const auto* row = findTagProperty(c.query);
        if (c.canonical == nullptr) {
            EXPECT_EQ(row, nullptr) << c.query;
            EXPECT_FALSE(isKnownTagProperty(c.query));
            // An unknown name comes back as it was given, so the result alone does not tell
            // whether the property exists.
            EXPECT_EQ(canonicalTagPropertyName(c.query), c.query);
        } else {
            ASSERT_NE(row, nullptr) << c.query;
            EXPECT_EQ(row->name, c.canonical);
            EXPECT_EQ(canonicalTagPropertyName(c.query), c.canonical);
        }
    }
}

TEST(TagPropertySchema, NamesAndChoices) {
    EXPECT_EQ(propertyCategoryName(6), "Source");
    EXPECT_EQ(propertyCategoryName(7), "");
    EXPECT_EQ(propertyValueTypeName(5), "Timestamp");
    EXPECT_EQ(propertyValueTypeName(6), "");
    EXPECT_EQ(tagWritePolicyName(3), "TagWritePolicy");
    EXPECT_EQ(tagWritePolicyName(4), "");
    EXPECT_EQ(enumValuesOfProperty("ScaleMode").size(), 5u);
    EXPECT_EQ(enumValuesOfProperty("ClampMode").size(), 4u);
    EXPECT_EQ(enumValuesOfProperty("DeadbandMode").size(), 3u);
    // The choices are looked up with exact case, unlike findTagProperty, which takes "engunit" for
    // "EngUnit".
    EXPECT_TRUE(enumValuesOfProperty("scalemode").empty());
    EXPECT_TRUE(enumValuesOfProperty("Deadband").empty());
}

TEST(TagPropertySchema, ResolveMemberAddresses) {
    // The second tag has a dot in its own name, which makes the place of the split matter.
    const std::set<std::string> tags = {"[DEFAULT]Tank1/Level", "[DEFAULT]v1.2"};
    const TagExistsTest exists = [&](const std::string& p) { return tags.count(p) != 0; };
    // "Area" is not in the property table, so it resolves through this callback alone and sets
    // custom, while "Nope" fails both lookups.
    const CustomMemberTest custom = [](const std::string&, const std::string& m) { return m == "Area"; };
    struct Case {
        std::string address;
        bool resolved;
        std::string path, member;
        bool custom;
    } cases[] = {
        {"[DEFAULT]Tank1/Level.EngUnit", true, "[DEFAULT]Tank1/Level", "EngUnit", false},
        {"[DEFAULT]Tank1/Level.engunit", true, "[DEFAULT]Tank1/Level", "EngUnit", false},
        {"[DEFAULT]Tank1/Level", true, "[DEFAULT]Tank1/Level", "", false},
        {"[DEFAULT]Tank1/Level.Area", true, "[DEFAULT]Tank1/Level", "Area", true},
        {"[DEFAULT]Tank1/Level.Nope", false, "", "", false},
        {"[DEFAULT]Tank1/Level.", false, "", "", false},
        {".EngUnit", false, "", "", false},
        {"[DEFAULT]Other.EngUnit", false, "", "", false},
        {"[DEFAULT]v1.2.EngUnit", true, "[DEFAULT]v1.2", "EngUnit", false},  // splits at the last dot
        {"", false, "", "", false},
    };
    for (const auto& c : cases) {
        const auto ref = resolveTagMemberPath(c.address, exists, custom);
        EXPECT_EQ(ref.resolved, c.resolved) << c.address;
        EXPECT_EQ(ref.path, c.path) << c.address;
        EXPECT_EQ(ref.member, c.member) << c.address;
        EXPECT_EQ(ref.custom, c.custom) << c.address;
    }
    // Without an existence test nothing resolves, not even a path that is in the set above.
    EXPECT_FALSE(resolveTagMemberPath("[DEFAULT]Tank1/Level", {}).resolved);
    EXPECT_FALSE(resolveTagMemberPath("[DEFAULT]Tank1/Level.Area", exists).resolved);  // no custom test
}

}  // namespace
