// Agent definitions: every fault of a definition is reported with its path,
// in order, and never stops the parse; a valid definition survives writing
// and reading back.

#include <gtest/gtest.h>

#include "ai/ToolRegistry.h"
#include "ai/agents/AgentDefinition.h"

namespace arvane::ai::agents {
namespace {

using json = nlohmann::json;

// Baseline that parses without a problem against the registry built in SetUp. Every case below is
// this object plus a patch, so a reported problem comes from the patch alone. Its trigger sets no
// holdOffSec, which lets a later test see the default.
json validAgent() {
    return json{{"name", "tank-watch"},
                {"enabled", true},
                {"trigger", {{"kind", "tagCondition"}, {"tag", "[DEFAULT]Tank/Level"}, {"op", "ge"}, {"value", 80}}},
                {"instructions", "Say why the tank is filling."},
                {"tools", {"read_tags"}},
                {"outputs", {"report", "alarmNote"}}};
}

// Applies a JSON merge patch to a copy: objects merge member by member, arrays and plain values
// are replaced whole, and a null removes the member. So {"trigger": {"holdOffSec": 0}} keeps the
// baseline's kind and tag, while {"enabled": null} yields a definition with no "enabled" at all.
json with(json base, const json& patch) {
    base.merge_patch(patch);
    return base;
}

// One row of the table: a label printed on failure, the definition to parse, and the complete list
// of expected problems in the order the parser must give them.
struct ParseCase {
    const char* what;
    json definition;
    std::vector<std::string> problems;
};

class AgentDefinitionTest : public ::testing::Test {
protected:
    ToolRegistry registry_{ToolGates{}, {}, std::make_shared<AiWorkPool>(AiWorkPool::Options{})};
    void SetUp() override {
        // One tool of each class: read_tags is what the baseline lists, propose_tag_write
        // satisfies the rule for the "proposal" output, and write_tag exists to be refused, as
        // agents may not hold act-class tools.
        for (auto [name, toolClass] : {std::pair{"read_tags", ToolClass::read}, std::pair{"propose_tag_write", ToolClass::propose},
                                       std::pair{"write_tag", ToolClass::act}}) {
            ToolEntry entry;
            entry.name = name;
            entry.toolClass = toolClass;
            entry.capabilities = {Capability::HistoryRead};
            // The expected problems turn on a tool's name and class, so an empty result is enough
            // here.
            entry.handler = [](const json&, ToolContext&) { return ToolResult{}; };
            registry_.add(entry);
        }
    }
};

TEST_F(AgentDefinitionTest, EveryProblemIsReportedWithItsPathInOrder) {
    // Limits are probed one step past the edge: 16385 bytes against 16384, 65 tools against 64, 99
    // tokens against 100. The 65 tools are all the same name, yet only the count is reported, not
    // the repeats. runsPerHour 0 draws no problem, so zero is an accepted value. When a row
    // changes the trigger's kind it nulls tag, op and value, because members that the new kind
    // does not use would be reported as unknown fields. Instructions of the wrong type are
    // reported twice, first for the type and later as missing.
    const std::vector<ParseCase> cases = {
        {"empty object",
         json::object(),
         {"agent.name: is required", "agent.instructions: are required (what should this agent do?)",
          "agent.trigger: is required", "agent.outputs: is required"}},
        {"not an object", json::array(), {"agent: must be an object"}},
        {"unknown keys, in key order, before the known members",
         with(validAgent(), {{"zeta", 1}, {"instruction", "x"}}),
         {"agent.instruction: unknown field", "agent.zeta: unknown field"}},
        {"enabled as a string", with(validAgent(), {{"enabled", "true"}}), {"agent.enabled: must be true or false"}},
        {"upper-case name", with(validAgent(), {{"name", "Pump-1"}}),
         {"agent.name: must be 1-32 characters of a-z, 0-9, '_' and '-', starting with a letter or digit"}},
        {"the reserved name", with(validAgent(), {{"name", "runs"}}),
         {"agent.name: must be 1-32 characters of a-z, 0-9, '_' and '-', starting with a letter or digit"}},
        {"blank instructions", with(validAgent(), {{"instructions", " \t\r\n"}}),
         {"agent.instructions: are required (what should this agent do?)"}},
        {"instructions over the cap", with(validAgent(), {{"instructions", std::string(16385, 'a')}}),
         {"agent.instructions: is over 16384 bytes"}},
        {"steps out of range and a float", with(validAgent(), {{"maxSteps", 0}, {"timeoutSec", 6.0}}),
         {"agent.maxSteps: must be between 1 and 20", "agent.timeoutSec: must be a whole number"}},
        {"budget bounds", with(validAgent(), {{"budget", {{"tokensPerRun", 99}, {"runsPerHour", 0}}}}),
         {"agent.budget.tokensPerRun: must be between 100 and 10000000"}},
        {"hold-off of zero and a value as text",
         with(validAgent(), {{"trigger", {{"holdOffSec", 0}, {"value", "80"}}}}),
         {"agent.trigger.value: must be a number", "agent.trigger.holdOffSec: must be between 1 and 86400"}},
        {"four cron fields",
         with(validAgent(), {{"trigger", {{"kind", "schedule"}, {"cron", "*/5 * * *"}, {"tag", nullptr}, {"op", nullptr}, {"value", nullptr}}}}),
         {"agent.trigger.cron: must have five fields: minute hour day-of-month month day-of-week"}},
        {"a capitalised kind makes the trigger manual",
         with(validAgent(), {{"trigger", {{"kind", "Schedule"}, {"cron", "* * * * *"}, {"tag", nullptr}, {"op", nullptr}, {"value", nullptr}}}}),
         {"agent.trigger.kind: must be alarmRaised, alarmCleared, schedule, tagCondition or manual",
          "agent.trigger.cron: unknown field"}},
        {"minimum priority is case-sensitive",
         with(validAgent(), {{"trigger", {{"kind", "alarmRaised"}, {"minPriority", "High"}, {"tag", nullptr}, {"op", nullptr}, {"value", nullptr}}}}),
         {"agent.trigger.minPriority: must be diagnostic, low, medium, high or critical"}},
        {"bad tools each at their index",
         with(validAgent(), {{"tools", {"read_tags", "write_tag", "nope", "read_tags", 7}}}),
         {"agent.tools[1]: 'write_tag' is an act-class tool; agents never act (they read, or file a proposal)",
          "agent.tools[2]: 'nope' is not a known tool", "agent.tools[3]: 'read_tags' is listed twice",
          "agent.tools[4]: must be a string"}},
        {"too many tools", with(validAgent(), {{"tools", std::vector<std::string>(65, "read_tags")}}), {"agent.tools: at most 64"}},
        {"no outputs", with(validAgent(), {{"outputs", json::array()}}), {"agent.outputs: at least one output is required"}},
        {"a repeated and an unknown output", with(validAgent(), {{"outputs", {"report", "report", "sms"}}}),
         {"agent.outputs[1]: 'report' is listed twice",
          "agent.outputs[2]: 'sms' is not an output (alarmNote, notificationEnrichment, report, proposal, email)"}},
        {"proposal without a propose tool and e-mail without a roster",
         with(validAgent(), {{"outputs", {"proposal", "email"}}}),
         {"agent.outputs: 'proposal' needs at least one propose_* tool in agent.tools",
          "agent.roster: is required when an output is 'email'"}},
        {"members of the wrong type",
         with(validAgent(), {{"instructions", 7}, {"trigger", "manual"}, {"tools", "read_tags"}, {"budget", 5},
                             {"outputs", "report"}, {"author", "ann"}, {"provider", std::string(65, 'p')}}),
         {"agent.instructions: must be a string", "agent.provider: is over 64 bytes", "agent.author: must be an object",
          "agent.instructions: are required (what should this agent do?)", "agent.trigger: must be an object",
          "agent.tools: must be an array of tool names", "agent.budget: must be an object", "agent.outputs: must be an array"}},
        {"a tag condition without its members",
         with(validAgent(), {{"trigger", {{"tag", ""}, {"op", "gte"}, {"value", nullptr}}}}),
         {"agent.trigger.tag: must not be empty", "agent.trigger.op: must be gt, ge, lt, le, eq or ne",
          "agent.trigger.value: is required"}},
        {"a schedule without cron",
         with(validAgent(), {{"trigger", {{"kind", "schedule"}, {"tag", nullptr}, {"op", nullptr}, {"value", nullptr}}}}),
         {"agent.trigger.cron: is required"}},
        {"author with a stray member", with(validAgent(), {{"author", {{"name", "ann"}, {"seal", "x"}}}}),
         {"agent.author.seal: unknown field"}},
    };
    for (const ParseCase& c : cases) {
        const AgentDefinition d = parseAgentDefinition(c.definition, &registry_);
        // Compares whole vectors, so a missing, extra or reordered problem fails the row.
        EXPECT_EQ(d.problems, c.problems) << c.what;
        EXPECT_FALSE(d.valid) << c.what;
        // The baseline says enabled is true, and most rows leave that alone; a definition with any
        // problem must still come out disabled, so that it cannot be started.
        EXPECT_FALSE(d.enabled) << c.what;
        // The single-line problem has to agree with the list it was made from.
        EXPECT_EQ(d.problem, problemSummary(c.problems)) << c.what;
    }
    // An empty object has four problems: the summary quotes the first and counts the other three.
    EXPECT_EQ(parseAgentDefinition(json::object(), &registry_).problem, "agent.name: is required (and 3 more)");
}

TEST_F(AgentDefinitionTest, AValidDefinitionKeepsWhatItSaysAndSurvivesARoundTrip) {
    // The "proposal" output is accepted here because propose_tag_write is listed too; without it
    // the parser would report a problem and the round trip would never begin.
    AgentDefinition d = parseAgentDefinition(with(validAgent(), {{"tools", {"read_tags", "propose_tag_write"}},
                                                                 {"outputs", {"report", "proposal"}},
                                                                 {"author", {{"name", "ann"}, {"role", "Admin"}}}}),
                                             &registry_);
    ASSERT_TRUE(d.valid) << d.problem;
    EXPECT_TRUE(d.enabled);
    // No holdOffSec was given, so this is the default.
    EXPECT_EQ(d.trigger.holdOffSec, 60);
    EXPECT_TRUE(d.hasProposeTool());
    const json written = agentDefinitionToJson(d);
    // The integer 80 is written back as a floating-point number. The check compares the dumped
    // text because JSON equality treats 80 and 80.0 as the same value.
    EXPECT_EQ(written["trigger"]["value"].dump(), "80.0");
    // A member that was not set is left out of the written form, not written as empty text.
    EXPECT_FALSE(written.contains("roster"));
    const AgentDefinition again = parseAgentDefinition(written, &registry_);
    EXPECT_TRUE(again.valid) << again.problem;
    // Writing the reparsed definition must give the same JSON again, so repeated load and save
    // cycles do not alter a stored agent.
    EXPECT_EQ(agentDefinitionToJson(again), written);

    // The name "ann" stays in place; an author without a role is dropped from the output as a
    // whole.
    d.author.role.clear();
    EXPECT_FALSE(agentDefinitionToJson(d).contains("author"));
    // The view adds what is derived: the principal is "agent:" followed by the name, and problem
    // is an empty string when there is nothing to report.
    const json view = agentDefinitionView(d);
    EXPECT_EQ(view["principal"], "agent:tank-watch");
    EXPECT_EQ(view["valid"], true);
    EXPECT_EQ(view["problem"], "");

    // The null patch removes "enabled". Leaving it out is no fault, but the agent stays off until
    // someone turns it on.
    const AgentDefinition disabled = parseAgentDefinition(with(validAgent(), {{"enabled", nullptr}}), &registry_);
    EXPECT_TRUE(disabled.valid);
    EXPECT_FALSE(disabled.enabled);
}

TEST(AgentNameRule, AcceptsOnlyLowerCaseNamesOfAtMost32Bytes) {
    // Covers an underscore inside, a leading digit, the shortest length and a hyphen.
    for (const char* good : {"pump_1", "1st", "a", "daily-report"}) EXPECT_TRUE(isValidAgentName(good)) << good;
    // One broken rule each: upper case, a leading underscore, the reserved word, a dot, a space,
    // one byte too many, no bytes at all, and a letter outside ASCII, which takes two bytes in
    // UTF-8.
    for (const std::string& bad : {std::string("Pump-1"), std::string("_x"), std::string("runs"), std::string("a.b"),
                                  std::string("a b"), std::string(33, 'a'), std::string(), std::string("p\xc3\xa9")})
        EXPECT_FALSE(isValidAgentName(bad)) << bad;
    // Exactly 32 bytes is still allowed, which together with the 33-byte case above fixes the
    // limit.
    EXPECT_TRUE(isValidAgentName(std::string(32, 'a')));
}

}  // namespace
}  // namespace arvane::ai::agents
