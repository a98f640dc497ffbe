/*
 * Applies splitProjectAgents to an edited document and an earlier snapshot, once per combination
 * of rights, and compares the whole result. Members the caller may not edit must end as the
 * snapshot had them, while the other edits stay. The function works in place and returns whether
 * it changed anything.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/ProtectedProjectMembers.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

// The text entry here and the 7 in the edited list are not objects; the split has to step over
// both and leave the 7 in its place.
const json kSnapshot = json::parse(R"({
  "scripts": ["old"], "transforms": {"t": 1},
  "projects": [
    {"name": "A", "namedQueries": ["q-old"], "agents": ["agent-old"], "screens": ["s-old"]},
    "not an object"
  ]})");

json edited() {
    return json::parse(R"({
      "scripts": ["new"], "reports": ["r"],
      "projects": [
        {"name": "A", "namedQueries": ["q-new"], "agents": ["agent-new"], "screens": ["s-new"]},
        {"name": "B", "mcpTools": ["tool"], "agents": ["b-agent"]},
        7
      ]})");
}

TEST(ProtectedProjectMembers, EndAsTheSnapshotHadThemForWhatTheCallerLacks) {
    struct Case {
        bool authoring;
        bool agents;
        const char* expected;
    };
    // Without authoring, "scripts" reverts, the deleted "transforms" returns and the added
    // "reports" goes. Project B has no counterpart in the snapshot, so its protected members are
    // removed, not restored. "screens" keeps its edit in all rows.
    const Case cases[] = {
        {true, true, R"({"reports":["r"],"scripts":["new"],"projects":[
            {"name":"A","namedQueries":["q-new"],"agents":["agent-new"],"screens":["s-new"]},
            {"name":"B","mcpTools":["tool"],"agents":["b-agent"]},7]})"},
        {false, true, R"({"scripts":["old"],"transforms":{"t":1},"projects":[
            {"name":"A","namedQueries":["q-old"],"agents":["agent-new"],"screens":["s-new"]},
            {"name":"B","agents":["b-agent"]},7]})"},
        {true, false, R"({"reports":["r"],"scripts":["new"],"projects":[
            {"name":"A","namedQueries":["q-new"],"agents":["agent-old"],"screens":["s-new"]},
            {"name":"B","mcpTools":["tool"]},7]})"},
    };
    for (const auto& c : cases) {
        json document = edited();
        const bool changed = splitProjectAgents(document, kSnapshot, c.authoring, c.agents);
        EXPECT_EQ(document, json::parse(c.expected)) << c.authoring << c.agents;
        EXPECT_EQ(changed, !(c.authoring && c.agents));
        // The result must be stable: a second run on its own output reports no change.
        EXPECT_FALSE(splitProjectAgents(document, kSnapshot, c.authoring, c.agents)) << "a second pass changed more";
    }
}

}  // namespace
}  // namespace arvane::core::test
