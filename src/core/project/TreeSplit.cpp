/*
 * Turns a project document into a flat list of relative paths with their texts, without touching
 * the disk. splitDocument gives each project a folder and calls splitProject, which walks the
 * treeCollections table and lets splitCollection move the array elements into files of their own.
 * What is left over goes to project.json, with the original element order kept under "$order".
 * Errors are collected rather than stopping at the first, and a single one empties the file list.
 */
#include <fmt/format.h>

#include "core/project/ProjectFileTree.h"

namespace arvane::core {
namespace {

using json = nlohmann::json;

std::string inQuotes(std::string_view text) { return fmt::format("'{}'", text); }

std::string joinPath(std::string_view folder, std::string_view rest) {
    return fmt::format("{}/{}", folder, rest);
}

// Splits one collection out of `container`, adding item files and recording
// the identities in order.
void splitCollection(const TreeCollection& row, json& container, json& order, std::vector<TreeFile>& files,
                     std::vector<std::string>& errors) {
    const std::string key(row.key);
    const std::string idKey(row.idKey);
    auto member = container.find(key);
    // A member that is missing or not an array stays in the container, and so ends up unchanged in
    // project.json.
    if (member == container.end() || !member->is_array()) return;

    json ids = json::array();
    std::size_t index = 0;
    for (const json& element : *member) {
        // The index also advances for rejected elements, so a label such as "screens[2]" gives the
        // position in the input array.
        const std::string label = fmt::format("{}[{}]", row.label, index++);
        if (!element.is_object()) {
            errors.push_back(label + " is not a JSON object");
            continue;
        }
        auto id = element.find(idKey);
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
            errors.push_back(fmt::format("{} has no string {}", label, inQuotes(row.idKey)));
            continue;
        }
        const std::string& identity = id->get_ref<const std::string&>();
        // The identity moves to the order list and the file name, so it is removed from the item's
        // own content. Duplicates are not checked here; the paths of all files go through
        // reportCollisions later.
        ids.push_back(identity);
        json rest = element;
        rest.erase(idKey);

        // A string body becomes a raw .py file and the other fields go to a .json beside it. For
        // example, {"name":"a","body":"x=1"} gives only the .py, while an extra "enabled" field
        // adds the .json. A body that is not a string stays in the .json.
        if (row.scriptBody) {
            auto body = rest.find("body");
            if (body != rest.end() && body->is_string()) {
                auto py = ProjectFileTree::encodeName(identity, row.allowFolders, ".py");
                if (!py) {
                    errors.push_back(fmt::format("{}: {}", label, py.error()));
                    continue;
                }
                files.push_back({joinPath(row.folder, py.value()), body->get<std::string>()});
                // The text was copied out above, because this erase invalidates the body iterator.
                rest.erase("body");
                if (rest.empty()) continue;
            }
        }
        auto js = ProjectFileTree::encodeName(identity, row.allowFolders, ".json");
        if (!js) {
            errors.push_back(fmt::format("{}: {}", label, js.error()));
            continue;
        }
        // An element with nothing but its identity still gets a file holding an empty object.
        files.push_back({joinPath(row.folder, js.value()), ProjectFileTree::jsonFileText(rest)});
    }
    // Keyed by the label, so a nested collection is stored as "reporting.reports". An empty array
    // still records an empty list, which keeps it distinct from an absent one.
    order[std::string(row.label)] = std::move(ids);
    container.erase(key);
}

void reportCollisions(const std::vector<TreeFile>& files, std::string_view prefix,
                      std::vector<std::string>& errors) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files) paths.push_back(f.path);
    for (const auto& c : ProjectFileTree::checkCollisions(paths)) errors.push_back(fmt::format("{}{}", prefix, c.message));
}

}  // namespace

// A row with a parentKey describes an array one level down, inside that object. The row order is
// also the order in which splitProject emits the item files.
const std::vector<TreeCollection>& treeCollections() {
    static const std::vector<TreeCollection> rows = {
        {"screens", "", "screens", "name", "screens", true, false},
        {"projectScripts", "", "projectScripts", "name", "projectScripts", true, true},
        {"scripts", "", "scripts", "name", "scripts", true, false},
        {"namedQueries", "", "namedQueries", "name", "namedQueries", true, false},
        {"reporting.reports", "reporting", "reports", "name", "reporting", true, false},
        {"alarmPipelines.pipelines", "alarmPipelines", "pipelines", "id", "alarmPipelines", false, false},
        {"componentLibrary", "", "componentLibrary", "id", "componentLibrary", false, false},
    };
    return rows;
}

