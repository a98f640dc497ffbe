/*
 * Feeds JSON entries for scripts, tag groups and tag assignments to the loader and checks either
 * the parsed result or the logged reason for a refusal. A bad gateway script is dropped on its
 * own, while one bad tag group refuses the whole set. Some wrong JSON types throw instead of being
 * refused. The log capture has to exist before the call whose message is checked. The last test
 * writes UDT member groups into a document and reads them back through the assignment collector,
 * so both sides must agree on paths.
 */
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "core/config/ConfigLoader.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

// A missing name reaches the loader as an empty string, which it refuses. The default context
// carries neither a node compiler nor a project folder.
std::optional<ScriptDefinition> parse(const json& entry, const ScriptParseContext& ctx = {}) {
    return ConfigLoader::parseScriptEntry(entry, entry.value("name", std::string()), ctx);
}

TEST(ConfigScripts, EntriesAreReadOrRefusedWithAWarning) {
    LogCapture log;
    // An entry without a "type" is a startup script, and one without a timeout gets 5000 ms.
    auto boot = parse(json{{"name", "boot"}, {"body", "x = 1"}});
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->trigger, ScriptTrigger::Startup);
    EXPECT_EQ(boot->source, "x = 1");
    EXPECT_EQ(boot->timeoutMs, 5000);

    // Seconds become milliseconds with a floor of 1: 0.25 gives 250, while 0.0004 is 0.4 ms and is
    // raised to 1, so a positive interval does not turn into zero.
    const std::vector<std::pair<double, std::int64_t>> intervals{{0.25, 250}, {0.0004, 1}, {1.5, 1500}};
    for (const auto& [seconds, ms] : intervals) {
        auto s = parse(json{{"name", "t"}, {"type", "timer"}, {"body", "x"}, {"intervalSeconds", seconds}});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->intervalMs, ms);
    }
    // A missing interval means 60000 ms. An explicit 0 is a different case and is refused in the
    // table below.
    EXPECT_EQ(parse(json{{"name", "t"}, {"type", "scheduled"}, {"body", "x"}})->intervalMs, 60000);

    // The provider in brackets is upper-cased and the path behind it keeps its case, which gives
    // one spelling to compare tags by.
    auto tag = parse(json{{"name", "t"}, {"type", "tagChange"}, {"body", "x"}, {"triggerTag", "[plant]Line1/Speed"}});
    EXPECT_EQ(tag->triggerTag, "[PLANT]Line1/Speed");

    // Type names are case-sensitive, so "Startup" is unknown although a missing type means
    // startup. "[PLANT]" names a provider but no tag. A non-boolean "enabled" refuses the script
    // instead of picking a side.
    const std::vector<std::pair<json, std::string>> refused{
        {json{{"name", "t"}, {"type", "scheduled"}, {"body", "x"}, {"intervalSeconds", 0}},
         "Skipping scheduled script 't': \"intervalSeconds\" must be a positive number"},
        {json{{"name", "t"}, {"type", "tagChange"}, {"body", "x"}, {"triggerTag", "[PLANT]"}},
         "(got '[PLANT]'), or it would never fire"},
        {json{{"name", "t"}, {"type", "message"}, {"body", "x"}}, "which no gateway event triggers"},
        {json{{"name", "t"}, {"type", "Startup"}, {"body", "x"}}, "unknown type 'Startup'"},
        {json{{"name", "t"}, {"kind", "node"}}, "Skipping node script 't' with no graph"},
        {json{{"name", "t"}, {"body", 5}}, "it has no \"body\" or \"scriptPath\""},
        {json{{"name", "t"}, {"enabled", "yes"}, {"body", "x"}}, "\"enabled\" must be true or false"},
        {json{{"name", ""}, {"body", "x"}}, "Skipping script entry with empty name"},
    };
    // All rows share one log, so each expected fragment has to differ from the messages of earlier
    // rows, or a row could pass on another's text.
    for (const auto& [entry, message] : refused) {
        EXPECT_FALSE(parse(entry)) << entry.dump();
        EXPECT_TRUE(log.contains(message)) << message;
    }
}

