// The gathering behind status summaries, run through a real tool registry
// whose read tools answer from small scripted plants: what each scope kind
// collects and what it refuses, the caps that keep a large plant bounded,
// the cut to the size budget, and which audit rows name a scope.

#include <gtest/gtest.h>

#include <mutex>

#include "ai/AiStore.h"
#include "ai/AiWorkPool.h"
#include "ai/SummaryGatherer.h"
#include "ai/ToolRegistry.h"

namespace arvane::ai {
namespace {

using nlohmann::json;
using security::auth::Capability;
using namespace summary_detail;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));

std::string isoAgo(std::chrono::hours ago) { return formatUtcTimestamp(kNow - ago); }

// A registry with the read tools the gathering calls; each answers from a
// script set by the test, and every call is recorded.
class ScriptedPlant {
public:
    using Script = std::function<ToolResult(const json&)>;

    ScriptedPlant() {
        for (const char* name : {"list_tags", "read_tags", "query_history", "list_active_alarms", "query_alarm_journal",
                                 "list_devices", "get_screen", "query_audit_log"}) {
            ToolEntry entry;
            entry.name = name;
            entry.capabilities = {Capability::RuntimeAccess};
            entry.maxResponseBytes = kMaxToolResponseBytes;
            entry.isEnabled = [this, n = std::string(name)] { return !refused.count(n); };
            entry.handler = [this, n = std::string(name)](const json& args, ToolContext&) {
                Script script;
                {
                    const std::lock_guard lock(mutex_);
                    calls_.push_back({n, args});
                    if (const auto it = scripts.find(n); it != scripts.end()) script = it->second;
                }
                return script ? script(args) : toolErrorResult("UNAVAILABLE", n + " is not here.");
            };
            registry.add(std::move(entry));
        }
    }

    Gathered gather(const std::string& kind, const std::string& id, std::function<bool()> cancelled = {}) {
        return summary_detail::gather(registry, principal, SummaryScope{kind, id}, kNow, cancelled);
    }
    std::vector<json> callsTo(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& [n, args] : calls_)
            if (n == name) out.push_back(args);
        return out;
    }

    std::map<std::string, Script> scripts;
    std::set<std::string> refused;
    Principal principal = [] {
        Principal p;
        p.name = "dev";
        p.role = "Developer";
        return p;
    }();
    ToolRegistry registry{ToolGates{[](const Principal&, Capability) { return true; }, [] { return true; }}, {},
                          std::make_shared<AiWorkPool>(AiWorkPool::Options{})};

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> calls_;
};

ToolResult ok(json value) {
    ToolResult r;
    r.value = std::move(value);
    return r;
}

json tagValue(const std::string& path, json value) {
    return json{{"path", path}, {"value", std::move(value)}, {"quality", "Good"}, {"timestamp", "2024-01-01T00:00:00Z"},
                {"dataType", "int"}};
}

// Reads every asked path as a Good number, except the ones named unknown.
ToolResult readAsNumbers(const json& args) {
    json values = json::array();
    json unknown = json::array();
    for (const auto& p : args["paths"]) {
        const std::string path = p.get<std::string>();
        if (path.find("Ghost") != std::string::npos) unknown.push_back(path);
        else values.push_back(tagValue(path, 7));
    }
    return ok(json{{"values", values}, {"unknownPaths", unknown}});
}

json alarm(const std::string& id, const std::string& tagPath, const std::string& activeTime) {
    return json{{"id", id},           {"tagPath", tagPath},   {"limitKey", "hi"},  {"priority", "high"},
                {"state", "unacknowledged"}, {"active", true}, {"message", "High"}, {"activeTime", activeTime},
                {"ackedBy", ""},      {"currentValue", 91},   {"limit", {{"setpoint", 80}, {"mode", "aboveSetpoint"}}}};
}

