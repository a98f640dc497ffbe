// Which tag properties a caller sees, and the summary of a tag's alarm limits.

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/TagPropertyView.h"

namespace arvane::api {
namespace {

using services::visibleTagProperties;
using services::visibleTagPropertiesOrNone;
using services::isPassedOnTagProperty;
using services::alarmLimitsSummaryText;
using services::TagAlarmLimits;

// Puts a comma after every name, the last one included, which is why the expected strings end in
// one.
std::string names(const core::PropertyList& list) {
    std::string out;
    for (const auto& [n, v] : list) out += n + ",";
    return out;
}

TEST(TagPropertyView, OrderSpellingAndHiddenProperties) {
    // The two spellings of EngUnit collapse into one entry, shown under its standard spelling with
    // the value of the first, "bar". Quality is hidden from both callers, and ReadOnly appears
    // only when configuration properties are asked for.
    const core::PropertyList props{{"Note", std::string("n")},        {"engunit", std::string("bar")},
                                   {"EngUnit", std::string("psi")},   {"ReadOnly", true},
                                   {"Quality", std::string("Good")},  {"Documentation", std::string("d")},
                                   {"Zeta", 1.0}};
    const auto anonymous = visibleTagProperties(props, false);
    EXPECT_EQ(names(anonymous), "Documentation,EngUnit,Note,Zeta,");
    EXPECT_EQ(std::get<std::string>(anonymous[1].second), "bar");  // the first spelling wins
    EXPECT_EQ(names(visibleTagProperties(props, true)), "Documentation,EngUnit,ReadOnly,Note,Zeta,");

    // No list and an empty list are different answers: a list of configuration properties alone
    // gives none to a caller who may not see them, while a list of value state alone gives an
    // empty one to both callers.
    const core::PropertyList configOnly{{"Enabled", true}, {"ReadOnly", false}};
    EXPECT_FALSE(visibleTagPropertiesOrNone(configOnly, false));
    EXPECT_EQ(names(*visibleTagPropertiesOrNone(configOnly, true)), "Enabled,ReadOnly,");
    const core::PropertyList valueState{{"value", 1.0}, {"Quality", std::string("Good")}, {"Timestamp", 5.0}};
    ASSERT_TRUE(visibleTagPropertiesOrNone(valueState, false));
    EXPECT_TRUE(visibleTagPropertiesOrNone(valueState, false)->empty());
    EXPECT_TRUE(visibleTagPropertiesOrNone(valueState, true)->empty());

    // A list given to keep is shown exactly as the same list copied.
    const std::vector<core::PropertyList> lists{
        props,
        configOnly,
        valueState,
        {},
        {{"Zeta", 1.0}, {"Alpha", 2.0}, {"Zeta", 3.0}},
        {{"ReadOnly", true}, {"readonly", false}, {"Note", std::string("x")}, {"EngUnit", std::string("a")}},
        {{"Documentation", std::string("d")}, {"Quality", std::string("Good")}, {"ENGUNIT", std::string("b")}}};
    for (const auto& list : lists)
        for (const bool configToo : {false, true}) {
            // The moved-from argument is a copy, so list is still whole for the second call and
            // for the failure message.
            auto taken = list;
            EXPECT_EQ(visibleTagProperties(std::move(taken), configToo), visibleTagProperties(list, configToo))
                << names(list) << " config " << configToo;
        }

    EXPECT_TRUE(isPassedOnTagProperty("EngUnit"));
    EXPECT_TRUE(isPassedOnTagProperty("Custom1"));
    EXPECT_FALSE(isPassedOnTagProperty("requiressignature"));
}

TEST(TagPropertyView, AlarmLimitSummary) {
    TagAlarmLimits limits{};
    EXPECT_FALSE(alarmLimitsSummaryText(limits));
    // Each limit reads as enabled, setpoint, priority, mode, and the slot decides the name: 0 is
    // hiHi, 1 is hi, 2 is lo. Priority 4 is written as critical, and 7 comes out as low. The
    // disabled slot 3 and the equal mode in slot 2 are skipped, so two limits remain, with their
    // keys in alphabetical order.
    limits[0] = {true, 95.5, 4, std::nullopt};
    limits[1] = {true, 80, 7, 0};
    limits[2] = {true, 10, 2, 2};  // equal: not a threshold
    limits[3] = {false, 1, 1, std::nullopt};
    EXPECT_EQ(*alarmLimitsSummaryText(limits),
              R"({"hi":{"priority":"low","setpoint":80.0},"hiHi":{"priority":"critical","setpoint":95.5}})");
    TagAlarmLimits lowOnly{};
    lowOnly[2] = {true, 5, 0, std::nullopt};  // a lo limit without mode is belowSetpoint
    EXPECT_EQ(*alarmLimitsSummaryText(lowOnly), R"({"lo":{"priority":"diagnostic","setpoint":5.0}})");
    TagAlarmLimits nonThreshold{};
    // All slots are enabled, but none has a threshold mode, so there is no summary at all rather
    // than an empty object.
    for (auto& l : nonThreshold) l = {true, 1, 1, 4};
    EXPECT_FALSE(alarmLimitsSummaryText(nonThreshold));
}

}  // namespace
}  // namespace arvane::api