TEST(ConfigScripts, ScriptPathMustStayInsideTheProjectFolder) {
    TempDir dir;
    writeText(dir / "scripts" / "p.py", "print(1)");
    // The link makes "outside/passwd" look like a path within the folder; it is found out when
    // links are resolved, not by comparing text.
    fs::create_symlink("/etc", dir / "outside");
    const ScriptParseContext ctx{{}, dir.path()};
    LogCapture log;
    // An empty body does not refuse the entry when a path is given. The source stays empty: the
    // path is recorded and the file's text is not copied in.
    auto inside = parse(json{{"name", "p"}, {"body", ""}, {"scriptPath", "scripts/p.py"}}, ctx);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->scriptPath, "scripts/p.py");
    EXPECT_EQ(inside->source, "");
    // Four ways out: an absolute path, a leading "..", a path that enters "scripts" and then
    // climbs two levels, and the link.
    for (const std::string path : {"/etc/passwd", "../x.py", "scripts/../../x.py", "outside/passwd"}) {
        EXPECT_FALSE(parse(json{{"name", "p"}, {"scriptPath", path}}, ctx)) << path;
    }
    EXPECT_TRUE(log.contains("lies outside the project folder"));
}

TEST(ConfigScripts, GatewayScriptsKeepTheFirstOfEachName) {
    LogCapture log;
    // A project's script is named by project and script, so "tick" in "Line" collides with the
    // top-level "Line/tick". The second project has no name and thus no prefix to give its
    // scripts.
    const json doc{{"scripts", {{{"name", "Line/tick"}, {"body", "a"}}}},
                   {"projects", {{{"name", "Line"}, {"scripts", {{{"name", "tick"}, {"body", "b"}}}},
                                  {"projectScripts", {{{"name", "util"}, {"body", "u"}}, {{"name", "x"}}}}},
                                 {{"scripts", json::array()}}}}};
    const auto scripts = ConfigLoader::loadGatewayScripts(doc);
    ASSERT_EQ(scripts.size(), 1u);
    // The top-level script is taken first and wins with body "a". The logged total of 1 counts
    // what was kept, while the two partial counts include the duplicate.
    EXPECT_EQ(scripts[0].source, "a");
    EXPECT_TRUE(log.contains("Found 1 gateway event script(s): 1 top-level, 1 in projects"));
    EXPECT_TRUE(log.contains("Skipping the scripts of a project with no name"));
    // Library scripts keep their bare name, "util" and not "Line/util", and the entry without a
    // body is left out.
    EXPECT_EQ(ConfigLoader::loadProjectScripts(doc), (std::vector<ProjectScript>{{"util", "u"}}));
    // A number as the name throws, where an entry lacking its body is just left out.
    EXPECT_THROW(ConfigLoader::loadProjectScripts(json{{"projects", {{{"projectScripts", {{{"name", 1}}}}}}}}),
                 json::type_error);

    // The stub stands for the node compiler and ignores its arguments. What it returns becomes the
    // script's source, so the runtime gets text for node scripts as well.
    ScriptParseContext withCompiler{[](const json&, ScriptTrigger, const std::string&) { return std::string("pass"); },
                                    {}};
    auto node = ConfigLoader::parseScriptEntry(json{{"name", "n"}, {"kind", "node"}, {"graph", json::object()}}, "n",
                                               withCompiler);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->source, "pass");
}

