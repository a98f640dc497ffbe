/*
 * Checks how a child project is combined with its parent, how that merge is undone before saving,
 * and which keys a restored document may bring along. It then checks two lookup indexes built on a
 * ConfigService. The inheritance tests share one document with a Base and a Child project and
 * mostly work on JSON in memory, while the index tests save to a temp folder first. The query
 * index must also follow later writes, whether they go through the store or the service.
 */
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "core/config/ConfigIndexes.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectInheritance.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

// The number v tells copies of a same-named screen apart: Home is 0 in Base and 9 in Child.
json screen(const std::string& name, int v = 0) { return json{{"name", name}, {"v", v}}; }

// Tests address Base as index 0 and Child as index 1, so the order matters. Home and style class b
// exist in both projects to exercise overriding, brandKit only in Base, and sharedPageSettings
// only in Child.
json inheritanceDoc() {
    return json{{"schemaVersion", 5},
                {"projects",
                 {{{"name", "Base"},
                   {"screens", {screen("Home"), screen("Alarms"), screen("Trends")}},
                   {"styleClasses", {{"a", {{"c", 1}}}, {"b", {{"c", 2}}}}},
                   {"brandKit", {{"logo", "x.png"}}},
                   {"stylesheet", "P"}},
                  {{"name", "Child"},
                   {"inheritsFrom", "Base"},
                   {"screens", {screen("Home", 9), screen("Plant")}},
                   {"styleClasses", {{"b", {{"c", 3}}}, {"c", {{"c", 4}}}}},
                   {"sharedPageSettings", json::object()},
                   {"stylesheet", "C"}}}}};
}

TEST(ProjectInheritance, ChildShowsParentContentWithMarkers) {
    const json doc = inheritanceDoc();
    const json merged = resolveInheritedProject(doc, doc["projects"][1]);
    std::vector<std::string> names;
    for (const auto& s : merged["screens"]) names.push_back(s["name"]);
    // The child's own screens keep their order at the front, and parent screens whose names the
    // child lacks follow. Home therefore appears once, with the child's v of 9.
    EXPECT_EQ(names, (std::vector<std::string>{"Home", "Plant", "Alarms", "Trends"}));
    EXPECT_EQ(merged["screens"][0]["v"], 9);
    EXPECT_FALSE(merged["screens"][0].contains("inherited"));
    EXPECT_EQ(merged["screens"][2]["inheritedFrom"], "Base");
    EXPECT_EQ(merged["styleClasses"]["a"], (json{{"c", 1}}));
    EXPECT_EQ(merged["styleClasses"]["b"], (json{{"c", 3}}));
    // Only a is listed: b exists in both and the child's value 3 wins over 2, while c is the
    // child's own.
    EXPECT_EQ(merged["styleClassesInherited"], json::array({"a"}));
    EXPECT_EQ(merged["brandKitInherited"], true);
    // Base has no sharedPageSettings, so the child's empty object is its own and gets no marker.
    EXPECT_FALSE(merged.contains("sharedPageSettingsInherited"));
    EXPECT_EQ(merged["inheritedFrom"], "Base");
    // The parent's sheet comes first so that, at equal specificity, the child's later rules win in
    // the CSS cascade. With an empty child sheet the separator comment is left out as well.
    EXPECT_EQ(inheritProjectStylesheet(doc, "Child", "C"), "P\n/* project: Child */\nC");
    EXPECT_EQ(inheritProjectStylesheet(doc, "Child", ""), "P");

    // Base has no parent, yet the key named in the last argument is still removed from the result.
    const json hidden = applyInheritedScreens(doc, doc["projects"][0], {"screens"});
    EXPECT_FALSE(hidden.contains("screens"));
    EXPECT_TRUE(projectHasInheritors(doc, "Base"));
    EXPECT_FALSE(projectHasInheritors(doc, "Child"));
}