// Keys come out sorted, as nlohmann::json stores objects, so equal values give equal text.
// Non-ASCII characters are written as they are, and a string that is not valid UTF-8 makes dump
// throw instead of being altered.
std::string ProjectFileTree::jsonFileText(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

ProjectSplit ProjectFileTree::splitProject(const json& project) {
    ProjectSplit split;
    if (!project.is_object()) {
        split.errors.push_back("project is not a JSON object");
        return split;
    }
    // The key is written below with the recorded order, so an existing one would be overwritten.
    if (project.contains("$order")) {
        split.errors.push_back("project already has a key named '$order', which the file tree reserves");
        return split;
    }
    json copy = project;
    // The name is left out of project.json; splitDocument records it in projects/$order.json.
    copy.erase("name");
    json order = json::object();

    for (const TreeCollection& row : treeCollections()) {
        if (row.parentKey.empty()) {
            splitCollection(row, copy, order, split.files, split.errors);
            continue;
        }
        auto parent = copy.find(std::string(row.parentKey));
        if (parent != copy.end() && parent->is_object())
            splitCollection(row, *parent, order, split.files, split.errors);
    }

    // Only a string is moved out; any other type remains in project.json. The same holds for pages
    // that are not an array.
    if (auto css = copy.find("stylesheet"); css != copy.end() && css->is_string()) {
        split.files.push_back({"stylesheet.css", css->get<std::string>()});
        copy.erase(css);
    }
    if (auto pages = copy.find("pages"); pages != copy.end() && pages->is_array()) {
        split.files.push_back({"pages.json", jsonFileText(*pages)});
        copy.erase(pages);
    }
    if (!order.empty()) copy["$order"] = std::move(order);
    // Written even when nothing is left over, so a project split without errors has a
    // project.json.
    split.files.push_back({"project.json", jsonFileText(copy)});

    reportCollisions(split.files, "name collision: ", split.errors);
    // All or nothing: callers get either the complete set of files or only the errors.
    if (!split.errors.empty()) split.files.clear();
    return split;
}

DocumentSplit ProjectFileTree::splitDocument(const json& document) {
    DocumentSplit split;
    if (!document.is_object()) {
        split.errors.push_back("config document is not a JSON object");
        return split;
    }
    // The gateway part is the document without "projects". For a document that has no such key it
    // is an unchanged copy, and no files are produced.
    split.gateway = document;
    auto projects = document.find("projects");
    if (projects == document.end()) {
        if (document.contains("screens"))
            split.notes.push_back(
                "legacy single-project document (screens at the root, no projects[]): left in "
                "arvane_project.json unchanged, where the runtime already reads it");
        return split;
    }
    if (!projects->is_array()) {
        split.errors.push_back("'projects' is not an array");
        return split;
    }
    split.gateway.erase("projects");

    struct Accepted {
        // Points into the caller's document, which is const and outlives this call.
        const json* project;
        std::string name;
        std::string folder;
    };
    json names = json::array();
    std::vector<Accepted> accepted;
    // One path stands for each project, so clashes between project folders are found before the
    // projects are split. The order file is listed too, as it shares their parent folder.
    std::vector<std::string> paths{"projects/$order.json"};
    std::size_t index = 0;
    for (const json& element : *projects) {
        const std::string label = fmt::format("projects[{}]", index++);
        auto name = element.is_object() ? element.find("name") : element.end();
        if (!element.is_object() || name == element.end() || !name->is_string()) {
            split.errors.push_back(label + " has no string 'name'");
            continue;
        }
        const std::string& projectName = name->get_ref<const std::string&>();
        auto segment = encodeName(projectName, false, "");
        if (!segment) {
            split.errors.push_back(fmt::format("{}: {}", label, segment.error()));
            continue;
        }
        names.push_back(projectName);
        accepted.push_back({&element, projectName, "projects/" + segment.value()});
        paths.push_back(accepted.back().folder + "/project.json");
    }
    for (const auto& c : checkCollisions(paths))
        split.errors.push_back("project name collision: " + c.message);

    for (const Accepted& a : accepted) {
        ProjectSplit part = splitProject(*a.project);
        for (auto& e : part.errors) split.errors.push_back(fmt::format("project {}: {}", inQuotes(a.name), e));
        // Paths gain the project's folder here: "stylesheet.css" under "projects/P" becomes
        // "projects/P/stylesheet.css".
        for (auto& f : part.files) split.files.push_back({a.folder + "/" + f.path, std::move(f.content)});
    }
    split.files.push_back({"projects/$order.json", jsonFileText(names)});
    // One faulty project discards the files of all projects, though the gateway part stays filled
    // in.
    if (!split.errors.empty()) split.files.clear();
    return split;
}

}  // namespace arvane::core