TEST(ConfigTagGroups, SetsAreBuiltOrRefusedWhole) {
    LogCapture log;
    // A document without groups still yields "default". The returned optional is empty when the
    // set is refused, so a missing section and a refusal stay distinct.
    auto defaults = ConfigLoader::loadTagGroups(json::object());
    ASSERT_TRUE(defaults);
    ASSERT_EQ(defaults->size(), 1u);
    const TagGroup& d = defaults->at("default");
    EXPECT_EQ(d.rateMs, 1000);
    EXPECT_EQ(d.slowRateMs, 60000);
    EXPECT_EQ(d.staleMultiplier, 3);
    EXPECT_TRUE(d.optimisticWrites);
    EXPECT_FALSE(d.readAfterWrite);

    // An entry named "default" overrides the built-in group instead of counting as its duplicate.
    auto configured = ConfigLoader::loadTagGroups(json{{"tagGroups", {{{"name", "default"}, {"rateMs", 500}}}}});
    EXPECT_EQ(configured->at("default").rateMs, 500);
    // Group names are case-sensitive: "Fast", "fast" and the added "default" make three.
    auto cased = ConfigLoader::loadTagGroups(json{{"tagGroups", {{{"name", "Fast"}}, {{"name", "fast"}}}}});
    EXPECT_EQ(cased->size(), 3u);
    // A "tagGroups" that is not an array is treated like an absent one.
    EXPECT_EQ(ConfigLoader::loadTagGroups(json{{"tagGroups", json::object()}})->size(), 1u);

    // Duplicates refuse the set here, unlike gateway scripts, where the first one is kept.
    EXPECT_FALSE(ConfigLoader::loadTagGroups(json{{"tagGroups", {{{"name", "fast"}}, {{"name", "fast"}}}}}));
    EXPECT_TRUE(log.contains("[ConfigLoader] Duplicate tag group name 'fast'."));
    EXPECT_FALSE(ConfigLoader::loadTagGroups(json{{"tagGroups", {{{"name", "z"}, {"rateMs", 0}}}}}));
    EXPECT_FALSE(ConfigLoader::loadTagGroups(json{{"tagGroups", {{{"name", "z"}, {"mode", "sometimes"}}}}}));
    EXPECT_TRUE(log.contains("[ConfigLoader] Invalid tag group \xE2\x80\x94 refusing to load config."));
}

