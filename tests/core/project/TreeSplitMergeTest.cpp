/*
 * Checks that a configuration document can be split into many small files and merged back without
 * loss. splitDocument returns the files, the remaining gateway document, errors and notes;
 * mergeDocument takes the gateway and the files and rebuilds the original. Names live in file
 * paths and array order in "$order" lists, so neither half works without those lists, and
 * reconcileOrder repairs a project's lists when files were added or removed. A split collects all
 * its problems, while a merge stops at the first. sampleDocument feeds both the round trip and the
 * repair test.
 */
#include <gtest/gtest.h>

#include "core/project/ProjectFileTree.h"

namespace arvane::core {
namespace {

using json = nlohmann::json;
using T = ProjectFileTree;

// Two projects using every collection, nested folders, escaped names, a
// script body file, emptied parent objects and non-ASCII text.
json sampleDocument() {
    return json::parse(R"({
      "schemaVersion": 5,
      "historian": {"enabled": true},
      "projects": [
        {
          "name": "Plant",
          "title": "Pl\u00e4nt \u2014 North",
          "stylesheet": ".a { color: red; }\n\r\n",
          "pages": [{"path": "/", "screen": "Main"}],
          "screens": [
            {"name": "Main", "root": {"type": "container", "children": []}, "width": 1.5},
            {"name": "Pumps/Station 1", "root": {}},
            {"name": "CON", "root": {}},
            {"name": "a:b?", "root": {}}
          ],
          "projectScripts": [
            {"name": "util/math", "body": "def add(a, b):\n    return a + b\n"},
            {"name": "lib", "body": "x = 1", "enabled": false},
            {"name": "cfg", "body": 42}
          ],
          "scripts": [],
          "namedQueries": [{"name": "Q1", "sql": "SELECT 1"}],
          "reporting": {"reports": [{"name": "Daily", "pages": 1}]},
          "alarmPipelines": {"pipelines": [{"id": "p1", "stages": []}], "defaults": {"x": 1}},
          "componentLibrary": [{"id": "Gauge", "svg": "<svg/>"}]
        },
        {"name": "Empty"},
        {"name": "Odd", "screens": {"not": "an array"}, "reporting": 5, "stylesheet": 3, "pages": {"a": 1}}
      ]
    })");
}

// The map drops the order in which the files were produced, so a test that cares about order must
// look at the vector. emplace would keep the first of two files with the same path.
TreeFileMap filesByPath(const std::vector<TreeFile>& files) {
    TreeFileMap map;
    for (const auto& f : files) map.emplace(f.path, f.content);
    return map;
}

TEST(TreeSplit, LaysOutEveryCollectionAndRoundTripsThroughTheMerge) {
    const json document = sampleDocument();
    const DocumentSplit split = T::splitDocument(document);
    ASSERT_TRUE(split.errors.empty()) << split.errors[0];

    std::vector<std::string> paths;
    for (const auto& f : split.files) paths.push_back(f.path);
    // Collections come out in a fixed order, each project's project.json after its other files and
    // the overall order file last. A script with a text body becomes a .py file, with a .json file
    // beside it only if other members remain: "lib" has "enabled" and gets both, "util/math" gets
    // one. The numeric body of "cfg" cannot be a script file and stays in JSON.
    const std::vector<std::string> expected = {
        "projects/Plant/screens/Main.json",
        "projects/Plant/screens/Pumps/Station 1.json",
        "projects/Plant/screens/%43ON.json",
        "projects/Plant/screens/a%3Ab%3F.json",
        "projects/Plant/projectScripts/util/math.py",
        "projects/Plant/projectScripts/lib.py",
        "projects/Plant/projectScripts/lib.json",
        "projects/Plant/projectScripts/cfg.json",
        "projects/Plant/namedQueries/Q1.json",
        "projects/Plant/reporting/Daily.json",
        "projects/Plant/alarmPipelines/p1.json",
        "projects/Plant/componentLibrary/Gauge.json",
        "projects/Plant/stylesheet.css",
        "projects/Plant/pages.json",
        "projects/Plant/project.json",
        "projects/Empty/project.json",
        "projects/Odd/project.json",
        "projects/$order.json",
    };
    EXPECT_EQ(paths, expected);

    const TreeFileMap files = filesByPath(split.files);
    // The list holds the names as they appear in the document, not their escaped folder names.
    EXPECT_EQ(files.at("projects/$order.json"), "[\n  \"Plant\",\n  \"Empty\",\n  \"Odd\"\n]\n");
    EXPECT_EQ(files.at("projects/Plant/projectScripts/util/math.py"), "def add(a, b):\n    return a + b\n");
    EXPECT_EQ(files.at("projects/Plant/projectScripts/lib.json"), "{\n  \"enabled\": false\n}\n");
    EXPECT_EQ(files.at("projects/Plant/projectScripts/cfg.json"), "{\n  \"body\": 42\n}\n");
    // The member "name" is left out of the file, since the "$order" list already holds it.
    EXPECT_EQ(files.at("projects/Plant/screens/%43ON.json"), "{\n  \"root\": {}\n}\n");
    EXPECT_EQ(files.at("projects/Plant/stylesheet.css"), ".a { color: red; }\n\r\n");
    // A project with nothing but a name still gets a project.json, which the merge requires for
    // each listed project.
    EXPECT_EQ(files.at("projects/Empty/project.json"), "{}\n");
    // Labels with a dot, such as "reporting.reports", stand for arrays nested in a parent object.
    // The empty "scripts" list is kept so that the merge brings back an empty array instead of no
    // member at all. For the same reason "reporting" stays as an empty object, because the merge
    // needs a parent to put the reports into. The project's own name is absent, as it comes from
    // the order file.
    EXPECT_EQ(files.at("projects/Plant/project.json"),
              "{\n"
              "  \"$order\": {\n"
              "    \"alarmPipelines.pipelines\": [\n      \"p1\"\n    ],\n"
              "    \"componentLibrary\": [\n      \"Gauge\"\n    ],\n"
              "    \"namedQueries\": [\n      \"Q1\"\n    ],\n"
              "    \"projectScripts\": [\n      \"util/math\",\n      \"lib\",\n      \"cfg\"\n    ],\n"
              "    \"reporting.reports\": [\n      \"Daily\"\n    ],\n"
              "    \"screens\": [\n      \"Main\",\n      \"Pumps/Station 1\",\n      \"CON\",\n      \"a:b?\"\n    ],\n"
              "    \"scripts\": []\n"
              "  },\n"
              "  \"alarmPipelines\": {\n    \"defaults\": {\n      \"x\": 1\n    }\n  },\n"
              "  \"reporting\": {},\n"
              "  \"title\": \"Pl\xC3\xA4nt \xE2\x80\x94 North\"\n"
              "}\n");
    // Members the table does not move stay in project.json as they are.
    EXPECT_EQ(json::parse(files.at("projects/Odd/project.json")),
              json::parse(R"({"screens": {"not": "an array"}, "reporting": 5, "stylesheet": 3, "pages": {"a": 1}})"));

    auto merged = T::mergeDocument(split.gateway, files);
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(merged.value(), document);
    // Comparing the text is stricter than comparing values, because the JSON library treats 1 and
    // 1.0 as equal although they print differently.
    EXPECT_EQ(T::jsonFileText(merged.value()), T::jsonFileText(document));

    // Splitting again gives the same bytes, whatever order the members came in.
    const DocumentSplit again = T::splitDocument(json::parse(document.dump()));
    EXPECT_EQ(again.files, split.files);
}

TEST(TreeSplit, CollectsEveryErrorAndWritesNothing) {
    const json document = json::parse(R"({
      "projects": [
        {"name": "A", "screens": [{"name": "x", "root": {}}, 5, {"name": ""}, {"name": "X"}],
         "alarmPipelines": {"pipelines": [{"id": "a/b"}]}},
        {"name": "a"},
        {"title": "no name"},
        {"name": "bad/name"},
        {"name": "B", "$order": {}}
      ]
    })");
    const DocumentSplit split = T::splitDocument(document);
    // A single error empties the whole file list, so a caller cannot write out half a document.
    EXPECT_TRUE(split.files.empty());
    // Problems with the project entries come first, then clashes between project names, then each
    // project's own errors. Project "A" is still examined although "a" clashes with it. Broken
    // elements are skipped when looking for clashes, so screens 0 and 3, "x" and "X", are still
    // compared. An empty name is reported like a missing one, and "$order" is refused because the
    // split writes its own key of that name.
    const std::vector<std::string> expected = {
        "projects[2] has no string 'name'",
        "projects[3]: name 'bad/name' may not contain '/'",
        "project name collision: folder 'projects/a' and folder 'projects/A' are one folder on a "
        "case-insensitive filesystem",
        "project 'A': screens[1] is not a JSON object",
        "project 'A': screens[2] has no string 'name'",
        "project 'A': alarmPipelines.pipelines[0]: name 'a/b' may not contain '/'",
        "project 'A': name collision: files 'screens/x.json' and 'screens/X.json' are one file on a "
        "case-insensitive filesystem",
        "project 'B': project already has a key named '$order', which the file tree reserves",
    };
    EXPECT_EQ(split.errors, expected);
}

