/*
 * Checks the single pass that feeds the values tags already hold to an alarm evaluator. Real tags
 * go into a tag manager, and a fake evaluator records what reaches it, to be compared with the
 * count returned.
 */
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/features/alarms/AlarmsWiring.h"
#include "core/tags/EventBus.h"
#include "core/tags/IAlarmEvaluator.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "support/TempDir.h"

namespace arvane::app {
namespace {

class FakeAlarms final : public core::IAlarmEvaluator {
public:
    bool hasAlarmConfig(const std::string& path) const override { return path.find("Alarmed") != std::string::npos; }
    void setEvaluationEnabled(const std::string&, bool) override {}
    // Keyed by path, so a repeated call would overwrite its entry; the returned count has to
    // reveal repeats.
    void onTagValue(const std::string& path, double value) override { seen[path] = value; }
    std::map<std::string, double> seen;
};

TEST(AlarmAttach, EvaluatesTheCurrentValueOfEveryAlarmedTagOnce) {
    const kordo::testsupport::TempDir dir("alarm-attach");
    auto bus = std::make_unique<core::EventBus>();
    auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir.path() / "m.db").string());
    core::TagManager tags(std::move(provider), std::move(bus));
    const auto good = [](core::TagValue v) { return core::TagSample{std::move(v), core::TagQuality::Good, 1}; };
    // Stored as a 32-bit integer, it reaches the evaluator as the double 87.0.
    tags.registerTagInProvider("DEFAULT", "AlarmedLevel", good(std::int32_t{87}), false, "");
    tags.registerTagInProvider("DEFAULT", "AlarmedText", good(std::string("high")), false, "");
    tags.registerTagInProvider("DEFAULT", "AlarmedBad", core::TagSample{42.0, core::TagQuality::Bad, 1}, false, "");
    tags.registerTagInProvider("DEFAULT", "Plain", good(5.0), false, "");
    FakeAlarms alarms;
    // One of four: the text is not a number, the bad sample is not evaluated, and Plain has no
    // alarm.
    EXPECT_EQ(evaluateAlarmedTagsOnce(tags, alarms), 1u);
    ASSERT_EQ(alarms.seen.size(), 1u);
    EXPECT_EQ(alarms.seen.begin()->second, 87.0);
    EXPECT_NE(alarms.seen.begin()->first.find("AlarmedLevel"), std::string::npos);
}

}  // namespace
}  // namespace arvane::app
