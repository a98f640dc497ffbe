/*
 * Checks how per-tag settings in a JSON configuration turn into live behaviour. The first test
 * calls the history rules directly, as functions from settings to a connection, an interval or an
 * error text. The second applies three documents in turn to the same tag manager, group manager
 * and quality monitor, then looks at write limits, safe states, history routes, groups and log
 * lines. State carries over from one document to the next, so the order of its steps matters:
 * later checks show what a new document removes and what it leaves in force.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/config/HistoryPolicy.h"
#include "core/groups/GroupsTestSupport.h"
#include "core/groups/HistoryHeartbeat.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagPolicyApply.h"
#include "core/groups/TagQualityMonitor.h"

using namespace arvane::core;
using groupstest::LogCapture;
using nlohmann::json;

TEST(HistoryPolicy, RoutingConnectionsAndHeartbeatRules) {
    struct Route {
        std::optional<bool> enabled;
        std::string connection;
        std::string providerDefault;
        std::vector<std::string> configured;
        bool ok;
        std::string expected;  // connection, or the error when refused
    };
    // The rows fix the order of choice: an explicit false wins over everything, then the tag's own
    // connection, then the provider default. With neither connection given, an unset flag means no
    // history, while true falls back on the configured list only if it has exactly one entry; [A,
    // B] is ambiguous and refused. A named connection isn't checked against the list, so "X"
    // passes with only "A" configured.
    const Route routes[] = {
        {false, "F", "A", {"A"}, true, ""},
        {std::nullopt, "", "", {"A"}, true, ""},
        {std::nullopt, "", "A", {"B"}, true, "A"},
        {std::nullopt, "F", "A", {}, true, "F"},
        {true, "", "", {"default"}, true, "default"},
        {true, "", "", {"A", "B"}, false, "historyEnabled requires historyConnection; configured connections: [A, B]"},
        {true, "", "", {}, false, "historyEnabled requires historyConnection; configured connections: []"},
        {true, "X", "", {"A"}, true, "X"},
    };
    for (const auto& r : routes) {
        const auto result = validateHistoryPolicy(r.enabled, r.connection, r.providerDefault, r.configured);
        EXPECT_EQ(result.ok, r.ok);
        EXPECT_EQ(r.ok ? result.connection : result.error, r.expected);
    }

    // A missing or empty connection list stands for the single name "default". A list whose
    // entries carry no usable name is different: it gives no connections at all, and blank names
    // among good ones are dropped.
    EXPECT_EQ(configuredHistoryConnections(json::object()), std::vector<std::string>{"default"});
    EXPECT_EQ(configuredHistoryConnections(json{{"historian", {{"connections", json::array()}}}}),
              std::vector<std::string>{"default"});
    EXPECT_TRUE(configuredHistoryConnections(json{{"historian", {{"connections", {json::object()}}}}}).empty());
    EXPECT_EQ(configuredHistoryConnections(
                  json{{"historian", {{"connections", {{{"name", "A"}}, {{"name", ""}}, {{"name", "B"}}}}}}}),
              (std::vector<std::string>{"A", "B"}));

    // An explicit null counts as absent rather than as a wrong type, so it is neither an error nor
    // a value.
    EXPECT_FALSE(hasNonBooleanHistoryEnabled(json{{"historyEnabled", nullptr}}));
    EXPECT_FALSE(isHistoryEnabled(json{{"historyEnabled", nullptr}}).has_value());
    EXPECT_TRUE(hasNonBooleanHistoryEnabled(json{{"historyEnabled", "yes"}}));
    EXPECT_TRUE(hasNonBooleanHistoryEnabled(json{{"historyEnabled", 1}}));

    // The upper limit is tested before wholeness: 604800.5 is both too large and fractional, and
    // is reported as too large. The limit itself, 604800, is still allowed.
    const std::pair<json, std::string> intervals[] = {
        {json(0), ""},
        {json(604800), ""},
        {json(nullptr), ""},
        {json(604801), "historyMaxIntervalSec must be at most 604800 (7 days)"},
        {json(604800.5), "historyMaxIntervalSec must be at most 604800 (7 days)"},
        {json(1.5), "historyMaxIntervalSec must be a whole number of seconds"},
        {json(-1), "historyMaxIntervalSec must not be negative (0 turns it off)"},
        {json("60"), "historyMaxIntervalSec must be a number of seconds"},
        {json(true), "historyMaxIntervalSec must be a number of seconds"},
    };
    for (const auto& [value, text] : intervals) EXPECT_EQ(validateHistoryMaxInterval(value), text) << value.dump();
    // The reader never reports an error. A whole number written as 60.0 gives 60, and whatever the
    // validator would refuse gives 0, which means no heartbeat.
    EXPECT_EQ(historyMaxIntervalSecOf(json{{"historyMaxIntervalSec", 60.0}}), 60);
    EXPECT_EQ(historyMaxIntervalSecOf(json{{"historyMaxIntervalSec", 1.5}}), 0);
    EXPECT_EQ(historyMaxIntervalSecOf(json{{"historyMaxIntervalSec", "60"}}), 0);
    EXPECT_EQ(historyMaxIntervalSecOf(json::array()), 0);
}

class PolicyApply : public ::testing::Test {
protected:
    void SetUp() override {
        tm = groupstest::makeTagManager(dir);
        groupstest::addProvider(*tm, dir, "PLANT");
        // The tags exist before a policy is applied, so the routes and safe states in the test act
        // on real tags.
        for (const char* p : {"Speed", "Valve", "Hist", "Off"}) tm->createTag("PLANT", p, groupstest::good(0.0));
        tm->createTag("DEFAULT", "Plain", groupstest::good(0.0));
    }
    // Dereferences the result unchecked, so path must name an existing tag. An empty string means
    // the tag has no history route.
    std::string routeOf(const std::string& path) { return tm->readForHistory(path)->historyConnection; }

    // Declared before tm so that it is destroyed after it; the tag manager works in this folder.
    groupstest::TempDir dir;
    std::unique_ptr<TagManager> tm;
};

TEST_F(PolicyApply, InstallsLimitsSafeStatesRoutingAndPlausibility) {
    // Capturing starts before the first apply, as the messages checked below are logged during it.
    LogCapture log;
    TagGroupManager groups;
    TagQualityMonitor monitor(tm.get());
    // Speed is listed twice, under providers and again under projects, to show which entry wins.
    // "plant" in lower case has to match PLANT, and the provider without a name stands for
    // DEFAULT. The entry without a path carries limits that must not be applied to anything.
    const json doc = json::parse(R"({
      "historian": {"connections": [{"name": "A"}, {"name": "B"}]},
      "tagGroups": [{"name": "fast", "rateMs": 100}],
      "providers": [
        {"name": "plant", "defaultHistoryConnection": "A", "tags": [
          {"path": "Speed", "tagGroup": "fast", "maxWritesPerSec": 0.001, "safeState": 7,
           "quality": {"max": 10}, "historyEnabled": null},
          {"path": "Valve", "safeState": "OPEN", "historyEnabled": true, "historyConnection": "B"},
          {"path": "Hist", "historyEnabled": "yes", "historyMaxIntervalSec": 1.5},
          {"path": "Off", "historyEnabled": false, "quality": {"alarm": {"enabled": true}}},
          {"maxWritesPerSec": 0.001, "quality": {"max": 1}}
        ]},
        {"tags": [{"path": "Plain", "historyEnabled": true, "safeState": null}]}
      ],
      "projects": [
        {"providers": [{"name": "PLANT", "tags": [{"path": "Speed", "tagGroup": "fast", "safeState": 7.5, "maxWritesPerSec": 0.001}]}]}
      ]
    })");

    applyTagPolicies(doc, *tm, &groups, &monitor);

    EXPECT_EQ(groups.groupNameFor("[PLANT]Speed"), "fast");
    // Only Speed counts: the block on Off is refused because its alarm has no check to raise it,
    // and the entry with max 1 has no path.
    EXPECT_EQ(monitor.policyCount(), 1u);
    EXPECT_TRUE(log.has("[TagPolicyApply] 1 tag(s) carry plausibility limits"));
    // At 0.001 writes per second the first write uses up the allowance and the next is refused.
    // The two calls spell the provider differently, so this also shows that both spellings share
    // one allowance. Valve has no limit and passes twice.
    EXPECT_TRUE(tm->allowWrite("[plant]Speed"));
    EXPECT_FALSE(tm->allowWrite("[PLANT]Speed"));
    EXPECT_TRUE(tm->allowWrite("[PLANT]Valve"));
    EXPECT_TRUE(tm->allowWrite("[PLANT]Valve"));

    EXPECT_EQ(routeOf("[PLANT]Speed"), "A");  // null counts as absent: the provider default
    EXPECT_EQ(routeOf("[PLANT]Valve"), "B");
    EXPECT_EQ(routeOf("[PLANT]Hist"), "");
    EXPECT_EQ(routeOf("[PLANT]Off"), "");
    // History is enabled but no connection is named, and with both A and B configured there is no
    // single one to fall back on, so the tag stays without history.
    EXPECT_EQ(routeOf("[DEFAULT]Plain"), "");
    EXPECT_TRUE(log.has("[TagPolicyApply] history for '[PLANT]Valve' -> 'B' (live)"));
    EXPECT_TRUE(log.has("[TagPolicyApply] history for '[PLANT]Off' -> off (live)"));
    EXPECT_TRUE(log.has("[TagPolicyApply] '[PLANT]Hist' has a non-boolean historyEnabled \xE2\x80\x94 left unhistorized"));
    EXPECT_TRUE(log.has("[TagPolicyApply] '[DEFAULT]Plain' has an unresolvable history configuration (historyEnabled "
                        "requires historyConnection; configured connections: [A, B]) \xE2\x80\x94 left unhistorized"));
    EXPECT_TRUE(log.has("[TagPolicyApply] '[PLANT]Hist' has an invalid historyMaxIntervalSec (historyMaxIntervalSec "
                        "must be a whole number of seconds) -- heartbeat left off"));
    EXPECT_TRUE(log.has("[TagPolicyApply] '[PLANT]Off' has an invalid quality block (quality.alarm needs at least one "
                        "check (min, max, maxRatePerSec or stuckAfterSec) to raise it) \xE2\x80\x94 no plausibility "
                        "checks applied to it"));

    // The later entry's safe state wins; a device loss drives it.
    tm->driveSafeStatesForTags({"[PLANT]Speed", "[PLANT]Valve", "[DEFAULT]Plain"});
    EXPECT_EQ(tm->readTag("[PLANT]Speed")->value, TagValue{7.5});
    EXPECT_EQ(tm->readTag("[PLANT]Valve")->value, TagValue{std::string("OPEN")});
    // Its safeState is null, which sets nothing, so the tag keeps the 0.0 it was created with.
    EXPECT_EQ(tm->readTag("[DEFAULT]Plain")->value, TagValue{0.0});

    // A document that drops the limits, safe states and checks removes them;
    // an invalid group set keeps the groups in force while the rest applies.
    log.clear();
    // The group set is invalid because of its mode, yet the same document also has a provider
    // entry for Speed without limits, safe state or checks, and that part must still take effect.
    const json next = json::parse(R"({"tagGroups": [{"name": "bad", "mode": "Fast"}],
        "providers": [{"name": "PLANT", "tags": [{"path": "Speed", "tagGroup": "bad"}]}]})");
    applyTagPolicies(next, *tm, &groups, &monitor);
    EXPECT_EQ(log.count(spdlog::level::err, "[TagPolicyApply] Invalid tagGroups[] \xE2\x80\x94 keeping the previously "
                                            "applied groups."),
              1u);
    EXPECT_EQ(groups.groupNameFor("[PLANT]Speed"), "fast");
    EXPECT_EQ(monitor.policyCount(), 0u);
    // The allowance was used up above, so five passes in a row show that the limit is gone, not
    // merely refilled.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tm->allowWrite("[PLANT]Speed"));
    // Writes a value other than "OPEN" first; if the old safe state had survived, the drive would
    // put "OPEN" back.
    tm->writeTag("[PLANT]Valve", groupstest::good(1.0));
    tm->driveSafeStatesForTags({"[PLANT]Valve"});
    EXPECT_EQ(tm->readTag("[PLANT]Valve")->value, TagValue{1.0});
    EXPECT_EQ(routeOf("[PLANT]Valve"), "B");  // no routing keys: routing kept

    // A member of the wrong JSON type refuses the set the same way, without throwing.
    log.clear();
    // rateMs is a string here, so reading it as a number is what fails. The error has to end in
    // the same log line, with Speed still in the group from the first document.
    const json typed = json::parse(R"({"tagGroups": [{"name": "fast", "rateMs": "100"}]})");
    EXPECT_NO_THROW(applyTagPolicies(typed, *tm, &groups, &monitor));
    EXPECT_EQ(log.count(spdlog::level::err, "[TagPolicyApply] Invalid tagGroups[] \xE2\x80\x94 keeping the previously "
                                            "applied groups."),
              1u);
    EXPECT_EQ(groups.groupNameFor("[PLANT]Speed"), "fast");
}