TEST(TreeSplit, HandlesDocumentsWithoutProjects) {
    // Without a "projects" member there is nothing to split: the document comes back whole as the
    // gateway, with a note instead of an error.
    auto legacy = T::splitDocument(json::parse(R"({"screens": [], "x": 1})"));
    EXPECT_TRUE(legacy.files.empty());
    EXPECT_TRUE(legacy.errors.empty());
    ASSERT_EQ(legacy.notes.size(), 1u);
    EXPECT_EQ(legacy.gateway, json::parse(R"({"screens": [], "x": 1})"));

    auto none = T::splitDocument(json::parse(R"({"projects": []})"));
    ASSERT_EQ(none.files.size(), 1u);
    // An empty project list still writes its order file. That file lets the merge tell an empty
    // array from a missing member, because with no files at all the gateway comes back without
    // "projects".
    EXPECT_EQ(none.files[0], (TreeFile{"projects/$order.json", "[]\n"}));
    EXPECT_EQ(none.gateway, json::object());

    EXPECT_EQ(T::splitDocument(json::array()).errors, std::vector<std::string>{"config document is not a JSON object"});
    EXPECT_EQ(T::splitDocument(json::parse(R"({"projects": 1})")).errors,
              std::vector<std::string>{"'projects' is not an array"});
}

