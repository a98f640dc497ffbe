// The rules a project is saved under, on documents held in memory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/ProjectAssetFolder.h"
#include "settings/ProjectRules.h"
#include "security/auth/TokenClaims.h"

namespace arvane::settings {
namespace {

using nlohmann::json;

// Each message is compared in full, so an input that breaks two rules shows which rule is checked
// first. "a/b" holds a character outside the permitted set, yet it must get the message about
// slashes. The length limit is pinned from both sides: 64 characters pass and 65 do not. The 40
// umlauts take 80 bytes, so a length counted in bytes would give the length message instead of the
// one about letters.
TEST(ProjectRules, NamesAreCheckedInOrderAndCountCodePoints) {
    struct Case {
        std::string name;
        std::string message;  // empty: accepted
    };
    const std::string umlaut = "\xC3\xBC";  // one code point, two bytes
    const std::vector<Case> cases = {
        {"", "A project name is required."},
        {std::string(64, 'n'), ""},
        {std::string(65, 'n'), "A project name can be at most 64 characters."},
        // 40 two-byte letters are 40 characters: past the length rule, refused as non-ASCII.
        {[&] { std::string s; for (int i = 0; i < 40; ++i) s += umlaut; return s; }(),
         "A project name can use only the letters A-Z (ASCII, no accents), digits, spaces, hyphens, underscores and "
         "periods."},
        {" x", "A project name cannot start or end with a space."},
        {".x", "A project name cannot start with a period."},
        {"a/b", "A project name cannot contain / or \\."},
        {"a\\b", "A project name cannot contain / or \\."},
        {"tab\there", "A project name can use only the letters A-Z (ASCII, no accents), digits, spaces, hyphens, "
                      "underscores and periods."},
        {"Line 1_a-b.c", ""},
    };
    for (const auto& c : cases) {
        const auto check = validateProjectName(c.name);
        EXPECT_EQ(check.ok, c.message.empty()) << c.name;
        EXPECT_EQ(check.message, c.message) << c.name;
        // Every refusal carries the same code, so only the message tells the rules apart. An
        // accepted name leaves both empty.
        EXPECT_EQ(check.code, c.message.empty() ? "" : "INVALID_PROJECT_NAME") << c.name;
    }
}

// An empty return value means the agents were accepted. An agent equal to its stored one passes
// even with no validator, while a changed one needs the validator's consent. The nameless agent
// does have a goal, which the validator below would accept, so that refusal has to come from
// validateProjectAgents itself.
TEST(ProjectRules, AgentsPassUnchangedOrThroughTheValidator) {
    const security::auth::TokenClaims caller;
    const json stored = json::array({{{"name", "a"}, {"goal", "x"}}});
    struct Case {
        json agents;
        bool withValidator;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {json::array({{{"name", "a"}, {"goal", "x"}}}), false, ""},
        {json::array({{{"name", "a"}, {"goal", "y"}}}), false,
         "agents cannot be changed here: the agent service is not available"},
        {json::object(), true, "\"agents\" must be an array"},
        {json::array({{{"goal", "y"}}}), true, "every agent needs a name"},
        {json::array({{{"name", "bad"}}}), true, "agent 'bad': no goal"},
        {json::array({{{"name", "a"}, {"goal", "x"}}, {{"name", "b"}, {"goal", "z"}}}), true, ""},
    };
    // Refuses an agent without a goal and stamps the others, so the stamp shows which agents went
    // through it. The reason it sets comes back with the agent's name in front: "no goal" becomes
    // "agent 'bad': no goal".
    const AgentValidator validator = [](const json& agent, const security::auth::TokenClaims&, json& normalised, std::string& reason) {
        if (!agent.contains("goal")) {
            reason = "no goal";
            return false;
        }
        normalised = agent;
        normalised["normalised"] = true;
        return true;
    };
    for (const auto& c : cases) {
        json project = {{"agents", c.agents}};
        const json before = project;
        // A default-constructed AgentValidator stands for an agent service that is not available.
        EXPECT_EQ(validateProjectAgents(project, &stored, caller, c.withValidator ? validator : AgentValidator{}),
                  c.refusal)
            << c.agents;
        if (!c.refusal.empty()) {
            // The project is passed by reference and may be rewritten on success, so a refusal has
            // to leave it exactly as it came in.
            EXPECT_EQ(project, before);
        }
    }
    json project = {{"agents", json::array({{{"name", "a"}, {"goal", "x"}}, {{"name", "b"}, {"goal", "z"}}})}};
    ASSERT_EQ(validateProjectAgents(project, &stored, caller, validator), "");
    // Agent "a" equals its stored entry and bypasses the validator, so it has no stamp. Agent "b"
    // is new and comes back in its normalised form.
    EXPECT_FALSE(project["agents"][0].contains("normalised"));
    EXPECT_TRUE(project["agents"][1]["normalised"]);
}

// A restore's candidate document: each project's agents against the stored
// project of the same name, the first refusal leaving the candidate untouched.
TEST(ProjectRules, ARestoreCandidateKeepsItsAgentsOnlyWhenEachProjectPasses) {
    const security::auth::TokenClaims caller;
    const json agent = {{"name", "a"}, {"goal", "x"}};
    const json stored = {{"projects", json::array({{{"name", "P"}, {"agents", json::array({agent})}}})}};
    struct Case {
        const char* what;
        json candidate;
        std::string refusal;
    };
    // Stored agents are looked up by project name. Project "Q" brings the very agent stored under
    // "P" and is still refused, because no stored project is called "Q". A list entry that is not
    // an object, and a document without "projects", are passed over without an error.
    const std::vector<Case> cases = {
        {"unchanged agents pass without an agent service", {{"projects", json::array({{{"name", "P"}, {"agents", json::array({agent})}}})}}, ""},
        {"a project without agents passes", {{"projects", json::array({{{"name", "P"}}, "not a project"})}}, ""},
        {"no projects at all", json::array(), ""},
        {"a changed agent", {{"projects", json::array({{{"name", "P"}, {"agents", json::array({{{"name", "a"}, {"goal", "y"}}})}}})}},
         "agents cannot be changed here: the agent service is not available"},
        {"a project matched to no stored one brings only new agents",
         {{"projects", json::array({{{"name", "P"}, {"agents", json::array({agent})}}, {{"name", "Q"}, {"agents", json::array({agent})}}})}},
         "agents cannot be changed here: the agent service is not available"},
        {"agents that are not an array", {{"projects", json::array({{{"name", "P"}, {"agents", "x"}}})}}, "\"agents\" must be an array"},
    };
    for (const auto& c : cases) {
        json candidate = c.candidate;
        EXPECT_EQ(validateAgentEdits(candidate, stored, caller, AgentValidator{}), c.refusal) << c.what;
        EXPECT_EQ(candidate, c.candidate) << c.what;
    }
    // With a validator, new agents come back normalised and kept ones as stored.
    const AgentValidator validator = [](const json& a, const security::auth::TokenClaims&, json& normalised, std::string&) {
        // This validator accepts whatever it is given, so "checked" appears on exactly the agents
        // that were handed to it.
        normalised = a;
        normalised["checked"] = true;
        return true;
    };
    json candidate = {{"projects", json::array({{{"name", "P"}, {"agents", json::array({agent, {{"name", "b"}}})}}})}};
    ASSERT_EQ(validateAgentEdits(candidate, stored, caller, validator), "");
    EXPECT_EQ(candidate["projects"][0]["agents"], json::array({agent, {{"name", "b"}, {"checked", true}}}));
}

// The two functions are a pair: one removes sources before a project is shown, the other puts them
// back when it is saved. The script actions sit in a nested child, under both "events" and
// "messageHandlers", so the walk must reach both places. A "navigate" action also has a "source"
// but keeps it, since only "script" actions count.
TEST(ProjectRules, InlineScriptSourcesAreWithheldAndCannotBeChangedWithoutDesignRights) {
    const json action = {{"type", "script"}, {"source", "arvane.log(1)"}};
    const json navigate = {{"type", "navigate"}, {"source", "/x"}};
    json stored = {{"screens",
                    json::array({{{"name", "S"},
                                  {"root", {{"id", "r"},
                                            {"children", json::array({{{"id", "c"},
                                                                       {"events", {{"click", json::array({action, navigate})}}},
                                                                       {"messageHandlers",
                                                                        json::array({{{"actions", json::array({action})}}})}}})}}}}})}};
    json seen = stored;
    stripInlineScriptSources(seen);
    const json& component = seen["screens"][0]["root"]["children"][0];
    EXPECT_FALSE(component["events"]["click"][0].contains("source"));
    EXPECT_EQ(component["events"]["click"][1]["source"], "/x");
    EXPECT_FALSE(component["messageHandlers"][0]["actions"][0].contains("source"));

    // Saving back what was seen restores the sources.
    EXPECT_EQ(keepInlineScriptSources(seen, &stored), "");
    EXPECT_EQ(seen, stored);
    // A changed source, or a new script on a project that had none, is refused.
    json changed = stored;
    changed["screens"][0]["root"]["children"][0]["messageHandlers"][0]["actions"][0]["source"] = "import os";
    // Only the presence of a refusal is checked here, not its wording.
    EXPECT_NE(keepInlineScriptSources(changed, &stored), "");
    EXPECT_NE(keepInlineScriptSources(changed, nullptr), "");
}

TEST(ProjectRules, AssetFoldersNeverLeaveTheAssetsFolder) {
    const std::filesystem::path config = "/srv/kordo/arvane_project.json";
    EXPECT_EQ(projectAssetFolder(config, "Line 1"), std::filesystem::path("/srv/kordo/assets/Line 1"));
    EXPECT_EQ(projectAssetFolder(config, "a.b.c"), std::filesystem::path("/srv/kordo/assets/a.b.c"));
    // Single periods inside a name are fine, as "a.b.c" shows, but two in a row are refused even
    // in the middle of a name. The last entry gives its length of 3 explicitly; without it the
    // string would end at the NUL and become the valid name "a".
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../x", "x..y", "a/b", "a\\b", "a:b", "tab\t", std::string("a\0b", 3)}) {
        EXPECT_FALSE(projectAssetFolder(config, name)) << name;
        EXPECT_FALSE(removeProjectAssets(config, name)) << name;
    }
    EXPECT_FALSE(projectAssetFolder("", "Line"));
    // Without a config path there is no folder to name, yet removal still reports success. For a
    // bad name it reports failure.
    EXPECT_TRUE(removeProjectAssets("", "Line"));
}

}  // namespace
}  // namespace arvane::settings