TEST(SummaryGathering, AuditRowsNameTheSubjectAsAWholePathOrName) {
    const struct {
        const char* text;
        const char* subject;
        bool named;
    } cases[] = {
        {"[DEFAULT]Line1/Pump/Speed value=3", "[DEFAULT]Line1", true},
        {"[DEFAULT]Line1", "[DEFAULT]Line1", true},
        {"[DEFAULT]Line1.Value", "[DEFAULT]Line1", true},
        {"[DEFAULT]Line10/Pump value=3", "[DEFAULT]Line1", false},
        {"[DEFAULT]Line10/Pump, then [DEFAULT]Line1/Valve", "[DEFAULT]Line1", true},
        {"[default]line1/Pump", "[DEFAULT]Line1", false},
        {"[DEFAULT]Tanks/T1", "[DEFAULT]", true},
        {"device=plc restarted", "plc", true},
        {"device=plc2 restarted", "plc", false},
        {"device=oldplc restarted", "plc", false},
        {"screen Pump A saved", "Pump A", true},
        {"screen Pump AB saved", "Pump A", false},
        {"anything", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesSubject(c.text, c.subject), c.named) << c.text << " / " << c.subject;
}

TEST(SummaryGathering, PathPrefixesStopAtAPathStep) {
    const struct {
        const char* path;
        const char* prefix;
        bool under;
    } cases[] = {
        {"[DEFAULT]Tanks/T1", "[DEFAULT]Tanks", true}, {"[DEFAULT]Tanks2/T1", "[DEFAULT]Tanks", false},
        {"[DEFAULT]Tanks", "[DEFAULT]Tanks", true},    {"[DEFAULT]X", "[DEFAULT]", true},
        {"[OTHER]X", "*", true},                      {"", "", true},
        {"[DEFAULT]X", "", false},                    {"[D]X", "[D]X/Y", false},
        {"[DEFAULT]Tanks/T1", "[DEFAULT]Tanks/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(underPrefix(c.path, c.prefix), c.under) << c.path << " / " << c.prefix;
}

TEST(SummaryGathering, TheBudgetCutsTheLargestListByAQuarterAndNotesItOnce) {
    json data{{"big", json::array()}, {"small", json::array({1, 2})}, {"object", {{"x", std::string(100, 'x')}}}};
    for (int i = 0; i < 8; ++i) data["big"].push_back(std::string(9000, 'a' + i));
    json once = data;
    ASSERT_TRUE(fitToBudget(once, compactJson(data).size() - 1));
    EXPECT_EQ(once["big"].size(), 6u);
    once = data;
    EXPECT_TRUE(fitToBudget(once, 65536));
    EXPECT_LE(compactJson(once).size(), 65536u);
    EXPECT_EQ(once["truncatedLists"], json::array({"big"}));

    // A list of one entry that is still too large goes altogether.
    json single{{"only", json::array({std::string(70000, 'z')})}};
    EXPECT_TRUE(fitToBudget(single, 65536));
    EXPECT_FALSE(single.contains("only"));
    EXPECT_EQ(single["truncatedLists"], json::array({"only"}));

    // Objects alone are never cut.
    json objects{{"a", {{"text", std::string(70000, 'q')}}}};
    const json before = objects;
    EXPECT_FALSE(fitToBudget(objects, 65536));
    EXPECT_EQ(objects, before);
}

TEST(SummaryGathering, ADeviceIsFoundOnTheFirstFivePagesOnly) {
    ScriptedPlant plant;
    // Six pages of 1000; "plc" sits on the first and the last page looked
    // at, "late" only on the sixth.
    plant.scripts["list_devices"] = [](const json& args) {
        const int page = args.contains("cursor") ? std::stoi(args["cursor"].get<std::string>()) : 0;
        json devices = json::array();
        for (int i = 0; i < 1000; ++i) {
            std::string name = "d" + std::to_string(page * 1000 + i);
            if ((page == 0 || page == 4) && i == 0) name = "plc";
            if (page == 5 && i == 0) name = "late";
            devices.push_back({{"name", name},
                               {"driver", "modbus-tcp"},
                               {"connected", i % 2 == 0},
                               {"lastError", page == 4 ? std::string(400, 'e') : ""},
                               {"lastAttemptMs", 1700000000000LL + page},
                               {"endpoint", "modbus-tcp://127.0.0.1:502"}});
        }
        json result{{"devices", devices}};
        if (page < 5) result["nextCursor"] = std::to_string(page + 1);
        return ok(result);
    };
    plant.scripts["query_audit_log"] = [](const json&) {
        return ok(json{{"events",
                        {{{"action", "DEVICE_EDIT"}, {"target", "device plc"}, {"username", "ann"}},
                         {{"action", "DEVICE_EDIT"}, {"target", "device plc2"}, {"username", "ann"}},
                         {{"action", "AI_TOOL_CALL"}, {"target", "list_devices plc"}, {"username", "dev"}}}}});
    };
    Gathered g = plant.gather("device", "plc");
    ASSERT_EQ(g.errorCode, "") << g.errorMessage;
    EXPECT_EQ(plant.callsTo("list_devices").size(), 5u);
    EXPECT_EQ(g.data["fleet"], json({{"total", 5000}, {"connected", 2500}}));
    ASSERT_EQ(g.data["devices"].size(), 1u);
    EXPECT_EQ(g.data["devices"][0]["lastAttemptMs"], 1700000000004LL);
    EXPECT_EQ(g.data["devices"][0]["lastError"], std::string(300, 'e') + "...");
    EXPECT_EQ(g.deviceNames, std::set<std::string>{"plc"});
    ASSERT_EQ(g.data["audit"].size(), 1u);
    EXPECT_EQ(g.data["audit"][0]["target"], "device plc");
    EXPECT_EQ(g.dataClasses, (std::vector<std::string>{"Device connection status", "Recent audit entries"}));

    g = plant.gather("device", "late");
    EXPECT_EQ(g.errorCode, "NOT_FOUND");
    EXPECT_EQ(g.errorMessage, "There is no device 'late'.");
    EXPECT_FALSE(g.data.contains("fleet"));

    plant.scripts.erase("list_devices");
    EXPECT_EQ(plant.gather("device", "plc").errorMessage, "The device list is not available on this gateway.");
    plant.refused.insert("list_devices");
    g = plant.gather("device", "plc");
    EXPECT_EQ(g.errorCode, "FORBIDDEN");
    EXPECT_EQ(g.errorMessage, "Your role cannot read device status, so it cannot summarize a device.");
}

TEST(SummaryGathering, AlarmsUnderAFolderAreCappedAndTheJournalKeepsTheLastDayOnly) {
    ScriptedPlant plant;
    plant.scripts["list_tags"] = [](const json& args) {
        if (args["path"] != "[DEFAULT]Tanks") return ok(json{{"children", json::array()}});
        return ok(json{{"children",
                        {{{"kind", "tag"}, {"path", "[DEFAULT]Tanks/T1"}}, {{"kind", "tag"}, {"path", "[DEFAULT]Tanks/Mode"}}}}});
    };
    plant.scripts["read_tags"] = [](const json&) {
        return ok(json{{"values", {tagValue("[DEFAULT]Tanks/T1", 5), tagValue("[DEFAULT]Tanks/Mode", "auto")}}});
    };
    plant.scripts["list_active_alarms"] = [](const json&) {
        json alarms = json::array();
        for (int i = 0; i < 45; ++i) alarms.push_back(alarm("A" + std::to_string(i), "[DEFAULT]Tanks/T1", isoAgo(std::chrono::hours(1))));
        alarms.push_back(alarm("B", "[DEFAULT]Tanks2/T1", isoAgo(std::chrono::hours(1))));
        return ok(json{{"alarms", alarms}});
    };
    plant.scripts["query_alarm_journal"] = [](const json&) {
        return ok(json{{"entries",
                        {alarm("A3", "[DEFAULT]Tanks/T1", isoAgo(std::chrono::hours(2))),
                         alarm("A40", "[DEFAULT]Tanks/T1", isoAgo(std::chrono::hours(2))),
                         alarm("OLD", "[DEFAULT]Tanks/T1", isoAgo(std::chrono::hours(25))),
                         alarm("BAD", "[DEFAULT]Tanks/T1", "yesterday")}}});
    };
    plant.scripts["query_history"] = [](const json& args) {
        return ok(json{{"buckets", {{{"start", "s"}, {"min", 1}, {"max", 2}, {"avg", 1.5}, {"last", 2}, {"first", 1}}}},
                       {"path", args["path"]}});
    };
    plant.scripts["query_audit_log"] = [](const json&) {
        json events = json::array();
        for (int i = 0; i < 12; ++i) events.push_back({{"action", "TAG_WRITE"}, {"target", "[DEFAULT]Tanks/T1 " + std::to_string(i)}});
        const json other{{"action", "TAG_WRITE"}, {"target", "[DEFAULT]Tanks2/T1"}};
        events.insert(events.begin(), other);
        return ok(json{{"events", events}});
    };
    const Gathered g = plant.gather("tagFolder", "[DEFAULT]Tanks");
    ASSERT_EQ(g.errorCode, "") << g.errorMessage;
    EXPECT_EQ(g.data["stats"]["activeAlarmCount"], 45);
    EXPECT_EQ(g.data["activeAlarms"].size(), 30u);
    EXPECT_EQ(g.data["activeAlarms"][0]["limitDetail"], json({{"mode", "aboveSetpoint"}, {"setpoint", 80.0}}));
    EXPECT_FALSE(g.data["activeAlarms"][0].contains("ackedBy"));
    // A3 is shown as active; A40 (not kept) counts as recent; OLD and BAD neither.
    ASSERT_EQ(g.data["recentAlarms"].size(), 1u);
    EXPECT_EQ(g.data["recentAlarms"][0]["id"], "A40");
    EXPECT_FALSE(g.data["recentAlarms"][0].contains("currentValue"));
    EXPECT_EQ(g.data["stats"]["recentAlarmCount"], 1);
    EXPECT_EQ(plant.callsTo("query_alarm_journal")[0], json({{"limit", 500}, {"tagPathPrefix", "[DEFAULT]Tanks"}}));
    EXPECT_TRUE(g.alarmIds.count("A29"));
    EXPECT_FALSE(g.alarmIds.count("A30"));
    EXPECT_FALSE(g.alarmIds.count("B"));
    // Only the numeric tag has history; the text tag is never queried.
    ASSERT_EQ(plant.callsTo("query_history").size(), 1u);
    EXPECT_EQ(g.data["history"][0]["buckets"][0], json::parse(R"({"avg":1.5,"badCount":0,"last":2,"max":2,"min":1,"start":"s"})"));
    EXPECT_EQ(g.data["audit"].size(), 10u);
    EXPECT_EQ(g.data["audit"][0]["target"], "[DEFAULT]Tanks/T1 0");
    EXPECT_FALSE(g.data["tags"][0].contains("dataType"));
    EXPECT_EQ(g.data["stats"]["quality"], json({{"Good", 2}}));
    EXPECT_EQ(g.dataClasses, (std::vector<std::string>{"Tag values and quality", "Active and recent alarm text",
                                                       "Short tag history", "Recent audit entries"}));
}

TEST(SummaryGathering, TagFoldersAreWalkedWithinTheirCaps) {
    ScriptedPlant plant;
    // A root with two subfolders (one listed twice) holding 150 tags each.
    plant.scripts["list_tags"] = [](const json& args) {
        const std::string path = args["path"];
        json children = json::array();
        if (path == "[P]Root") {
            children = {{{"kind", "folder"}, {"path", "[P]Root/A"}}, {{"kind", "folder"}, {"path", "[P]Root/B"}},
                        {{"kind", "folder"}, {"path", "[P]Root/A"}}, {{"kind", "tag"}, {"path", ""}}};
        } else if (path == "[P]Root/A" || path == "[P]Root/B") {
            for (int i = 0; i < 150; ++i) children.push_back({{"kind", "tag"}, {"path", path + "/T" + std::to_string(i)}});
        }
        return ok(json{{"children", children}});
    };
    plant.scripts["read_tags"] = readAsNumbers;
    Gathered g = plant.gather("tagFolder", "[P]Root");
    ASSERT_EQ(g.errorCode, "");
    EXPECT_EQ(plant.callsTo("list_tags").size(), 3u);
    EXPECT_EQ(g.data["tags"].size(), 200u);
    EXPECT_EQ(g.data["note"], "Only the first 200 tags are included.");
    const auto reads = plant.callsTo("read_tags");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]["paths"].size(), 100u);
    EXPECT_EQ(g.data["tags"][199]["path"], "[P]Root/B/T49");
    EXPECT_EQ(plant.callsTo("query_history").size(), 1u) << "a gateway without history is asked once";

    // A scope that lists nothing may name one tag; one that names nothing is not found.
    g = plant.gather("udtInstance", "[P]Root/A/T1");
    EXPECT_EQ(g.errorCode, "");
    EXPECT_EQ(g.data["tags"].size(), 1u);
    g = plant.gather("tagFolder", "[P]Ghost" + std::string(200, 'x'));
    EXPECT_EQ(g.errorCode, "NOT_FOUND");
    EXPECT_EQ(g.errorMessage, "There is no tag folder or UDT instance '[P]Ghost" + std::string(120, 'x') + "...'.");
    EXPECT_EQ(plant.gather("TagFolder", "[P]Root").errorMessage, "Unknown scope kind 'TagFolder'.");
    plant.refused.insert("list_tags");
    EXPECT_EQ(plant.gather("tagFolder", "[P]Root").errorMessage, "Your role cannot browse tags, so it cannot summarize them.");

    // A cancelled request keeps what it has and reads nothing more.
    plant.refused.clear();
    g = plant.gather("tagFolder", "[P]Root", [] { return true; });
    EXPECT_EQ(g.errorCode, "NOT_FOUND");
}

TEST(SummaryGathering, AlarmGroupsReadTheirAlarmsTagsOrFallBackToTheFolder) {
    ScriptedPlant plant;
    plant.scripts["list_active_alarms"] = [](const json&) {
        return ok(json{{"alarms", {alarm("X1", "[DEFAULT]Tanks2/T1", isoAgo(std::chrono::hours(1)))}}});
    };
    plant.scripts["query_alarm_journal"] = [](const json&) { return ok(json{{"entries", json::array()}}); };
    plant.scripts["read_tags"] = readAsNumbers;
    plant.scripts["list_tags"] = [](const json&) { return ok(json{{"children", json::array()}}); };
    // Alarms under Tanks2 are not under Tanks: the folder is looked up instead, and it does not exist.
    Gathered g = plant.gather("alarmGroup", "[DEFAULT]Tanks");
    EXPECT_EQ(g.errorCode, "NOT_FOUND");
    EXPECT_EQ(g.errorMessage, "There is no alarm group (tag path prefix) '[DEFAULT]Tanks'.");

    g = plant.gather("alarmGroup", "*");
    ASSERT_EQ(g.errorCode, "");
    EXPECT_EQ(g.data["alarmGroupNote"], "Every alarm on the gateway.");
    EXPECT_EQ(g.data["tags"][0]["path"], "[DEFAULT]Tanks2/T1");
    EXPECT_FALSE(plant.callsTo("query_alarm_journal").back().contains("tagPathPrefix"));
    EXPECT_TRUE(plant.callsTo("query_audit_log").empty());

    plant.scripts["list_active_alarms"] = [](const json&) { return ok(json{{"alarms", json::array()}}); };
    const std::size_t readsBefore = plant.callsTo("read_tags").size();
    g = plant.gather("alarmGroup", "*");
    EXPECT_EQ(g.errorCode, "");
    EXPECT_EQ(g.data["alarmGroupNote"], "Every alarm on the gateway.");
    EXPECT_EQ(plant.callsTo("read_tags").size(), readsBefore);
    EXPECT_FALSE(g.data.contains("stats"));
}

TEST(SummaryGathering, ScreensYieldTheirTextsTypesAndBoundTags) {
    ScriptedPlant plant;
    json labels = json::array();
    for (int i = 0; i < 70; ++i) labels.push_back({{"type", "label"}, {"text", "L" + std::to_string(i)}});
    json deep = {{"label", "too deep"}, {"type", "deep"}};
    for (int i = 0; i < 41; ++i) deep = json{{"child", deep}};
    const json screen{{"name", "Main"},
                      {"root",
                       {{"type", "coordinate"},
                        {"caption", std::string(500, 'c')},
                        {"text", ""},
                        {"children", labels},
                        {"binding", "{[DEFAULT]Line1/Speed} * 2 + {[DEFAULT]Line1/Speed}"},
                        {"script", "arvane.read_tag('[DEFAULT]Line1/Temp')"},
                        {"nested", deep}}}};
    plant.scripts["get_screen"] = [screen](const json& args) {
        if (args["project"] == "Line1" && args["name"] == "Main") return ok(json{{"screen", screen}});
        return toolErrorResult("NOT_FOUND", "no screen");
    };
    plant.scripts["read_tags"] = readAsNumbers;
    plant.scripts["list_active_alarms"] = [](const json&) {
        return ok(json{{"alarms", {alarm("S1", "[DEFAULT]Line1/Temp", isoAgo(std::chrono::hours(1))),
                                   alarm("S2", "[DEFAULT]Line2/Speed", isoAgo(std::chrono::hours(1)))}}});
    };
    plant.scripts["query_history"] = [](const json& args) {
        return ok(json{{"buckets", {{{"start", "s"}, {"last", 1}}}}, {"path", args["path"]}});
    };
    plant.scripts["query_audit_log"] = [](const json&) {
        return ok(json{{"events", {{{"action", "SCREEN_SAVE"}, {"target", "Line1/Main"}},
                                   {{"action", "SCREEN_SAVE"}, {"target", "Line1/MainOld"}}}}});
    };
    const Gathered g = plant.gather("screen", " Line1 / Main\t");
    ASSERT_EQ(g.errorCode, "") << g.errorMessage;
    EXPECT_EQ(g.data["screen"]["project"], "Line1");
    EXPECT_EQ(g.data["screen"]["componentTypes"], json({{"coordinate", 1}, {"label", 70}}));
    ASSERT_EQ(g.data["screenText"].size(), 60u);
    EXPECT_EQ(g.data["screenText"][0], std::string(200, 'c') + "...");
    EXPECT_EQ(plant.callsTo("read_tags").at(0)["paths"], json({"[DEFAULT]Line1/Speed", "[DEFAULT]Line1/Temp"}));
    EXPECT_EQ(g.alarmIds, std::set<std::string>{"S1"});
    EXPECT_EQ(g.data["history"][0]["path"], "[DEFAULT]Line1/Temp") << "the alarmed tag comes first";
    EXPECT_EQ(g.data["history"].size(), 2u);
    EXPECT_FALSE(plant.callsTo("query_alarm_journal").at(0).contains("tagPathPrefix"));
    ASSERT_EQ(g.data["audit"].size(), 1u);
    EXPECT_EQ(g.data["audit"][0]["target"], "Line1/Main");

    for (const char* bad : {"Main", "/Main", "Line1/", " / "}) {
        const Gathered refused = plant.gather("screen", bad);
        EXPECT_EQ(refused.errorCode, "BAD_REQUEST") << bad;
        EXPECT_EQ(refused.errorMessage, "A screen scope is written \"Project/Screen\".");
    }
    EXPECT_EQ(plant.gather("screen", "Line1/Sub/Main ").errorMessage, "There is no screen 'Line1/Sub/Main '.");
    EXPECT_EQ(plant.callsTo("get_screen").back(), json({{"name", "Sub/Main"}, {"project", "Line1"}}));
    plant.refused.insert("get_screen");
    EXPECT_EQ(plant.gather("screen", "Line1/Main").errorCode, "FORBIDDEN");
}

}  // namespace
}  // namespace arvane::ai