TEST(TreeMerge, RefusesInconsistentTreesWithTheFirstProblem) {
    const json gateway = json::object();
    const std::string order = "[\"P\"]\n";
    const std::string project = "{\"$order\": {\"screens\": [\"Main\"]}}";
    struct Case {
        TreeFileMap files;
        std::string error;
    };
    // Each tree is sound apart from one defect, so just one message can apply. The case listing
    // "P" twice, for example, includes a project.json so that its absence is not the problem. A
    // script's body comes from the .py file, so a "body" in the .json beside it would be a second
    // answer. Files that no list mentions are refused, not dropped, since the merge would
    // otherwise lose them silently.
    const std::vector<Case> cases = {
        {{{"projects/P/project.json", "{}"}}, "files under 'projects/' but no 'projects/$order.json'"},
        {{{"projects/$order.json", "{}"}}, "'projects/$order.json' is not an array"},
        {{{"projects/$order.json", "[1]"}}, "'projects/$order.json' holds a non-string"},
        {{{"projects/$order.json", "[\"P\",\"P\"]"}, {"projects/P/project.json", "{}"}},
         "'projects/$order.json' lists 'P' twice"},
        {{{"projects/$order.json", order}}, "project 'P': missing 'project.json'"},
        {{{"projects/$order.json", order}, {"projects/P/project.json", project}},
         "project 'P': screens lists 'Main' but no file holds it"},
        {{{"projects/$order.json", order}, {"projects/P/project.json", "{}"}, {"projects/P/screens/New.json", "{}"}},
         "project 'P': file 'screens/New.json' is not part of the project"},
        {{{"projects/$order.json", order}, {"projects/P/project.json", "{}"}, {"projects/Q/project.json", "{}"}},
         "file 'projects/Q/project.json' belongs to no listed project"},
        {{{"projects/$order.json", order}, {"projects/P/project.json", "{,}"}},
         "project 'P': file 'project.json' is not valid JSON: "},
        {{{"projects/$order.json", order}, {"projects/P/project.json", "[]"}},
         "project 'P': 'project.json' is not a JSON object"},
        {{{"projects/$order.json", order},
          {"projects/P/project.json", "{\"$order\": {\"projectScripts\": [\"s\"]}}"},
          {"projects/P/projectScripts/s.py", "pass"},
          {"projects/P/projectScripts/s.json", "{\"body\": \"x\"}"}},
         "project 'P': file 'projectScripts/s.json' repeats 'body'"},
        {{{"projects/$order.json", order},
          {"projects/P/project.json", "{\"$order\": {\"reporting.reports\": []}}"}},
         "project 'P': 'reporting' in project.json is not an object"},
    };
    for (const auto& c : cases) {
        auto r = T::mergeDocument(gateway, c.files);
        ASSERT_FALSE(r.ok()) << c.error;
        // Only the start is compared, because the message for invalid JSON goes on after the colon
        // with details that the table leaves out.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
    // The projects must come from the files alone, so even an empty "projects" array in the
    // gateway is refused.
    EXPECT_EQ(T::mergeDocument(json::parse(R"({"projects": []})"), {}).error(),
              "gateway document still carries 'projects'");
    EXPECT_EQ(T::mergeDocument(gateway, {}).value(), gateway);
}

TEST(TreeMerge, IdentityComesFromTheOrderAndUnknownLabelsAreIgnored) {
    // mergeProject handles one project, with paths relative to that project's folder. The name
    // "Main" from the list wins over "Other" in the file, and the unknown label "futureThing"
    // causes no error and leaves no trace in the result.
    const TreeFileMap files = {
        {"project.json", R"({"$order": {"screens": ["Main"], "futureThing": [1]}})"},
        {"screens/Main.json", R"({"name": "Other", "root": {}})"},
        {"pages.json", R"({"a": 1})"},
    };
    auto merged = T::mergeProject(files);
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(merged.value(), json::parse(R"({"screens": [{"name": "Main", "root": {}}], "pages": {"a": 1}})"));
}

TEST(TreeReconcile, RepairsTheOrderToMatchTheFiles) {
    // "Gone" has no file and is dropped, and the second "Kept" is dropped as a duplicate, while
    // the non-string 7 stays where it is. Files not yet listed are appended in byte order, so "B"
    // (0x42) comes before "a" (0x61). The script's two files count as one entry.
    TreeFileMap files = {
        {"project.json", "{\"$order\": {\"screens\": [\"Gone\", \"Kept\", 7, \"Kept\"]}}"},
        {"screens/Kept.json", "{}"},
        {"screens/a.json", "{}"},
        {"screens/B.json", "{}"},
        {"screens/%41.json", "{}"},  // not canonical: neither listed nor reported
        {"projectScripts/x.py", "pass"},
        {"projectScripts/x.json", "{}"},
    };
    // The map is changed in place, and the return value is an optional error text, empty on
    // success.
    ASSERT_FALSE(T::reconcileOrder(files));
    auto project = json::parse(files.at("project.json"));
    EXPECT_EQ(project["$order"]["screens"], json::parse(R"(["Kept", 7, "B", "a"])"));
    EXPECT_EQ(project["$order"]["projectScripts"], json::parse(R"(["x"])"));
    // No list is made up for a collection that has neither files nor an entry.
    EXPECT_FALSE(project["$order"].contains("scripts"));
    EXPECT_EQ(files.at("project.json"), T::jsonFileText(project));

    // A folder written by the split is left byte for byte alone.
    const DocumentSplit split = T::splitDocument(sampleDocument());
    // Builds a map relative to the project's folder, as reconcileOrder expects; "projects/Plant/"
    // is 15 characters long, hence the substr(15) below.
    TreeFileMap plant;
    for (const auto& f : split.files)
        if (f.path.starts_with("projects/Plant/")) plant.emplace(f.path.substr(15), f.content);
    const TreeFileMap before = plant;
    // Plant also lists an empty "scripts" array, which must survive although no file backs it.
    ASSERT_FALSE(T::reconcileOrder(plant));
    EXPECT_EQ(plant, before);

    // The one-argument spelling gives the repaired copy.
    TreeFileMap lacking = {{"project.json", "{\"title\": 1}"}};
    auto unchanged = T::mergeDocument(lacking);
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(unchanged.value(), lacking);
    // The type is spelled out so that the argument is clearly a file map. There is no project name
    // in the message because the call knows only the files of one folder.
    EXPECT_EQ(T::mergeDocument(TreeFileMap{}).error(), "missing 'project.json'");
    TreeFileMap badOrder = {{"project.json", "{\"$order\": []}"}};
    EXPECT_EQ(T::reconcileOrder(badOrder).value(), "'$order' is not an object");
}

}  // namespace
}  // namespace arvane::core
