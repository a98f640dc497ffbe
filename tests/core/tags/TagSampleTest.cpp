#include "core/tags/TagSample.h"

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

TEST(TagSample, NamesOfQualitiesAndDataTypes) {
    EXPECT_STREQ(qualityName(TagQuality::Good), "Good");
    EXPECT_STREQ(qualityName(TagQuality::Stale), "Stale");
    EXPECT_STREQ(qualityName(static_cast<TagQuality>(9)), "Bad");

    // 64-bit integers have a name of their own, so they survive a save and
    // load of the project instead of coming back as 32-bit "int".
    const std::pair<TagValue, const char*> names[] = {
        {true, "bool"},  {std::int32_t{1}, "int"}, {std::int64_t{1}, "int64"},
        {1.0f, "float"}, {1.0, "double"},          {std::string(), "string"},
    };
    for (const auto& [value, name] : names) {
        EXPECT_STREQ(dataTypeName(value), name);
        EXPECT_EQ(dataTypeIndex(name), value.index());
    }
    EXPECT_EQ(dataTypeIndex("int32"), 1u);
    EXPECT_FALSE(dataTypeIndex("Int64"));
    EXPECT_FALSE(dataTypeIndex("long"));

    const TagSample fresh;
    EXPECT_EQ(fresh.quality, TagQuality::Bad);
    EXPECT_GT(fresh.timestamp, 1'600'000'000'000'000'000);  // the current time
}

}  // namespace