TEST(ProjectInheritance, OnlySingleLevelParentsThatExist) {
    json doc = inheritanceDoc();
    doc["projects"].push_back(json{{"name", "Grand"}, {"inheritsFrom", "Child"}});
    // An empty parent name means no inheritance and is accepted even for X, which is not in the
    // document. Parent names are matched by exact case, so "base" does not find "Base".
    EXPECT_EQ(validateProjectInheritance(doc, "X", ""), "");
    EXPECT_EQ(validateProjectInheritance(doc, "X", "X"), "A project cannot inherit from itself.");
    EXPECT_EQ(validateProjectInheritance(doc, "X", "base"), "Parent project 'base' does not exist.");
    // Grand to Child to Base would be two levels. The escaped bytes are the UTF-8 form of an em
    // dash, so the message is compared byte for byte.
    EXPECT_EQ(validateProjectInheritance(doc, "Grand", "Child"),
              "Parent project 'Child' itself inherits from 'Base' \xE2\x80\x94 only single-level inheritance is "
              "supported (ADR-032).");
}

// A child read in its merged form and saved back through the store keeps only
// what it owns, and reads back with the parent's content again.
TEST(ProjectInheritance, InheritedProjectsSaveOnlyTheirOwnContent) {
    TempDir dir;
    const fs::path path = dir / "arvane_project.json";
    ConfigStore configStore;
    json doc = inheritanceDoc();
    configStore.save(path, doc);

    json stored = configStore.load(path);
    json edited = resolveInheritedProject(stored, stored["projects"][1]);
    // The merged copy holds Base's content too. Both steps run before it goes back into the
    // document, since otherwise Alarms and Trends would be saved as files of Child.
    stripInheritedEntries(edited);
    dropParentRepeats(edited, stored);
    stored["projects"][1] = edited;
    configStore.save(path, stored);

    const json after = configStore.load(path);
    const json child = after["projects"][1];
    // Home survives although Base has a screen of that name, because the child's version differs.
    EXPECT_EQ(child["screens"], json::array({screen("Home", 9), screen("Plant")}));
    EXPECT_EQ(child["styleClasses"], (json{{"b", {{"c", 3}}}, {"c", {{"c", 4}}}}));
    EXPECT_FALSE(child.contains("brandKit"));
    EXPECT_FALSE(child.contains("inheritedFrom"));
    EXPECT_FALSE(fs::exists(dir / "projects" / "Child" / "screens" / "Alarms.json"));
    // Two own screens plus Alarms and Trends from Base give four again, so nothing was lost by
    // saving the reduced form.
    EXPECT_EQ(resolveInheritedProject(after, child)["screens"].size(), 4u);
}

TEST(ProjectInheritance, ProtectedKeysFollowTheCallersCapabilities) {
    const json current = json::parse(R"({"transforms": {"t": 1},
        "projects": [{"name": "A", "agents": ["cur"], "scripts": ["cur"]}]})");
    const json backup = json::parse(R"({"reports": {"r": 1},
        "projects": [{"name": "A", "agents": ["bak"], "scripts": ["bak"]}, {"name": "New", "scripts": ["x"]}]})");

    // The call edits its first argument, so each case starts from a fresh copy of the backup. With
    // the first flag set and the second clear, scripts come from the backup while agents are put
    // back to the current value.
    json designerOnly = backup;
    EXPECT_TRUE(carryProtectedKeys(designerOnly, current, true, false));
    EXPECT_EQ(designerOnly["projects"][0]["agents"], json::array({"cur"}));
    EXPECT_EQ(designerOnly["projects"][0]["scripts"], json::array({"bak"}));

    json neither = backup;
    EXPECT_TRUE(carryProtectedKeys(neither, current, false, false));
    // Without either capability the current state wins in both directions: transforms, missing
    // from the backup, is brought back, and reports, missing from the current document, is
    // dropped. Project New has no current counterpart, so its scripts are removed rather than
    // kept.
    EXPECT_EQ(neither["transforms"], current["transforms"]);
    EXPECT_FALSE(neither.contains("reports"));
    EXPECT_EQ(neither["projects"][0]["scripts"], json::array({"cur"}));
    EXPECT_FALSE(neither["projects"][1].contains("scripts"));

    json both = backup;
    // The result is false here because nothing had to be changed, and the document stays equal to
    // the backup.
    EXPECT_FALSE(carryProtectedKeys(both, current, true, true));
    EXPECT_EQ(both, backup);
}

