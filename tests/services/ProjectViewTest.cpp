// What each kind of caller sees of one project, of its tree files and of
// the paths version control lists.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/project/ProjectFileTree.h"
#include "services/ProjectView.h"

namespace arvane::services {
namespace {

using nlohmann::json;

// The first flag is the designer right, the second agentAdmin, so these four are all the
// combinations. The two rights are independent: designer opens the authoring collections and
// inline script sources, agentAdmin only the agents, and neither implies the other.
const ProjectRights kViewer{false, false};
const ProjectRights kDesigner{true, false};
const ProjectRights kAgentAdmin{false, true};
const ProjectRights kAll{true, true};

// Each call parses a fresh copy, so a test may edit one in place and compare it with another.
json document() {
    // The raw string needs its own delimiter: the script sources contain a parenthesis followed by
    // a quote, which would end a plain R"( literal early.
    return json::parse(R"json({"projects": [
        {"name": "Base", "screens": [{"name": "Shared", "root": {"id": "r", "events": {"click": [
            {"type": "script", "source": "parent()"}]}}}]},
        {"name": "Plant", "inheritsFrom": "Base",
         "screens": [{"name": "Main", "root": {"id": "r", "children": [{"id": "b",
             "events": {"click": [{"type": "script", "source": "secret()"}, {"type": "navigate", "to": "x"}]},
             "messageHandlers": [{"actions": [{"type": "script", "source": "handler()"}]}]}]}}],
         "projectScripts": [{"name": "s", "body": "x"}], "namedQueries": [{"name": "q"}],
         "scripts": [], "reporting": {"reports": []}, "mcpTools": [], "alarmPipelines": {},
         "agents": [{"name": "a"}], "description": "kept"}]})json");
}

TEST(ProjectView, EachCallerSeesTheProjectMembersItsRightsAllow) {
    const json doc = document();
    // Plant is at index 1 and refers into doc, so doc must outlive it.
    const json& plant = doc["projects"][1];
    const std::vector<std::string> authoring{"projectScripts", "namedQueries", "scripts",
                                             "reporting",      "mcpTools",     "alarmPipelines"};
    for (const auto& rights : {kViewer, kDesigner, kAgentAdmin, kAll}) {
        SCOPED_TRACE(std::to_string(rights.kind()));
        // The whole document goes in beside the project because inheritance is resolved here:
        // Plant lists only Main itself, yet the result also has Base's Shared.
        const json seen = ProjectView::project(doc, plant, rights);
        // Presence must equal the right in both directions. Members that are empty in the
        // document, such as scripts, count too, so an empty list still may not show a viewer that
        // the key exists.
        for (const auto& key : authoring) EXPECT_EQ(seen.contains(key), rights.designer) << key;
        EXPECT_EQ(seen.contains("agents"), rights.agentAdmin);
        EXPECT_EQ(seen["description"], "kept");
        // Inline sources go, the actions stay; the parent's screens too.
        const std::string text = seen.dump();
        // The three sources sit in different places: a click event, a message handler and an
        // inherited screen. Searching the dumped text finds a leak at any depth.
        for (const char* source : {"secret()", "handler()", "parent()"})
            EXPECT_EQ(text.find(source) != std::string::npos, rights.designer) << source;
        // The navigate action shares its click list with a script, so this fails if the whole list
        // is dropped instead of just the source.
        EXPECT_NE(text.find("navigate"), std::string::npos);
        // This has to be an ASSERT, because the next line indexes element 1. The project's own
        // screen comes first, the inherited one after it.
        ASSERT_EQ(seen["screens"].size(), 2u);
        EXPECT_EQ(seen["screens"][1]["inheritedFrom"], "Base");
    }
    // Each pair differs only in the designer flag, once without agentAdmin and once with it, so
    // kind() must tell designers apart in both cases.
    EXPECT_NE(kViewer.kind(), kDesigner.kind());
    EXPECT_NE(kAgentAdmin.kind(), kAll.kind());
}

