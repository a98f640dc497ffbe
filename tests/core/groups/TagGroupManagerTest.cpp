/*
 * Checks how tag groups become polling rates, due lists and staleness marks. Applying groups
 * assigns tags to rates; leases and the expression evaluator then move leased and driven tags
 * between their fast and slow rate, and rate listeners are told of changes. Tags of one rate share
 * a bucket with one phase, from which due lists are drawn. The schedule is mostly driven by hand:
 * collectDueTags and runPass take the time as an argument, and the first call only sets the phase,
 * so a test needs that call before it can expect due tags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/groups/GroupsTestSupport.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagGroupRate.h"
#include "core/tags/DeviceTagRegistry.h"

using namespace arvane::core;
using namespace std::chrono_literals;
using groupstest::LogCapture;

namespace {

// The slow rate matters only for leased and driven groups. The stale window is rateMs times
// staleMultiplier, so 100 ms with the default 3 gives 300 ms, and a multiplier of 0 turns
// staleness off.
TagGroup group(const std::string& name, TagGroupMode mode, std::int64_t rateMs, std::int64_t slowRateMs = 60000,
               bool enabled = true, std::int32_t staleMultiplier = 3) {
    TagGroup g;
    g.name = name;
    g.mode = mode;
    g.rateMs = rateMs;
    g.slowRateMs = slowRateMs;
    g.enabled = enabled;
    g.staleMultiplier = staleMultiplier;
    return g;
}

// Keys each group by its own name, as applyGroups expects. A later group of the same name replaces
// the earlier one.
std::map<std::string, TagGroup> groupSet(std::initializer_list<TagGroup> list) {
    std::map<std::string, TagGroup> out;
    for (const auto& g : list) out[g.name] = g;
    return out;
}

// Lets due lists be compared without regard to their order, which these tests do not fix.
std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Records rate notifications.
struct RateLog {
    // Guards calls, since a listener runs on whichever thread delivers the notification.
    std::mutex m;
    std::vector<std::pair<std::string, std::int64_t>> calls;
    // The callback keeps a pointer to this log, so the log must stay in place for as long as a
    // delivery can reach it.
    RateListener listener() {
        return [this](const std::string& p, std::int64_t r) {
            std::lock_guard g(m);
            calls.emplace_back(p, r);
        };
    }
    // Empties the log as it reads it, so each call returns only what was told since the one
    // before.
    std::vector<std::pair<std::string, std::int64_t>> take() {
        std::lock_guard g(m);
        return std::exchange(calls, {});
    }
};

}  // namespace

// Tests the rate choice alone, without a manager. A result of 0 means the tag is not polled.
TEST(TagGroupRate, RateForEveryModeAndState) {
    struct Case {
        TagGroupMode mode;
        bool enabled;
        std::int64_t slow;
        std::int32_t leases;
        bool drivenFast;
        std::int64_t expected;
    };
    // The fast rate is 500 throughout. Disabled wins over everything: three leases and a true
    // expression still give 0. Leased groups look only at the lease count and driven groups only
    // at the expression, so nine leases on a driven group that is not driven fast leave it at
    // 10000. A slow rate of 0 stops a leased group while nobody holds a lease.
    const Case cases[] = {
        {TagGroupMode::Direct, true, 60000, 0, false, 500},   {TagGroupMode::Direct, false, 60000, 3, true, 0},
        {TagGroupMode::Leased, true, 10000, 0, true, 10000},  {TagGroupMode::Leased, true, 10000, 2, false, 500},
        {TagGroupMode::Leased, true, 0, 0, true, 0},          {TagGroupMode::Leased, false, 10000, 5, true, 0},
        {TagGroupMode::Driven, true, 10000, 0, true, 500},    {TagGroupMode::Driven, true, 10000, 9, false, 10000},
        {TagGroupMode::Driven, false, 10000, 0, true, 0},
    };
    for (const auto& c : cases) {
        const TagGroup g = group("g", c.mode, 500, c.slow, c.enabled);
        EXPECT_EQ(rateFor(g, c.leases, c.drivenFast), c.expected)
            << "mode " << static_cast<int>(c.mode) << " enabled " << c.enabled << " leases " << c.leases;
    }
    EXPECT_EQ(builtInDefaultGroup().name, "default");
    EXPECT_EQ(builtInDefaultGroup().rateMs, 1000);
}

TEST(TagGroupManager, LookupFallsBackToDefaultAndNormalisesPaths) {
    LogCapture log;
    TagGroupManager m;
    // Before any groups are applied, lookups already answer with the built-in default.
    EXPECT_EQ(m.groupNameFor("[x]A"), "default");
    EXPECT_EQ(m.effectiveRateMs("[x]A"), 1000);

    // The set brings its own "default" at 2000 ms, which takes the place of the built-in 1000 ms.
    // The assignment to "missing" is kept but resolves to "default".
    m.applyGroups(groupSet({group("fast", TagGroupMode::Direct, 250), group("default", TagGroupMode::Direct, 2000)}),
                  {{"[plc]A", "fast"}, {"[PLC]B", "missing"}});
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "[TagGroupManager] Tag '[PLC]B' names unknown group 'missing' \xE2\x80\x94 falling back to "
                        "'default'."),
              1u);
    EXPECT_TRUE(log.has("[TagGroupManager] Applied 2 group(s) across 2 assigned tag(s)."));
    // The bracketed prefix is matched without regard to case, so three spellings reach the same
    // assignment.
    EXPECT_EQ(m.groupNameFor("[Plc]A"), "fast");
    EXPECT_EQ(m.effectiveRateMs("[pLc]A"), 250);
    EXPECT_EQ(m.groupNameFor("[PLC]B"), "default");
    EXPECT_EQ(m.effectiveRateMs("[PLC]unassigned"), 2000);
    EXPECT_EQ(m.groupNamesFor({"[plc]A", "[PLC]B", "[z]q"}), (std::vector<std::string>{"fast", "default", "default"}));
    // Paths come back in the normalised spelling with the prefix in upper case, including the tag
    // whose group is unknown.
    EXPECT_EQ(m.assignedTags(), (std::vector<std::string>{"[PLC]A", "[PLC]B"}));

    // An empty set resolves everything to the built-in default.
    m.applyGroups({}, {{"[PLC]A", "fast"}});
    EXPECT_EQ(m.groupInfoFor("[PLC]A").rateMs, 1000);
    EXPECT_EQ(m.groupNameFor("[PLC]A"), "default");
}

TEST(TagGroupManager, LeasesDriveLeasedRatesAndTellListenersOnce) {
    LogCapture log;
    TagGroupManager m;
    RateLog rates;
    // The listener is added before the groups are applied, so that it hears the first rates as
    // well.
    m.addRateListener(rates.listener());
    m.applyGroups(groupSet({group("watch", TagGroupMode::Leased, 500, 10000)}),
                  {{"[dev]T", "watch"}, {"[DEV]U", "watch"}});
    // The first note of every assigned tag is told.
    auto first = rates.take();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(m.effectiveRateMs("[DEV]T"), 10000);

    // The first lease takes the tag from the slow 10000 to the fast 500. Only steps between zero
    // and one lease change the rate, so only they are told.
    m.acquireLease("[dev]T");
    EXPECT_EQ(rates.take(), (std::vector<std::pair<std::string, std::int64_t>>{{"[DEV]T", 500}}));
    m.acquireLease("[DEV]T");  // two spellings, one count
    EXPECT_TRUE(rates.take().empty());
    EXPECT_EQ(m.leaseCount("[dEv]T"), 2);
    // One of two leases remains, so the rate stays fast. The next release drops the count to 0 and
    // brings back 10000.
    m.releaseLease("[DEV]T");
    EXPECT_TRUE(rates.take().empty());
    m.releaseLease("[DEV]T");
    EXPECT_EQ(rates.take(), (std::vector<std::pair<std::string, std::int64_t>>{{"[DEV]T", 10000}}));
    EXPECT_EQ(m.leaseCount("[DEV]T"), 0);

    // A release without an acquire is clamped, logged and tells nobody.
    m.releaseLease("[dev]U");
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "[TagGroupManager] Lease released for '[dev]U' with no matching acquire \xE2\x80\x94 clamping at "
                        "0. This indicates a bug in the caller."),
              1u);
    EXPECT_EQ(m.leaseCount("[DEV]U"), 0);
    EXPECT_TRUE(rates.take().empty());

    // Leases exist only on assigned tags and go with their assignment.
    m.acquireLease("[DEV]nobody");
    EXPECT_EQ(m.leaseCount("[DEV]nobody"), 0);
    m.releaseLease("[DEV]nobody");
    EXPECT_EQ(log.count("with no matching acquire"), 1u);
    // An implicit lease works on the rate like an acquired one.
    m.holdImplicitLease("[DEV]U");
    EXPECT_TRUE(log.has("[TagGroupManager] Implicit lease held on '[DEV]U' (history/alarm)."));
    EXPECT_EQ(m.effectiveRateMs("[DEV]U"), 500);
    // U leaves the assignments and loses its lease with them. When it is assigned again below it
    // starts from zero leases, at the slow rate.
    m.applyGroups(groupSet({group("watch", TagGroupMode::Leased, 500, 10000)}), {{"[DEV]T", "watch"}});
    EXPECT_EQ(m.leaseCount("[DEV]U"), 0);
    m.applyGroups(groupSet({group("watch", TagGroupMode::Leased, 500, 10000)}),
                  {{"[DEV]T", "watch"}, {"[DEV]U", "watch"}});
    EXPECT_EQ(m.effectiveRateMs("[DEV]U"), 10000);
}

TEST(TagGroupManager, ApplyGroupsTellsOnlyNewAndChangedRatesAndDisabledIsZero) {
    TagGroupManager m;
    RateLog rates;
    m.addRateListener(rates.listener());
    m.applyGroups(groupSet({group("a", TagGroupMode::Direct, 100), group("b", TagGroupMode::Direct, 200)}),
                  {{"[P]x", "a"}, {"[P]y", "b"}});
    // Drops the first notifications, so that only the effect of the second apply is left to
    // compare.
    rates.take();
    // x keeps 100 ms and is not told again. y is told 0 because its group is now disabled,
    // whatever its new rate of 300, and z is told as newly assigned.
    m.applyGroups(groupSet({group("a", TagGroupMode::Direct, 100), group("b", TagGroupMode::Direct, 300, 0, false)}),
                  {{"[P]x", "a"}, {"[P]y", "b"}, {"[P]z", "a"}});
    const auto calls = rates.take();
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::int64_t>>{{"[P]y", 0}, {"[P]z", 100}}));
}

TEST(TagGroupManager, DrivenGroupsFollowTheirEvaluator) {
    LogCapture log;
    TagGroupManager m;
    RateLog rates;
    m.addRateListener(rates.listener());
    m.applyGroups(groupSet({group("drv", TagGroupMode::Driven, 100, 5000), group("noexpr", TagGroupMode::Driven, 50)}),
                  {{"[P]d", "drv"}, {"[P]e", "noexpr"}});
    // This is a copy, so the expression takes effect only when the changed group is applied again
    // below.
    auto g = m.groupInfoFor("[P]d");
    g.drivingExpression = "{[P]run} > 0";
    m.applyGroups(groupSet({g, group("noexpr", TagGroupMode::Driven, 50)}), {{"[P]d", "drv"}, {"[P]e", "noexpr"}});
    rates.take();

    std::atomic<int> answer{1};  // 1 true, 0 false, -1 nothing
    // The evaluator must see only the text of "drv". The group without an expression is never
    // passed to it, as an empty text would fail the check inside.
    m.setExpressionEvaluator([&](const std::string& text) -> std::optional<bool> {
        EXPECT_EQ(text, "{[P]run} > 0");
        if (answer < 0) return std::nullopt;
        return answer == 1;
    });
    // Only differences between time points matter, so the base is arbitrary.
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    // The second argument is the wall-clock time in nanoseconds for the staleness check. With no
    // tag manager set there are no qualities to judge, and 0 will do.
    m.runPass(t0, 0);
    EXPECT_EQ(log.count(spdlog::level::warn, "[TagGroupManager] Driven group 'noexpr' could not evaluate its "
                                             "expression \xE2\x80\x94 running at the fast rate."),
              1u);
    // A driven group runs fast until its expression says otherwise, so a true answer changes
    // nothing.
    EXPECT_TRUE(rates.take().empty());  // true keeps the fast rate

    answer = 0;
    m.runPass(t0 + 1ms, 0);
    // Queued by the scheduler, delivered by the next operation that delivers.
    m.acquireLease("[P]d");
    EXPECT_EQ(rates.take(), (std::vector<std::pair<std::string, std::int64_t>>{{"[P]d", 5000}}));
    // The answer is still false, so no further change is queued.
    m.runPass(t0 + 2ms, 0);
    m.acquireLease("[P]d");
    EXPECT_TRUE(rates.take().empty());
    EXPECT_EQ(m.effectiveRateMs("[P]d"), 5000);

    // No answer counts as fast: too much polling is preferred to missing changes.
    answer = -1;
    m.runPass(t0 + 3ms, 0);
    EXPECT_EQ(m.effectiveRateMs("[P]d"), 100);
    EXPECT_EQ(log.count("Driven group 'drv' could not evaluate"), 1u);
    // Once for each of the four passes: the warning is repeated for as long as the expression
    // cannot be evaluated.
    EXPECT_EQ(log.count("Driven group 'noexpr' could not evaluate"), 4u);
}

TEST(TagGroupScheduler, DueListsFollowRateBucketsAndSkipMissedPeriods) {
    TagGroupManager m;
    m.applyGroups(groupSet({group("fast", TagGroupMode::Direct, 250), group("slow", TagGroupMode::Direct, 1000),
                            group("off", TagGroupMode::Direct, 100, 0, false),
                            group("idle", TagGroupMode::Leased, 100, 0)}),
                  {{"[DEV1]A", "fast"}, {"[DEV1]B", "slow"}, {"[DEV2]C", "fast"}, {"[DEV2]D", "off"},
                   {"[DEV2]E", "idle"}});
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    // The first call sets the phase of each bucket, so the 250 ms tags fall due at 250, 500 and so
    // on, counted from t0.
    EXPECT_TRUE(m.collectDueTags(t0).empty());
    const std::set<std::string> fast{"[DEV1]A", "[DEV2]C"};
    const std::set<std::string> both{"[DEV1]A", "[DEV1]B", "[DEV2]C"};
    EXPECT_TRUE(m.collectDueTags(t0 + 249ms).empty());
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 250ms)), fast);
    EXPECT_TRUE(m.collectDueTags(t0 + 250ms).empty());  // once per due time
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 500ms)), fast);
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 750ms)), fast);
    // Fourth period of the fast bucket and first of the slow one, so both are in one list. The
    // disabled group and the leased one without a lease (slow rate 0) never appear.
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 1000ms)), both);
    // 3.5 periods late: delivered once, then back on the grid.
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 1875ms)), fast);
    EXPECT_TRUE(m.collectDueTags(t0 + 1999ms).empty());
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 2000ms)), both);

    // A rate that joins an existing bucket keeps that bucket's phase.
    m.acquireLease("[DEV2]E");
    m.applyGroups(groupSet({group("fast", TagGroupMode::Direct, 250), group("slow", TagGroupMode::Direct, 1000),
                            group("idle", TagGroupMode::Leased, 250, 0)}),
                  {{"[DEV1]A", "fast"}, {"[DEV2]E", "idle"}});
    // E joins the 250 ms bucket, next due at 2250. A bucket of its own, started at 2100, would not
    // be due until 2350.
    EXPECT_TRUE(m.collectDueTags(t0 + 2100ms).empty());
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 2250ms)), (std::set<std::string>{"[DEV1]A", "[DEV2]E"}));
}

TEST(TagGroupScheduler, RunPassDeliversToListenersAndReportsTheDeadline) {
    TagGroupManager m;
    m.applyGroups(groupSet({group("g", TagGroupMode::Direct, 300)}), {{"[D]x", "g"}});
    std::vector<std::vector<std::string>> seen;
    const auto id = m.addDueTagsListener([&](const std::vector<std::string>& due) { seen.push_back(due); });
    const auto t0 = std::chrono::steady_clock::time_point{} + 50s;
    auto deadline = m.runPass(t0, 0);
    ASSERT_TRUE(deadline.has_value());
    // The tag is due at 300 ms, but the wait is capped at 250. The next pass then returns the real
    // due time.
    EXPECT_EQ(*deadline, t0 + 250ms);  // never sleeps more than 250 ms
    deadline = m.runPass(t0 + 250ms, 0);
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline, t0 + 300ms);
    // A pass that finds tags due returns no deadline. It does so at 600 ms as well, after the
    // listener has gone.
    EXPECT_FALSE(m.runPass(t0 + 300ms, 0).has_value());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"[D]x"}));
    m.removeDueTagsListener(id);
    EXPECT_FALSE(m.runPass(t0 + 600ms, 0).has_value());
    EXPECT_EQ(seen.size(), 1u);
}

// Device-scoped listeners hear only their own device's due tags, follow
// binding changes, and keep the schedule's phase through regrouping.
TEST(TagGroupScheduler, ScopedListenersHearOnlyTheirDevicesDueTags) {
    DeviceTagRegistry registry;
    // A binding gives the tag path, the device and the address on it. Scoped listeners are matched
    // by that device name.
    registry.addBindings({{"[P]a1", "devA", "1"}, {"[P]a2", "devA", "2"}, {"[P]b1", "devB", "1"}});
    TagGroupManager m;
    m.setDeviceTagRegistry(&registry);
    // "[P]memory" has a group but no binding, so it is scheduled without belonging to a device.
    m.applyGroups(groupSet({group("fast", TagGroupMode::Direct, 100), group("slow", TagGroupMode::Direct, 400)}),
                  {{"[P]a1", "fast"}, {"[p]a2", "slow"}, {"[P]b1", "fast"}, {"[P]memory", "fast"}});
    std::map<std::string, std::vector<std::set<std::string>>> heard;
    m.addDueTagsListener([&](const std::vector<std::string>& due) { heard["devA"].push_back(asSet(due)); }, "devA");
    m.addDueTagsListener([&](const std::vector<std::string>& due) { heard["devB"].push_back(asSet(due)); }, "devB");
    m.addDueTagsListener([&](const std::vector<std::string>& due) { heard["idle"].push_back(asSet(due)); }, "idle");
    // No device is named, so this listener hears the full due list.
    m.addDueTagsListener([&](const std::vector<std::string>& due) { heard["all"].push_back(asSet(due)); });
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    m.runPass(t0, 0);
    m.runPass(t0 + 100ms, 0);
    // a2 is on devA too, but its 400 ms period has not passed yet.
    EXPECT_EQ(heard["devA"], (std::vector<std::set<std::string>>{{"[P]a1"}}));
    EXPECT_EQ(heard["devB"], (std::vector<std::set<std::string>>{{"[P]b1"}}));
    EXPECT_EQ(heard["all"], (std::vector<std::set<std::string>>{{"[P]a1", "[P]b1", "[P]memory"}}));
    EXPECT_TRUE(heard["idle"].empty());  // never called with an empty list

    // b1 moves to devA; a2 is regrouped into the fast bucket and joins its phase.
    registry.addBinding({"[P]b1", "devA", "3"});
    m.applyGroups(groupSet({group("fast", TagGroupMode::Direct, 100), group("slow", TagGroupMode::Direct, 400)}),
                  {{"[P]a1", "fast"}, {"[P]a2", "fast"}, {"[P]b1", "fast"}});
    heard.clear();
    // Lies between two due times of the fast bucket and delivers nothing. a2 is then due with the
    // others at 200, not at 150 + 100 = 250.
    m.runPass(t0 + 150ms, 0);
    m.runPass(t0 + 200ms, 0);
    EXPECT_EQ(heard["devA"], (std::vector<std::set<std::string>>{{"[P]a1", "[P]a2", "[P]b1"}}));
    EXPECT_TRUE(heard["devB"].empty());
    EXPECT_EQ(heard["all"], (std::vector<std::set<std::string>>{{"[P]a1", "[P]a2", "[P]b1"}}));

    // A released binding leaves the tag on no device: only unscoped listeners hear it.
    registry.removeBinding("[P]a1");
    heard.clear();
    m.runPass(t0 + 300ms, 0);
    EXPECT_EQ(heard["devA"], (std::vector<std::set<std::string>>{{"[P]a2", "[P]b1"}}));
    EXPECT_EQ(heard["all"], (std::vector<std::set<std::string>>{{"[P]a1", "[P]a2", "[P]b1"}}));
}

TEST(TagGroupScheduler, WithoutARegistryScopedListenersHearEveryDueTag) {
    TagGroupManager m;
    m.applyGroups(groupSet({group("g", TagGroupMode::Direct, 100)}), {{"[P]x", "g"}, {"[P]y", "g"}});
    std::vector<std::set<std::string>> heard;
    // With no registry to map tags to devices the scope cannot be resolved, so the listener gets
    // everything rather than nothing.
    m.addDueTagsListener([&](const std::vector<std::string>& due) { heard.push_back(asSet(due)); }, "dev");
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    m.runPass(t0, 0);
    m.runPass(t0 + 100ms, 0);
    EXPECT_EQ(heard, (std::vector<std::set<std::string>>{{"[P]x", "[P]y"}}));
}

TEST(TagGroupScheduler, LeasesAndRegroupingMoveTagsBetweenRatesAtOnce) {
    TagGroupManager m;
    const auto groups = groupSet(
        {group("leased", TagGroupMode::Leased, 100, 1000), group("off", TagGroupMode::Direct, 100, 0, false)});
    m.applyGroups(groups, {{"[P]t", "leased"}, {"[P]u", "leased"}});
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_TRUE(m.collectDueTags(t0).empty());  // phases the 1000 ms bucket
    // Moves the tag into a 100 ms bucket that did not exist. Its phase is set by the next collect
    // at 50 ms, which makes 150 the first due time.
    m.acquireLease("[P]t");
    EXPECT_TRUE(m.collectDueTags(t0 + 50ms).empty());  // phases the new 100 ms bucket
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 150ms)), (std::set<std::string>{"[P]t"}));
    // Back in the 1000 ms bucket, which u has kept alive with its phase, so both tags are due at
    // 1000.
    m.releaseLease("[P]t");
    EXPECT_TRUE(m.collectDueTags(t0 + 250ms).empty());
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 1000ms)), (std::set<std::string>{"[P]t", "[P]u"}));
    // Into a disabled group: off the schedule; out of the assignments: gone.
    m.applyGroups(groups, {{"[P]t", "off"}});
    EXPECT_TRUE(m.collectDueTags(t0 + 2000ms).empty());
    m.applyGroups(groups, {{"[P]t", "leased"}, {"[P]u", "leased"}});
    m.applyGroups(groups, {{"[P]u", "leased"}});
    // The bucket was emptied in between and lost its phase. Had it kept the old one, u would be
    // due right here at 3000.
    EXPECT_TRUE(m.collectDueTags(t0 + 3000ms).empty());  // a new bucket: first due one period on
    EXPECT_EQ(asSet(m.collectDueTags(t0 + 4000ms)), (std::set<std::string>{"[P]u"}));
}

// Sets up four tags for the staleness checks: P and Q are bound to a device and polled, M is
// polled but bound to no device, and Off is bound but in a disabled group. The manager holds plain
// pointers to the tag manager and the registry, so it is declared after them and destroyed first;
// the directory comes first and outlives them all.
class Staleness : public ::testing::Test {
protected:
    void SetUp() override {
        tm = groupstest::makeTagManager(dir);
        for (const char* p : {"P", "Q", "M", "Off"}) tm->createTag("DEFAULT", p, groupstest::good(1.0));
        registry.addBinding({"[DEFAULT]P", "dev1", "40001"});
        registry.addBinding({"[DEFAULT]Q", "dev1", "40002"});
        registry.addBinding({"[DEFAULT]Off", "dev1", "40003"});
        m.setTagManager(tm.get());
        m.setDeviceTagRegistry(&registry);
        // The "poll" window is 100 ms x 3 = 300 ms.
        m.applyGroups(groupSet({group("poll", TagGroupMode::Direct, 100, 0, true, 3),
                                group("off", TagGroupMode::Direct, 1000, 0, false)}),
                      {{"[DEFAULT]P", "poll"}, {"[DEFAULT]Q", "poll"}, {"[DEFAULT]M", "poll"}, {"[DEFAULT]Off", "off"}});
    }
    // Dereferences the result, so the tag must exist.
    TagQuality quality(const std::string& p) { return tm->readTag(p)->quality; }

    groupstest::TempDir dir;
    std::unique_ptr<TagManager> tm;
    DeviceTagRegistry registry;
    TagGroupManager m;
    // Schedule time, moved by hand. It is separate from the wall-clock time that runPass takes for
    // staleness.
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + 10s;
};

TEST_F(Staleness, MarksAtRateTimesMultiplierAndRestoresOnlyItsOwnMarks) {
    LogCapture log;
    // Nanoseconds since the system clock's epoch, the same scale as the read times it is compared
    // with.
    const auto sysNow = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Records a read without touching the value or the quality.
    tm->noteTagRead("[DEFAULT]P");
    tm->noteTagRead("[DEFAULT]Q");
    // The later of the two reads, so that 320 ms after it both tags are past their window.
    const TimePoint last = std::max(*tm->lastTagReadAt("[DEFAULT]P"), *tm->lastTagReadAt("[DEFAULT]Q"));

    m.runPass(steady, last + 290'000'000);  // inside 3 x 100 ms
    EXPECT_EQ(quality("[DEFAULT]P"), TagQuality::Good);
    // Off is marked although it was never read: a bound tag in a disabled group gets no updates,
    // so no window is awaited.
    EXPECT_EQ(quality("[DEFAULT]Off"), TagQuality::Stale);  // disabled group, polled

    // Waits in real time because read times are real too. Marking at an invented future time would
    // put later reads before the mark, and they could not restore the tag.
    ASSERT_TRUE(groupstest::waitFor([&] { return sysNow() > last + 320'000'000; }));
    m.runPass(steady + 1ms, sysNow());
    // The second pass finds P already marked and must not log it again.
    m.runPass(steady + 2ms, sysNow());
    EXPECT_EQ(quality("[DEFAULT]P"), TagQuality::Stale);
    EXPECT_EQ(quality("[DEFAULT]Q"), TagQuality::Stale);
    EXPECT_EQ(log.count(spdlog::level::debug, "[TagGroupManager] Tag '[DEFAULT]P' had no update within its stale "
                                              "window \xE2\x80\x94 marking Stale."),
              1u);
    EXPECT_EQ(quality("[DEFAULT]M"), TagQuality::Good);  // not device data
    EXPECT_EQ(log.count("[TagGroupManager] Tag '[DEFAULT]M' is not polled device data"), 1u);

    // Q leaves Stale by another road while read in time, then someone else
    // sets it Stale: the old mark must not lift it.
    tm->setQuality("[DEFAULT]Q", TagQuality::Good);
    tm->noteTagRead("[DEFAULT]Q");
    m.runPass(steady + 3ms, *tm->lastTagReadAt("[DEFAULT]Q") + 1'000'000);
    tm->setQuality("[DEFAULT]Q", TagQuality::Stale);
    tm->noteTagRead("[DEFAULT]Q");
    m.runPass(steady + 4ms, *tm->lastTagReadAt("[DEFAULT]Q") + 1'000'000);
    EXPECT_EQ(quality("[DEFAULT]Q"), TagQuality::Stale);

    // A device read after the marking restores P, once.
    ASSERT_TRUE(groupstest::waitFor([&] {
        tm->noteTagRead("[DEFAULT]P");
        m.runPass(steady + 5ms, *tm->lastTagReadAt("[DEFAULT]P") + 1'000'000);
        return quality("[DEFAULT]P") == TagQuality::Good;
    }));
    // P is already Good, so this pass must not restore or log a second time.
    m.runPass(steady + 6ms, *tm->lastTagReadAt("[DEFAULT]P") + 2'000'000);
    EXPECT_EQ(log.count(spdlog::level::debug, "[TagGroupManager] Tag '[DEFAULT]P' is being read within its stale "
                                              "window again \xE2\x80\x94 restoring Good."),
              1u);

    // A Stale set elsewhere on a tag that is not device data stays.
    tm->setQuality("[DEFAULT]M", TagQuality::Stale);
    m.runPass(steady + 7ms, sysNow());
    EXPECT_EQ(quality("[DEFAULT]M"), TagQuality::Stale);
}

// Leaves out two kinds of polled tag: one without a read has no time to measure from, and a
// multiplier of 0 switches the check off. Taken as a window, 10 ms x 0 would be overdue at once.
TEST_F(Staleness, NeverReadTagsAndZeroMultiplierAreNotCandidates) {
    tm->createTag("DEFAULT", "Never", groupstest::good(1.0));
    tm->createTag("DEFAULT", "NoStale", groupstest::good(1.0));
    registry.addBinding({"[DEFAULT]Never", "dev1", "1"});
    registry.addBinding({"[DEFAULT]NoStale", "dev1", "2"});
    m.applyGroups(groupSet({group("poll", TagGroupMode::Direct, 1000), group("z", TagGroupMode::Direct, 10, 0, true, 0)}),
                  {{"[DEFAULT]Never", "poll"}, {"[DEFAULT]NoStale", "z"}});
    tm->noteTagRead("[DEFAULT]NoStale");
    // One hour after the read, in nanoseconds, far beyond any window used here.
    const TimePoint far = *tm->lastTagReadAt("[DEFAULT]NoStale") + 3'600'000'000'000;
    m.runPass(steady, far);
    EXPECT_EQ(quality("[DEFAULT]Never"), TagQuality::Good);
    EXPECT_EQ(quality("[DEFAULT]NoStale"), TagQuality::Good);
}

// A device whose reads keep failing leaves its tags Bad: an overdue or
// disabled poll must not turn that failure into an old value (Stale).
TEST_F(Staleness, BadIsNeverTurnedStale) {
    // Both tags have a read time, so P would be overdue an hour later and Off is in a disabled
    // group. Only their Bad quality keeps them from being marked.
    tm->noteTagRead("[DEFAULT]P");
    tm->noteTagRead("[DEFAULT]Off");
    tm->setQuality("[DEFAULT]P", TagQuality::Bad);
    tm->setQuality("[DEFAULT]Off", TagQuality::Bad);
    const TimePoint far = *tm->lastTagReadAt("[DEFAULT]P") + 3'600'000'000'000;
    m.runPass(steady, far);
    m.runPass(steady + 1ms, far + 1);
    EXPECT_EQ(quality("[DEFAULT]P"), TagQuality::Bad);
    EXPECT_EQ(quality("[DEFAULT]Off"), TagQuality::Bad);
    // Q, overdue but not failed, is marked as usual.
    EXPECT_EQ(quality("[DEFAULT]Q"), TagQuality::Good);  // never read: not a candidate
    // With a read time Q becomes a candidate, which shows that the same pass still marks overdue
    // tags that are not Bad.
    tm->noteTagRead("[DEFAULT]Q");
    m.runPass(steady + 2ms, *tm->lastTagReadAt("[DEFAULT]Q") + 3'600'000'000'000);
    EXPECT_EQ(quality("[DEFAULT]Q"), TagQuality::Stale);
}

// Runs the real scheduler thread. Both tags share the 20 ms bucket, so each full list has two
// entries.
TEST(TagGroupScheduler, ThreadDeliversDueTagsAndStopsPromptly) {
    TagGroupManager m;
    m.applyGroups(groupSet({group("g", TagGroupMode::Direct, 20)}), {{"[D]x", "g"}, {"[D]y", "g"}});
    // Atomic because the listener counts on the scheduler thread while the test reads it here.
    std::atomic<int> lists{0};
    m.addDueTagsListener([&](const std::vector<std::string>& due) {
        if (due.size() == 2) ++lists;
    });
    m.start();
    m.start();  // already running: nothing
    EXPECT_TRUE(groupstest::waitFor([&] { return lists.load() >= 3; }));
    m.stop();
    // No delivery may follow once stop has returned. The 60 ms wait covers three periods.
    const int after = lists.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(lists.load(), after);
    m.stop();  // already stopped: nothing

    // Stopping while asleep does not wait for the deadline.
    TagGroupManager idle;
    idle.start();
    // Gives the thread time to fall asleep before it is stopped.
    std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    idle.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(TagGroupManager, RemovedRateListenerIsNotCalledAfterRemovalReturns) {
    TagGroupManager m;
    // Applied before the listener is added. That listener blocks until released, so a delivery
    // from this call would hang the test.
    m.applyGroups(groupSet({group("l", TagGroupMode::Leased, 100, 1000)}), {{"[P]t", "l"}});
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    // Holds the delivery open until release is set, and notes any call that comes after removal
    // has returned.
    const auto id = m.addRateListener([&](const std::string&, std::int64_t) {
        if (removed) calledAfterRemoval = true;
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    // The lease changes the rate from 1000 to 100, so this thread goes into the listener and stays
    // there.
    std::thread deliverer([&] { m.acquireLease("[P]t"); });
    ASSERT_TRUE(groupstest::waitFor([&] { return inside.load(); }));
    // The flag is set only after removeRateListener returns, so it shows whether removal is still
    // waiting.
    std::thread remover([&] {
        m.removeRateListener(id);
        removed = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(removed.load());  // waits for the delivery in flight
    // Must come before the joins: the deliverer waits for it inside the listener, and the remover
    // waits for the deliverer.
    release = true;
    remover.join();
    deliverer.join();
    // Changes the rate back to 1000, which would call the listener if it were still registered.
    m.releaseLease("[P]t");
    EXPECT_FALSE(calledAfterRemoval.load());
}