TEST(ConfigIndexes, NamedQueriesRebuildOnSaveAndAskNoSignInUnlessTheProjectSays) {
    TempDir dir;
    const fs::path path = dir / "arvane_project.json";
    ConfigStore configStore;
    json doc{{"schemaVersion", 5},
             {"projects",
              {{{"name", "Open"}, {"requireAuth", false}, {"namedQueries", {{{"name", "q"}, {"sql", "select 1"}}}}},
               {{"name", "Plain"}, {"namedQueries", {{{"name", "q2"}}}}},
               {{"name", "Other"}, {"namedQueries", {{{"name", "q3"}}}}}}}};
    configStore.save(path, doc);
    ConfigService config(configStore, path);
    auto index = std::make_shared<NamedQueryIndex>(config);

    auto open = index->lookupInProject("Open", "q");
    EXPECT_TRUE(open.projectFound);
    EXPECT_FALSE(open.requireAuth);
    EXPECT_EQ((*open.query)["sql"], "select 1");
    // The query q3 belongs to Other, so the project is found but the query is not. The lookup
    // without a project does find it.
    auto plain = index->lookupInProject("Plain", "q3");
    EXPECT_TRUE(plain.projectFound);
    EXPECT_FALSE(plain.requireAuth);  // absent: as every other reader of the project reads it
    EXPECT_FALSE(plain.query);
    EXPECT_TRUE(index->lookup("q3").has_value());
    // Project names are matched by exact case.
    EXPECT_FALSE(index->lookupInProject("open", "q").projectFound);

    doc["projects"][0]["namedQueries"][0]["sql"] = "select 2";
    // This save goes to the store directly, bypassing the service, and the index created earlier
    // must still return the new SQL.
    configStore.save(path, doc);
    EXPECT_EQ((*index->lookupInProject("Open", "q").query)["sql"], "select 2");
    config.update([](json& d) {
        d["projects"][2]["namedQueries"][0]["sql"] = "select 3";
        return true;
    });
    EXPECT_EQ((*index->lookup("q3"))["sql"], "select 3");
}

TEST(ConfigIndexes, HistoryConnectionsAnswerWhatTheDocumentSays) {
    TempDir dir;
    const fs::path path = dir / "arvane_project.json";
    ConfigStore configStore;
    // Path a is listed twice with opposite settings to show that the first entry wins. Tag b holds
    // the string "true" instead of a boolean.
    configStore.save(path, json{{"schemaVersion", 5},
                                {"providers",
                                 {{{"name", "DEFAULT"},
                                   {"defaultHistoryConnection", "main"},
                                   {"tags",
                                    {{{"path", "a"}, {"historyEnabled", true}, {"historyConnection", "x"}},
                                     {{"path", "a"}, {"historyEnabled", false}},
                                     {{"path", "b"}, {"historyEnabled", "true"}}}}}}}});
    ConfigService config(configStore, path);
    auto index = std::make_shared<HistoryConnectionIndex>(config);
    // The provider is found despite the different case, whereas tag paths are case-sensitive, as
    // the lookup of "A" below shows.
    auto a = index->connectionFor("default", "a");
    EXPECT_TRUE(a.providerFound && a.tagFound);
    EXPECT_EQ(a.historyEnabled, true);
    EXPECT_EQ(a.historyConnection, "x");
    EXPECT_EQ(a.defaultHistoryConnection, "main");
    // Connections that are merely referred to, here main and x, are not counted as configured.
    EXPECT_EQ(a.configuredConnections, std::vector<std::string>{"default"});
    // A value that is not a boolean leaves the optional empty, so callers can tell it from an
    // explicit false.
    EXPECT_FALSE(index->connectionFor("DEFAULT", "b").historyEnabled.has_value());
    EXPECT_FALSE(index->connectionFor("DEFAULT", "A").tagFound);
    EXPECT_FALSE(index->connectionFor("other", "a").providerFound);
}

}  // namespace
}  // namespace arvane::core::test