TEST(ProjectView, TreeFilesAreShownRewrittenOrWithheld) {
    // projectScripts and reporting.reports occur only inside $order. A viewer's copy must
    // therefore lose those order entries as well, or the names of withheld collections would still
    // show.
    const json projectFile = {{"$order", {{"screens", {"Main"}}, {"projectScripts", {"s"}}, {"reporting.reports", {"r"}}}},
                              {"agents", {{{"name", "a"}}}},
                              {"mcpTools", json::array()},
                              {"description", "kept"}};
    const json screenFile = {{"root", {{"id", "r"}, {"events", {{"click", {{{"type", "script"}, {"source", "x()"}}}}}}}}};
    // The agents list is empty on purpose: the key alone is enough to make a designer's copy
    // Redacted.
    const json gatewayFile = {{"kordo", {{"port", 1}}}, {"projects", {{{"name", "P"}, {"agents", json::array()}}}}};
    const std::string projectText = core::ProjectFileTree::jsonFileText(projectFile);
    const std::string screenText = core::ProjectFileTree::jsonFileText(screenFile);
    const std::string gatewayText = gatewayFile.dump(2);
    struct Case {
        std::string path;
        std::string text;
        ProjectRights rights;
        ProjectViewKind kind;
        std::vector<std::string> absent;   // in what is shown
        std::vector<std::string> present;
    };
    // The same path recurs with different rights to show the outcome depends on both. A
    // project.json that does not parse is Withheld even from a designer, since its agents cannot
    // be cut out, while a gateway file without projects has nothing to remove and is Shown.
    const std::vector<Case> cases{
        {"projects/P/projectScripts/s.py", "body", kViewer, ProjectViewKind::Withheld, {}, {}},
        {"projects/P/namedQueries/deep/q.json", "{}", kAgentAdmin, ProjectViewKind::Withheld, {}, {}},
        {"projects/P/reporting/r.json", "{}", kViewer, ProjectViewKind::Withheld, {}, {}},
        {"projects/P/alarmPipelines/a.json", "{}", kViewer, ProjectViewKind::Withheld, {}, {}},
        {"projects/P/projectScripts/s.py", "body", kDesigner, ProjectViewKind::Shown, {}, {"body"}},
        {"projects/P/project.json", projectText, kDesigner, ProjectViewKind::Redacted, {"agents"}, {"projectScripts"}},
        {"projects/P/project.json", projectText, kViewer, ProjectViewKind::Redacted,
         {"agents", "projectScripts", "reporting.reports", "mcpTools"}, {"Main", "kept"}},
        {"projects/P/project.json", projectText, kAll, ProjectViewKind::Shown, {}, {"agents"}},
        {"projects/P/project.json", "not json", kDesigner, ProjectViewKind::Withheld, {}, {}},
        {"projects/P/screens/Main.json", screenText, kViewer, ProjectViewKind::Redacted, {"x()"}, {"script"}},
        {"projects/P/screens/Main.json", screenText, kDesigner, ProjectViewKind::Shown, {}, {"x()"}},
        {"projects/P/componentLibrary/c.json", "{}", kViewer, ProjectViewKind::Shown, {}, {}},
        {"arvane_project.json", gatewayText, kDesigner, ProjectViewKind::Redacted, {"agents"}, {"port"}},
        {"arvane_project.json", json{{"kordo", json::object()}}.dump(2), kViewer, ProjectViewKind::Shown, {}, {}},
        {".gitignore", "*\n", kViewer, ProjectViewKind::Shown, {}, {"*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " for " + std::to_string(c.rights.kind()));
        const ViewedText seen = ProjectView::fileText(c.path, c.text, c.rights);
        EXPECT_EQ(seen.kind, c.kind);
        // Withheld text must be empty, so a caller that ignores kind still gets nothing.
        if (c.kind == ProjectViewKind::Withheld) {
            EXPECT_TRUE(seen.text.empty());
        }
        // Shown means the identical text, not a parsed and reformatted equivalent.
        if (c.kind == ProjectViewKind::Shown) {
            EXPECT_EQ(seen.text, c.text);
        }
        // For a Redacted file these substring checks are the only test of the text, so its exact
        // formatting is left open.
        for (const auto& word : c.absent) EXPECT_EQ(seen.text.find(word), std::string::npos) << word;
        for (const auto& word : c.present) EXPECT_NE(seen.text.find(word), std::string::npos) << word;
    }
}

TEST(ProjectView, ListedPathsNameAWithheldFileByItsFolder) {
    struct Case {
        std::string path;
        ProjectRights rights;
        std::string listed;
    };
    // A withheld path is cut right after the collection folder: projectScripts/deep/s.py becomes
    // projectScripts/, hiding the subfolder as well as the file name. A file that is merely
    // redacted, such as project.json, keeps its full path.
    const std::vector<Case> cases{
        {"projects/P/projectScripts/deep/s.py", kViewer, "projects/P/projectScripts/"},
        {"projects/P/scripts/boot.json", kAgentAdmin, "projects/P/scripts/"},
        {"projects/P/projectScripts/s.py", kDesigner, "projects/P/projectScripts/s.py"},
        {"projects/P/screens/Main.json", kViewer, "projects/P/screens/Main.json"},
        {"projects/P/project.json", kViewer, "projects/P/project.json"},
        // A project named like a collection is a project, not a collection.
        {"projects/namedQueries/project.json", kViewer, "projects/namedQueries/project.json"},
        {"arvane_project.json", kViewer, "arvane_project.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProjectView::listedPath(c.path, c.rights), c.listed) << c.path;
        // The two functions must agree: a path counts as withheld exactly when its listed form
        // differs from it.
        EXPECT_EQ(ProjectView::withholdsPath(c.path, c.rights), c.listed != c.path) << c.path;
    }
}

TEST(ProjectView, ADocumentIsWithheldProjectByProject) {
    json doc = document();
    // This edits the document in place, hence the non-const copy.
    ProjectView::withholdDocument(doc, kDesigner);
    // Base never had agents, so Plant is the project that proves the removal.
    for (const auto& project : doc["projects"]) EXPECT_FALSE(project.contains("agents"));
    EXPECT_TRUE(doc["projects"][1].contains("projectScripts"));
    json untouched = document();
    ProjectView::withholdDocument(untouched, kAll);
    // With both rights the result must equal a fresh document, so nothing may be removed, added or
    // marked.
    EXPECT_EQ(untouched, document());
}

}  // namespace
}  // namespace arvane::services
