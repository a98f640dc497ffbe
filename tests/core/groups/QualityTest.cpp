/*
 * Checks that implausible tag values lower a tag's quality and raise or clear an alarm. The first
 * two tests call the policy parser and the verdict functions directly. The Monitor tests run the
 * full path: a write reaches the tag manager, its change event goes to the monitor through a
 * subscription, and the monitor changes the tag's quality and calls the alarm interface, here a
 * recording fake. Stuck values are found by a sweep instead, called with a chosen time or run by
 * the monitor's own thread. Samples carry explicit timestamps, so rates and durations don't depend
 * on how fast the tests run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/groups/GroupsTestSupport.h"
#include "core/groups/QualityPolicy.h"
#include "core/groups/TagQualityMonitor.h"

using namespace arvane::core;
using groupstest::LogCapture;
using nlohmann::json;

namespace {

// One second in TimePoint units, which are nanoseconds.
constexpr TimePoint kSec = 1'000'000'000;

// For input that must parse. A refusal is recorded together with the parser's error and an empty
// policy is returned, so the caller never dereferences a missing one.
QualityPolicy parsed(const json& j) {
    auto r = parseQualityPolicy(j);
    EXPECT_TRUE(r.policy.has_value()) << j.dump() << " -> " << r.error;
    return r.policy.value_or(QualityPolicy{});
}

// Records each call as a line of text, in order, so a test can compare whole sequences. The lock
// is there because the monitor has a sweep thread besides the thread that writes tags.
struct FakeAlarms final : IPlausibilityAlarms {
    std::mutex m;
    std::vector<std::string> calls;
    void evaluatePlausibility(const std::string& path, std::int32_t priority, const std::string& message) override {
        std::lock_guard g(m);
        calls.push_back("raise " + path + " " + std::to_string(priority) + " " + message);
    }
    bool clearPlausibilityAlarm(const std::string& path, const std::string& note) override {
        std::lock_guard g(m);
        calls.push_back("clear " + path + " [" + note + "]");
        return true;
    }
    // Hands over the calls and leaves the list empty, so each check sees just what happened since
    // the previous take.
    std::vector<std::string> take() {
        std::lock_guard g(m);
        return std::exchange(calls, {});
    }
};

}  // namespace

TEST(QualityPolicy, ParserRefusalsInKeyOrder) {
    // Keys are visited in sorted order, since a JSON object keeps them sorted, and the first fault
    // is reported: "foo" comes before the bad "min". Checks across fields wait until every key has
    // been read, so {max 1, min 2, zeta 1} reports "zeta" and not the reversed range.
    const std::pair<json, std::string> refusals[] = {
        {json(nullptr), "quality must be an object"},
        {json::array(), "quality must be an object"},
        {json("x"), "quality must be an object"},
        {json{{"min", 6}, {"max", 5}}, "quality.min must not be greater than quality.max"},
        {json{{"maxRatePerSec", 0}}, "maxRatePerSec must be greater than 0"},
        {json{{"maxRatePerSec", -1}}, "maxRatePerSec must be greater than 0"},
        {json{{"maxRatePerSec", "1"}}, "maxRatePerSec must be a number"},
        {json{{"stuckAfterSec", 0}}, "stuckAfterSec must be greater than 0"},
        {json{{"stuckAfterSec", 0.5}}, "stuckAfterSec must be at least 1 second"},
        {json{{"stuckAfterSec", 1e12}}, "stuckAfterSec is too large"},
        {json{{"stuckAfterSec", true}}, "stuckAfterSec must be a number"},
        {json{{"min", true}}, "min must be a number"},
        {json{{"alarm", {{"enabled", true}}}},
         "quality.alarm needs at least one check (min, max, maxRatePerSec or stuckAfterSec) to raise it"},
        {json{{"alarm", {{"priority", "High"}}}, {"max", 1}},
         "alarm.priority must be one of diagnostic, low, medium, high, critical"},
        {json{{"alarm", {{"priority", 3}}}}, "alarm.priority must be one of diagnostic, low, medium, high, critical"},
        {json{{"alarm", {{"enabled", "yes"}}}}, "alarm.enabled must be true or false"},
        {json{{"alarm", {{"sound", 1}}}}, "unknown quality.alarm field 'sound'"},
        {json{{"alarm", 3}}, "alarm must be an object"},
        {json{{"foo", 1}, {"min", "x"}}, "unknown quality field 'foo'"},
        {json{{"max", 1}, {"min", 2}, {"zeta", 1}}, "unknown quality field 'zeta'"},
    };
    for (const auto& [input, text] : refusals) {
        const auto r = parseQualityPolicy(input);
        EXPECT_FALSE(r.policy.has_value()) << input.dump();
        EXPECT_EQ(r.error, text) << input.dump();
    }

    EXPECT_FALSE(parsed(json::object()).hasChecks());
    const auto equal = parsed(json{{"min", 5}, {"max", 5}});
    EXPECT_EQ(*equal.min, 5.0);
    // Fractions of a second are cut off, so 2.9 becomes 2. That is why 0.5 is refused above: it
    // would become 0.
    EXPECT_EQ(*parsed(json{{"stuckAfterSec", 2.9}}).stuckAfterSec, 2);
    const auto withAlarm = parsed(json{{"alarm", {{"enabled", true}, {"priority", "critical"}}}, {"max", 10}});
    EXPECT_TRUE(withAlarm.alarm->enabled);
    // Priorities are stored as their zero-based place in diagnostic, low, medium, high, critical.
    // An alarm block without a priority gets 1, which is low, and without an enabled flag it is
    // off.
    EXPECT_EQ(withAlarm.alarm->priority, 4);
    const auto emptyAlarm = parsed(json{{"alarm", json::object()}});
    ASSERT_TRUE(emptyAlarm.alarm.has_value());
    EXPECT_FALSE(emptyAlarm.alarm->enabled);
    EXPECT_EQ(emptyAlarm.alarm->priority, 1);
    // An alarm that is switched off needs no check behind it, so this parses, unlike the enabled
    // one in the refusals.
    EXPECT_FALSE(parsed(json{{"alarm", {{"enabled", false}}}}).hasChecks());
}

TEST(QualityPolicy, VerdictsAndStuckLimits) {
    QualityPolicy range;
    range.min = 0;
    range.max = 100;
    range.maxRatePerSec = 10;
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::optional<double> previous;
        TimePoint prevTime;
        TagValue value;
        TimePoint time;
        PlausibilityVerdict expected;
    };
    // With a limit of 10 per second, going from 0 to 30 in one second is too fast, while 0 to 10
    // sits on the limit and passes. A rate needs an earlier value and a later timestamp; without
    // either, only the range is checked. Bools and texts are not numbers and count as plausible.
    const Case cases[] = {
        {std::nullopt, 0, 100.0, kSec, PlausibilityVerdict::Plausible},   // equal to max
        {std::nullopt, 0, 0, kSec, PlausibilityVerdict::Plausible},       // equal to min
        {std::nullopt, 0, 150.0, kSec, PlausibilityVerdict::OutOfRange},  // first value: no rate
        {0.0, 0, 30.0, kSec, PlausibilityVerdict::TooFast},
        {0.0, 0, 10.0, kSec, PlausibilityVerdict::Plausible},
        {0.0, kSec, 90.0, kSec, PlausibilityVerdict::Plausible},  // not later: no rate
        {0.0, 0, 500.0, kSec, PlausibilityVerdict::OutOfRange},   // range before rate
        {0.0, 0, nanF, kSec, PlausibilityVerdict::OutOfRange},
        {0.0, 0, true, kSec, PlausibilityVerdict::Plausible},
        {0.0, 0, std::string("hot"), kSec, PlausibilityVerdict::Plausible},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkPlausibility(c.previous, c.prevTime, c.value, c.time, range), c.expected)
            << "value index " << c.value.index();
    }
    // NaN is out of range even under a policy without limits.
    EXPECT_EQ(checkPlausibility(std::nullopt, 0, nanF, kSec, QualityPolicy{}), PlausibilityVerdict::OutOfRange);

    QualityPolicy stuck;
    stuck.stuckAfterSec = 10;
    // The limit is inclusive: 9.999 s is not yet stuck, 10 s is. Without stuckAfterSec no duration
    // counts as stuck.
    EXPECT_FALSE(isStuck(0, 9'999'000'000, stuck));
    EXPECT_TRUE(isStuck(0, 10 * kSec, stuck));
    EXPECT_FALSE(isStuck(5, 5, stuck));
    EXPECT_FALSE(isStuck(0, 100 * kSec, QualityPolicy{}));

    EXPECT_EQ(verdictQuality(PlausibilityVerdict::OutOfRange), TagQuality::Bad);
    EXPECT_EQ(verdictQuality(PlausibilityVerdict::TooFast), TagQuality::Uncertain);
    EXPECT_EQ(verdictQuality(PlausibilityVerdict::Stuck), TagQuality::Uncertain);
    // A number outside the enum falls back to the harmless result, Good and "plausible".
    EXPECT_EQ(verdictQuality(static_cast<PlausibilityVerdict>(9)), TagQuality::Good);
    EXPECT_STREQ(verdictReason(PlausibilityVerdict::Stuck), "value unchanged past its stuck limit");
    EXPECT_STREQ(verdictReason(static_cast<PlausibilityVerdict>(9)), "plausible");
    EXPECT_EQ(tagValueAsNumber(TagValue{std::int64_t{7}}), 7.0);
    EXPECT_FALSE(tagValueAsNumber(TagValue{false}).has_value());
}

// Connects a monitor to a real tag manager through a subscription, as the tests need quality
// changes to land on stored tags. All tags start at 0.0 with Good quality.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        tm = groupstest::makeTagManager(dir);
        for (const char* p : {"Tank/Level", "Flow", "Temp", "Flag"}) tm->createTag("DEFAULT", p, groupstest::good(0.0));
        watch();
    }
    // A fresh monitor on the same tags, reading `clock` (empty: the real one).
    void watch(TagQualityMonitor::Clock clock = {}) {
        // The old subscription goes first, because its callback reaches whatever monitor points to
        // at that moment. The alarms are attached before the new subscription, so no event is
        // handled without them.
        if (monitor) tm->unsubscribe(sub);
        monitor = std::make_unique<TagQualityMonitor>(tm.get(), std::move(clock));
        monitor->setAlarms(&alarms);
        sub = tm->subscribeToAll([this](const TagChangeEvent& e) { monitor->onTagChange(e); });
    }
    void TearDown() override {
        // Unsubscribing comes before the reset, or a late event would call into a destroyed
        // monitor.
        tm->unsubscribe(sub);
        monitor.reset();
    }
    // Takes the sample time from the caller, since rates and stuck periods are measured from it.
    void write(const std::string& path, TagValue v, TimePoint t) {
        tm->writeTag(path, TagSample{std::move(v), TagQuality::Good, t});
    }
    TagQuality quality(const std::string& p) { return tm->readTag(p)->quality; }

    groupstest::TempDir dir;
    std::unique_ptr<TagManager> tm;
    // Declared before monitor, which keeps a pointer to it, so it is destroyed later.
    FakeAlarms alarms;
    std::unique_ptr<TagQualityMonitor> monitor;
    SubscriptionId sub = 0;
};

TEST_F(Monitor, RangeRateAndStuckLowerQualityOnly) {
    LogCapture log;
    // Each call replaces the whole set, so tags left out of a later call are no longer checked.
    monitor->replacePolicies({{"[DEFAULT]Tank/Level", parsed(json{{"max", 100}})},
                              {"[DEFAULT]Flow", parsed(json{{"maxRatePerSec", 10}})},
                              {"[DEFAULT]Temp", parsed(json{{"stuckAfterSec", 5}})},
                              {"[DEFAULT]Flag", parsed(json{{"max", 1}})}});
    EXPECT_EQ(monitor->policyCount(), 4u);

    write("[DEFAULT]Tank/Level", 150.0, 1 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Tank/Level"), TagQuality::Bad);
    EXPECT_TRUE(log.has("[TagQualityMonitor] '[DEFAULT]Tank/Level' \xE2\x80\x94 value outside its plausible range "
                        "(quality \xE2\x86\x92 Bad)"));
    write("[DEFAULT]Tank/Level", 50.0, 2 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Tank/Level"), TagQuality::Good);

    write("[DEFAULT]Flow", 0.0, 10 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Flow"), TagQuality::Good);  // first value is never too fast
    // 30 in one second against a limit of 10. A rate fault gives Uncertain, whereas the range
    // fault above gave Bad.
    write("[DEFAULT]Flow", 30.0, 11 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Flow"), TagQuality::Uncertain);

    tm->writeTag("[DEFAULT]Flag", TagSample{TagValue{true}, TagQuality::Good, kSec});
    EXPECT_EQ(quality("[DEFAULT]Flag"), TagQuality::Good);  // bools are not evaluated

    // Stuck: reported once per stretch, restarted by a change.
    write("[DEFAULT]Temp", 7.0, 0);
    // Writing the same value doesn't restart the period. It still counts from 0, so with a limit
    // of 5 s the sweep at 4 s finds nothing and the one at 5 s does; a restart at 3 s would have
    // put that off to 8 s.
    write("[DEFAULT]Temp", 7.0, 3 * kSec);
    monitor->sweep(4 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Good);
    monitor->sweep(5 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Uncertain);
    EXPECT_EQ(log.count("'[DEFAULT]Temp' \xE2\x80\x94 value unchanged past its stuck limit"), 1u);
    monitor->sweep(6 * kSec);
    EXPECT_EQ(log.count("'[DEFAULT]Temp' \xE2\x80\x94 value unchanged past its stuck limit"), 1u);
    // The same frozen value committed Good again (a device back from a failure) is still stuck.
    write("[DEFAULT]Temp", 7.0, 6 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Uncertain);
    // A different value starts a new period at 6 s, so the tag is Good at 10 s and stuck again at
    // 11 s.
    write("[DEFAULT]Temp", 7.5, 6 * kSec);
    monitor->sweep(10 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Good);
    monitor->sweep(11 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Uncertain);

    // A failed device (Bad) or a stale tag keeps its quality when the sweep finds it stuck.
    write("[DEFAULT]Temp", 8.0, 20 * kSec);
    // Set after the write, so the period that began at 20 s is over by the sweep at 30 s while the
    // quality is already worse than Uncertain.
    tm->setQuality("[DEFAULT]Temp", TagQuality::Bad);
    monitor->sweep(30 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Bad);
    write("[DEFAULT]Temp", 9.0, 40 * kSec);
    tm->setQuality("[DEFAULT]Temp", TagQuality::Stale);
    monitor->sweep(50 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Stale);

    // An out-of-range tag that is then stuck stays Bad rather than being raised to Uncertain.
    QualityPolicy both = parsed(json{{"max", 100}, {"stuckAfterSec", 5}});
    monitor->replacePolicies({{"[DEFAULT]Tank/Level", both}});
    write("[DEFAULT]Tank/Level", 500.0, 60 * kSec);
    monitor->sweep(70 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Tank/Level"), TagQuality::Bad);
}

TEST_F(Monitor, IgnoredEventsAndNaN) {
    monitor->replacePolicies({{"[DEFAULT]Temp", parsed(json{{"stuckAfterSec", 5}})}});
    // The tag manager stores a NaN with Bad quality; a source that publishes
    // one as Good still never looks stuck, as every NaN restarts the timer.
    TagChangeEvent nan;
    nan.fullPath = "[DEFAULT]Temp";
    nan.value = std::nan("");
    nan.quality = TagQuality::Good;
    // Events arrive at 0, 3, 6 and 9 s. NaN never equals itself, so each one counts as a change
    // and only 1 s has passed at the sweep; had they counted as equal, it would be 10 s against a
    // limit of 5.
    for (int i = 0; i < 4; ++i) {
        nan.timestamp = i * 3 * kSec;
        monitor->onTagChange(nan);
    }
    monitor->sweep(10 * kSec);
    EXPECT_EQ(quality("[DEFAULT]Temp"), TagQuality::Good);

    // Bad, quality-only and command events leave the watched state alone.
    monitor->replacePolicies({{"[DEFAULT]Flow", parsed(json{{"max", 10}})}});
    TagChangeEvent e;
    e.fullPath = "[DEFAULT]Flow";
    // 50 is above the limit of 10, so evaluating any one of the three events would turn the tag
    // Bad. Each event has just one reason to be skipped.
    e.value = 50.0;
    e.quality = TagQuality::Bad;
    monitor->onTagChange(e);
    e.quality = TagQuality::Good;
    e.qualityOnly = true;
    monitor->onTagChange(e);
    e.qualityOnly = false;
    e.commanded = true;
    monitor->onTagChange(e);
    EXPECT_EQ(quality("[DEFAULT]Flow"), TagQuality::Good);
}

TEST_F(Monitor, PlausibilityAlarmFollowsTheCondition) {
    monitor->replacePolicies(
        {{"[DEFAULT]Tank/Level", parsed(json{{"max", 100}, {"maxRatePerSec", 10}, {"alarm", {{"enabled", true}}}})}});
    write("[DEFAULT]Tank/Level", 150.0, 1 * kSec);
    EXPECT_EQ(alarms.take(), (std::vector<std::string>{
                                 "raise [DEFAULT]Tank/Level 1 [DEFAULT]Tank/Level implausible: value outside its "
                                 "plausible range"}));
    // 60 less over 99 seconds is a slow move back into range, which clears the alarm. The next
    // write falls 80 in one second and raises it again with the other reason, hence a clear and a
    // raise in one take.
    write("[DEFAULT]Tank/Level", 90.0, 100 * kSec);
    write("[DEFAULT]Tank/Level", 10.0, 101 * kSec);  // 80 per second
    EXPECT_EQ(alarms.take(), (std::vector<std::string>{
                                 "clear [DEFAULT]Tank/Level []",
                                 "raise [DEFAULT]Tank/Level 1 [DEFAULT]Tank/Level implausible: value moved faster "
                                 "than its rate limit"}));
    // 2 per second is within the limit. A return to plausible values clears with an empty note;
    // the notes below mark the other causes.
    write("[DEFAULT]Tank/Level", 12.0, 102 * kSec);
    EXPECT_EQ(alarms.take(), (std::vector<std::string>{"clear [DEFAULT]Tank/Level []"}));

    // Switching the alarm off clears it; removing the checks clears it with its own note.
    write("[DEFAULT]Tank/Level", 150.0, 200 * kSec);
    // Discards the raise caused by the write of 150, so the next check sees the clear alone.
    alarms.take();
    monitor->replacePolicies({{"[DEFAULT]Tank/Level", parsed(json{{"max", 100}})}});
    EXPECT_EQ(alarms.take(), (std::vector<std::string>{"clear [DEFAULT]Tank/Level [alarm when implausible turned off]"}));
    // No value is written in between: the tag is still out of range, and that remembered condition
    // raises the alarm as soon as it is enabled again.
    monitor->replacePolicies({{"[DEFAULT]Tank/Level", parsed(json{{"max", 100}, {"alarm", {{"enabled", true}}}})}});
    EXPECT_EQ(alarms.take().size(), 1u);  // re-raised for the carried-over condition
    // A policy without checks counts as no policy, so the tag also drops out of the count.
    monitor->replacePolicies({{"[DEFAULT]Tank/Level", QualityPolicy{}}});
    EXPECT_EQ(alarms.take(),
              (std::vector<std::string>{"clear [DEFAULT]Tank/Level [plausibility checks removed from the tag]"}));
    EXPECT_EQ(monitor->policyCount(), 0u);

    // Evaluation disabled on the tag clears a raised alarm.
    monitor->replacePolicies({{"[DEFAULT]Flow", parsed(json{{"max", 10}, {"alarm", {{"enabled", true}}}})}});
    write("[DEFAULT]Flow", 50.0, 10 * kSec);
    alarms.take();
    ASSERT_TRUE(tm->setTagProperty("[DEFAULT]Flow", "AlarmEvalEnabled", TagValue{false}));
    // 5 is plausible again, so an ordinary clear would carry an empty note; the note shows that
    // the disabled evaluation is what decided.
    write("[DEFAULT]Flow", 5.0, 11 * kSec);
    EXPECT_EQ(alarms.take(), (std::vector<std::string>{"clear [DEFAULT]Flow [alarm evaluation disabled on the tag]"}));
}

TEST_F(Monitor, SweepThreadStartsOnlyForStuckLimits) {
    LogCapture log;
    monitor->setSweepPeriod(10);
    // Stopping a monitor that was never started is allowed and logs nothing.
    monitor->stop();
    EXPECT_EQ(log.count("stuck sweep stopped"), 0u);
    monitor->replacePolicies({{"[DEFAULT]Flow", parsed(json{{"max", 10}})}});
    monitor->start();
    EXPECT_EQ(log.count(spdlog::level::debug,
                        "[TagQualityMonitor] no stuckAfterSec limits \xE2\x80\x94 sweep thread not started"),
              1u);
    EXPECT_EQ(log.count("stuck sweep started"), 0u);

    // Written by the test and read by the sweep thread through the clock, so each access takes
    // clockLock.
    TimePoint fakeNow = 0;
    std::mutex clockLock;
    // The sweep has to be stopped before watch replaces the monitor it belongs to.
    monitor->stop();
    watch([&] {
        std::lock_guard g(clockLock);
        return fakeNow;
    });
    monitor->setSweepPeriod(10);
    // Started while there is no stuck limit yet; the thread comes up only when replacePolicies
    // brings the first one.
    monitor->start();
    monitor->replacePolicies({{"[DEFAULT]Temp", parsed(json{{"stuckAfterSec", 1}})}});
    EXPECT_TRUE(log.has("[TagQualityMonitor] stuck sweep started"));
    write("[DEFAULT]Temp", 3.0, 0);
    {
        std::lock_guard g(clockLock);
        // The value has now stood for 2 s against a limit of 1 s. Only the clock moves, with no
        // further write, so the sweep thread alone can notice it.
        fakeNow = 2 * kSec;
    }
    // The change comes from another thread at its next pass, so the test polls for it rather than
    // checking once.
    EXPECT_TRUE(groupstest::waitFor([&] { return quality("[DEFAULT]Temp") == TagQuality::Uncertain; }));
    // The clock refers to locals of this test, which are gone by the time TearDown runs, so the
    // thread must end here.
    monitor->stop();
    EXPECT_TRUE(log.has("[TagQualityMonitor] stuck sweep stopped"));
}