TEST(ConfigTagGroups, EntriesAreParsedOrRefusedWithTheirReason) {
    LogCapture log;
    // A name is all an entry needs; the other fields fall back to the same values as the built-in
    // group.
    const auto only = parseTagGroup(json{{"name", "g"}});
    ASSERT_TRUE(only);
    EXPECT_EQ(only->mode, TagGroupMode::Direct);
    EXPECT_TRUE(only->enabled);
    EXPECT_EQ(only->rateMs, 1000);
    EXPECT_EQ(only->slowRateMs, 60000);
    EXPECT_EQ(only->drivingExpression, "");
    EXPECT_EQ(only->staleMultiplier, 3);
    EXPECT_TRUE(only->optimisticWrites);
    EXPECT_FALSE(only->readAfterWrite);

    // Conversions are loose for some fields: 1.9 is truncated to 1 and passes, and true becomes a
    // multiplier of 1. A slow rate of 0 is allowed, and an unknown member is ignored even when
    // null.
    const auto full = parseTagGroup(json{{"name", "g"}, {"mode", "driven"}, {"enabled", false}, {"rateMs", 1.9},
                                         {"slowRateMs", 0}, {"drivingExpression", "{[A]x} > 1"},
                                         {"staleMultiplier", true}, {"optimisticWrites", false},
                                         {"readAfterWrite", true}, {"other", json()}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->mode, TagGroupMode::Driven);
    EXPECT_FALSE(full->enabled);
    EXPECT_EQ(full->rateMs, 1);
    EXPECT_EQ(full->slowRateMs, 0);
    EXPECT_EQ(full->staleMultiplier, 1);
    EXPECT_FALSE(full->optimisticWrites);
    EXPECT_TRUE(full->readAfterWrite);
    EXPECT_EQ(parseTagGroup(json{{"name", "g"}, {"staleMultiplier", 0}})->staleMultiplier, 0);

    // The range check runs on the truncated rate, so 0.5 is refused and reported as 0. The mode is
    // matched by case, and its message comes first even where the rate is also bad.
    const std::vector<std::pair<json, std::string>> refused{
        {json::array(), "[TagGroup] Group entry is not a JSON object."},
        {json::object(), "[TagGroup] Group has an empty or missing 'name'."},
        {json{{"name", ""}}, "[TagGroup] Group has an empty or missing 'name'."},
        {json{{"name", "g"}, {"mode", "Direct"}, {"rateMs", 0}},
         "[TagGroup] Group 'g' has unknown mode 'Direct' (expected direct|leased|driven)."},
        {json{{"name", "g"}, {"rateMs", 0}}, "[TagGroup] Group 'g' has rateMs 0 \xE2\x80\x94 must be > 0."},
        {json{{"name", "h"}, {"rateMs", 0.5}}, "[TagGroup] Group 'h' has rateMs 0 \xE2\x80\x94 must be > 0."},
        {json{{"name", "g"}, {"slowRateMs", -5}},
         "[TagGroup] Group 'g' has slowRateMs -5 \xE2\x80\x94 must be >= 0."},
        {json{{"name", "g"}, {"staleMultiplier", -1}},
         "[TagGroup] Group 'g' has staleMultiplier -1 \xE2\x80\x94 must be >= 0."},
    };
    for (const auto& [entry, message] : refused) {
        EXPECT_FALSE(parseTagGroup(entry)) << entry.dump();
        EXPECT_TRUE(log.contains(message)) << message;
    }
    {
        // A bad mode is reported before the rate is even read.
        LogCapture only;
        // A capture of its own is needed here: the outer log already holds rateMs messages from
        // the table above, so their absence could not be checked there.
        EXPECT_FALSE(parseTagGroup(json{{"name", "m"}, {"mode", "sometimes"}, {"rateMs", 0}}));
        EXPECT_TRUE(only.contains("unknown mode 'sometimes'"));
        EXPECT_FALSE(only.contains("rateMs"));
    }

    // Wrong types throw rather than return an empty result. An explicit null is not the same as a
    // missing member, and true is refused as a rate although it is accepted as a multiplier.
    const std::vector<std::pair<json, std::string>> wrongTypes{
        {json{{"name", "g"}, {"rateMs", "500"}}, "type must be number, but is string"},
        {json{{"name", "g"}, {"rateMs", true}}, "type must be number, but is boolean"},
        {json{{"name", "g"}, {"enabled", nullptr}}, "type must be boolean, but is null"},
        {json{{"name", 5}}, "type must be string, but is number"},
        {json{{"name", "g"}, {"mode", nullptr}}, "type must be string, but is null"},
    };
    for (const auto& [entry, text] : wrongTypes) {
        try {
            (void)parseTagGroup(entry);
            ADD_FAILURE() << "no type error for " << entry.dump();
        } catch (const json::type_error& e) {
            // The library puts its own prefix before this text, hence the search instead of an
            // equality check.
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST(ConfigTagGroups, AssignmentsLetProjectsOverrideTheTopLevel) {
    // The first tag has no group and counts as "default"; the second has no path and yields no
    // assignment. The project repeats the same provider and path with another group.
    const json doc{{"providers", {{{"name", "plant"}, {"tags", {{{"path", "Line1/Speed"}}, {{"tagGroup", "x"}}}}}}},
                   {"projects",
                    {{{"providers", {{{"name", "plant"}, {"tags", {{{"path", "Line1/Speed"}, {"tagGroup", "default-fast"}}}}}}}}}}};
    const auto top = collectTagGroupAssignments(json{{"providers", doc["providers"]}});
    EXPECT_EQ(top, (std::map<std::string, std::string>{{"[PLANT]Line1/Speed", "default"}}));
    // The top level is read alone above, then together with the project, whose entry replaces
    // "default" under the same key.
    EXPECT_EQ(collectTagGroupAssignments(doc).at("[PLANT]Line1/Speed"), "default-fast");
    EXPECT_THROW(collectTagGroupAssignments(json{{"providers", {{{"tags", {{{"path", "a"}, {"tagGroup", 5}}}}}}}}),
                 json::type_error);
}

// A UDT member's group is kept with its instance; the record follows the
// instance's path whatever case its provider is written in, the innermost of
// two nested instances holds it, and a tag entry at the same path wins.
TEST(ConfigTagGroups, UdtMemberGroupsAreKeptWithTheirInstance) {
    // The second instance names no provider and is taken to be in DEFAULT, which nests it inside
    // the first. "Shadowed" is listed as an ordinary tag as well as being a member path of the
    // first instance.
    json doc{{"providers", {{{"name", "default"}, {"tags", {{{"path", "Line1/M1/Shadowed"}, {"tagGroup", "entry"}}}}}}},
             {"udtInstances",
              {{{"path", "[default]Line1/M1"}, {"udtType", "Motor"}},
               {{"path", "Line1/M1/Gear"}, {"udtType", "Gear"}},
               {{"path", "[Plant]Cell"}, {"udtType", "Motor"}}}}};
    struct Case {
        const char* path;
        const char* group;
        bool member;
    };
    // Matching goes by whole path segments, so "Line1/M10/Speed" does not belong to "Line1/M1".
    // The instance's own path is not a member, and another provider does not match.
    const Case cases[] = {
        {"[DEFAULT]Line1/M1/Speed", "fast", true},
        {"[default]Line1/M1/Nested/Deep", "slow", true},
        {"[DEFAULT]Line1/M1/Gear/Teeth", "fast", true},
        {"[DEFAULT]Line1/M1/Shadowed", "member", true},
        {"[PLANT]Cell/Speed", "fast", true},
        {"[DEFAULT]Line1/M1", "fast", false},
        {"[DEFAULT]Line1/M10/Speed", "fast", false},
        {"[OTHER]Line1/M1/Speed", "fast", false},
    };
    // The rows run in order on one document and their records add up; the checks below depend on
    // all of them.
    for (const auto& c : cases) EXPECT_EQ(setUdtMemberTagGroup(doc, c.path, c.group), c.member) << c.path;
    // Keys are relative to the instance, so "Nested/Deep" keeps its slash. The record for
    // "Shadowed" is stored here even though the tag entry wins when assignments are collected.
    EXPECT_EQ(doc["udtInstances"][0]["memberTagGroups"],
              (json{{"Speed", "fast"}, {"Nested/Deep", "slow"}, {"Shadowed", "member"}}));
    // The inner instance holds the record, with "Teeth" as the key and not "Gear/Teeth" in the
    // outer one.
    EXPECT_EQ(doc["udtInstances"][1]["memberTagGroups"], (json{{"Teeth", "fast"}}));
    EXPECT_EQ(collectTagGroupAssignments(doc),
              (std::map<std::string, std::string>{{"[DEFAULT]Line1/M1/Shadowed", "entry"},
                                                  {"[DEFAULT]Line1/M1/Speed", "fast"},
                                                  {"[DEFAULT]Line1/M1/Nested/Deep", "slow"},
                                                  {"[DEFAULT]Line1/M1/Gear/Teeth", "fast"},
                                                  {"[PLANT]Cell/Speed", "fast"}}));

    // "default" needs no record; the last one takes the member's map with it.
    EXPECT_TRUE(setUdtMemberTagGroup(doc, "[DEFAULT]Line1/M1/Gear/Teeth", "default"));
    EXPECT_FALSE(doc["udtInstances"][1].contains("memberTagGroups")) << doc.dump();
    std::vector<std::string> visited;
    // The callback gets the stored value by reference and may change it; setting it to null asks
    // for the record to be deleted.
    forEachUdtMemberTagGroup(doc, [&](const std::string& path, json& group) {
        visited.push_back(path);
        if (group == "slow") group = nullptr;
    });
    // Instances come in array order and members in key order, since JSON objects sort their keys.
    // The gear instance no longer has a record, and "Shadowed" is visited despite its tag entry.
    EXPECT_EQ(visited, (std::vector<std::string>{"[DEFAULT]Line1/M1/Nested/Deep", "[DEFAULT]Line1/M1/Shadowed",
                                                 "[DEFAULT]Line1/M1/Speed", "[PLANT]Cell/Speed"}));
    EXPECT_EQ(doc["udtInstances"][0]["memberTagGroups"], (json{{"Speed", "fast"}, {"Shadowed", "member"}}));
}

}  // namespace
}  // namespace arvane::core::test
