/*
 * Rebuilds JSON from a map of relative paths to file contents, and repairs the stored item order
 * when item files have come or gone. The mergeDocument overload that takes the gateway JSON cuts
 * the map into one map per listed project and hands each to mergeProject, which assembles the
 * collections named under "$order" through mergeCollection. Consumed paths are collected in a set,
 * and a file left out of it makes the merge fail. The merge follows "$order" strictly, so after
 * item files were added or removed reconcileOrder has to run first. Problems come back as error
 * values, and the first one ends the work.
 */
#include <set>

#include <fmt/format.h>

#include "core/project/ProjectFileTree.h"

namespace arvane::core {
namespace {

using json = nlohmann::json;
using JR = TreeResult<json>;

std::string inQuotes(std::string_view text) { return fmt::format("'{}'", text); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads the listed items of one collection back from their files.
JR mergeCollection(const TreeCollection& row, const json& ids, const TreeFileMap& files,
                   std::set<std::string>& used) {
    if (!ids.is_array()) return JR::failure(fmt::format("order for {} is not an array", inQuotes(row.label)));
    json items = json::array();
    std::set<std::string> seen;
    for (const json& id : ids) {
        if (!id.is_string()) return JR::failure(fmt::format("order for {} holds a non-string", inQuotes(row.label)));
        const std::string& identity = id.get_ref<const std::string&>();
        // Two entries with the same identity would read the same files and produce the item twice.
        if (!seen.insert(identity).second)
            return JR::failure(fmt::format("{} lists {} twice", row.label, inQuotes(identity)));

        // An item is held by a .py file, a .json file or both. In a script collection that allows
        // folders, "a/b" takes its "body" from <folder>/a/b.py and its other fields from
        // <folder>/a/b.json; either file alone is enough.
        json item = json::object();
        bool found = false;
        if (row.scriptBody) {
            auto py = ProjectFileTree::encodeName(identity, row.allowFolders, ".py");
            if (!py) return JR::failure(py.error());
            const std::string path = fmt::format("{}/{}", row.folder, py.value());
            if (auto f = files.find(path); f != files.end()) {
                // Marks the file as consumed, so the last check in mergeProject does not reject it
                // as a stray.
                used.insert(path);
                item["body"] = f->second;
                found = true;
            }
        }
        auto js = ProjectFileTree::encodeName(identity, row.allowFolders, ".json");
        if (!js) return JR::failure(js.error());
        const std::string path = fmt::format("{}/{}", row.folder, js.value());
        if (auto f = files.find(path); f != files.end()) {
            used.insert(path);
            auto parsed = ProjectFileTree::parseJsonFile(path, f->second);
            if (!parsed) return parsed;
            if (!parsed.value().is_object())
                return JR::failure(fmt::format("file {} is not a JSON object", inQuotes(path)));
            for (auto& [key, value] : parsed.value().items()) {
                // The item can only hold "body" from the .py file before this loop, so a clash
                // means both files supply the script.
                if (item.contains(key))
                    return JR::failure(fmt::format("file {} repeats {}", inQuotes(path), inQuotes(key)));
                item[key] = value;
            }
            found = true;
        }
        if (!found) return JR::failure(fmt::format("{} lists {} but no file holds it", row.label, inQuotes(identity)));
        // Set last, so the listed identity wins over a value the JSON file holds under the same
        // key.
        item[std::string(row.idKey)] = identity;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

// Turns the JSON library's exceptions into failures that carry the file name, so callers only have
// to test the result.
JR ProjectFileTree::parseJsonFile(std::string_view name, std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return JR::failure(fmt::format("file {} is not valid JSON: {}", inQuotes(name), e.what()));
    }
}

// Starts from project.json and lays the other files over it. Paths are relative to the project's
// own folder, so the caller must already have cut off "projects/<name>/".
JR ProjectFileTree::mergeProject(const TreeFileMap& files) {
    std::set<std::string> used;
    auto projectFile = files.find("project.json");
    if (projectFile == files.end()) return JR::failure("missing 'project.json'");
    used.insert(projectFile->first);
    auto parsed = parseJsonFile("project.json", projectFile->second);
    if (!parsed) return parsed;
    json project = std::move(parsed).value();
    if (!project.is_object()) return JR::failure("'project.json' is not a JSON object");

    json order = json::object();
    if (auto o = project.find("$order"); o != project.end()) {
        if (!o->is_object()) return JR::failure("'$order' is not an object");
        // "$order" only steers the merge and must not reach the result. The value is moved out
        // first because erasing the key invalidates the iterator.
        order = std::move(*o);
        project.erase("$order");
    }

    for (const TreeCollection& row : treeCollections()) {
        auto ids = order.find(std::string(row.label));
        // An unlisted collection adds no key, while an empty list adds an empty array. Files of a
        // collection skipped here are not marked as used, so they fail the last check.
        if (ids == order.end()) continue;
        auto items = mergeCollection(row, *ids, files, used);
        if (!items) return items;
        if (row.parentKey.empty()) {
            project[std::string(row.key)] = std::move(items).value();
            continue;
        }
        // A nested collection goes into an object that must exist by now; the parent is not
        // created on demand.
        auto parent = project.find(std::string(row.parentKey));
        if (parent == project.end() || !parent->is_object())
            return JR::failure(fmt::format("{} in project.json is not an object", inQuotes(row.parentKey)));
        (*parent)[std::string(row.key)] = std::move(items).value();
    }

    if (auto css = files.find("stylesheet.css"); css != files.end()) {
        used.insert(css->first);
        project["stylesheet"] = css->second;
    }
    if (auto pages = files.find("pages.json"); pages != files.end()) {
        used.insert(pages->first);
        auto value = parseJsonFile("pages.json", pages->second);
        if (!value) return value;
        project["pages"] = std::move(value).value();
    }
    // Without this pass, an item file missing from "$order" would drop out of the merged project
    // unnoticed.
    for (const auto& [path, content] : files)
        if (!used.contains(path)) return JR::failure(fmt::format("file {} is not part of the project", inQuotes(path)));
    return project;
}

JR ProjectFileTree::mergeDocument(const json& gateway, const TreeFileMap& files) {
    if (!gateway.is_object()) return JR::failure("gateway document is not a JSON object");
    // The key is built from the files below, so a value already there would be overwritten.
    if (gateway.contains("projects")) return JR::failure("gateway document still carries 'projects'");
    json result = gateway;

    const std::string orderPath = "projects/$order.json";
    auto orderFile = files.find(orderPath);
    // With no files at all the result has no "projects" key. That differs from an order file
    // holding [], which gives an empty "projects" array.
    if (orderFile == files.end()) {
        if (!files.empty()) return JR::failure("files under 'projects/' but no 'projects/$order.json'");
        return result;
    }
    std::set<std::string> used{orderPath};
    auto parsed = parseJsonFile(orderPath, orderFile->second);
    if (!parsed) return parsed;
    if (!parsed.value().is_array()) return JR::failure("'projects/$order.json' is not an array");

    json projects = json::array();
    std::set<std::string> seen;
    for (const json& entry : parsed.value()) {
        if (!entry.is_string()) return JR::failure("'projects/$order.json' holds a non-string");
        const std::string& name = entry.get_ref<const std::string&>();
        if (!seen.insert(name).second)
            return JR::failure(fmt::format("'projects/$order.json' lists {} twice", inQuotes(name)));
        auto segment = encodeName(name, false, "");
        if (!segment) return JR::failure(segment.error());
        // The closing slash keeps "projects/Plant/" from also matching files under
        // "projects/Plant2/".
        const std::string prefix = "projects/" + segment.value() + "/";

        TreeFileMap projectFiles;
        // Keys with a common prefix are neighbours in the sorted map, so the scan can stop at the
        // first mismatch. "projects/Plant/project.json" is stored as "project.json", the form
        // mergeProject looks up.
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
            projectFiles.emplace(it->first.substr(prefix.size()), it->second);
            used.insert(it->first);
        }
        auto project = mergeProject(projectFiles);
        if (!project) return JR::failure(fmt::format("project {}: {}", inQuotes(name), project.error()));
        // The listed name replaces any "name" in project.json. It is the plain name, whereas the
        // folder carries the escaped form.
        project.value()["name"] = name;
        projects.push_back(std::move(project).value());
    }
    for (const auto& [path, content] : files)
        if (!used.contains(path))
            return JR::failure(fmt::format("file {} belongs to no listed project", inQuotes(path)));
    result["projects"] = std::move(projects);
    return result;
}

// Makes "$order" agree with the item files while keeping the existing sequence. With [c, a, a]
// listed and only a.json and b.json present, c is dropped for lack of a file, the second a as a
// repeat, and b is appended, giving [a, b].
TreeError ProjectFileTree::reconcileOrder(TreeFileMap& files) {
    auto projectFile = files.find("project.json");
    if (projectFile == files.end()) return "missing 'project.json'";
    auto parsed = parseJsonFile("project.json", projectFile->second);
    if (!parsed) return parsed.error();
    json project = std::move(parsed).value();
    if (!project.is_object()) return "'project.json' is not a JSON object";

    json order = json::object();
    if (auto o = project.find("$order"); o != project.end() && !o->is_null()) order = *o;
    if (!order.is_object()) return "'$order' is not an object";

    bool changed = false;
    for (const TreeCollection& row : treeCollections()) {
        const std::string folderPrefix = std::string(row.folder) + "/";
        std::vector<std::string> fileNames;
        std::set<std::string> fileNameSet;
        for (auto it = files.lower_bound(folderPrefix); it != files.end() && it->first.starts_with(folderPrefix);
             ++it) {
            const std::string_view rest = std::string_view(it->first).substr(folderPrefix.size());
            TreeResult<std::string> decoded = TreeResult<std::string>::failure("");
            if (rest.size() >= 5 && endsWith(rest, ".json"))
                decoded = checkCanonicalPath(rest, row.allowFolders, ".json");
            else if (row.scriptBody && rest.size() >= 3 && endsWith(rest, ".py"))
                decoded = checkCanonicalPath(rest, row.allowFolders, ".py");
            else
                continue;
            // A file whose path is not canonical is passed over and stays out of the list. The set
            // also joins the .py and .json files of one item into a single name.
            if (decoded && fileNameSet.insert(decoded.value()).second) fileNames.push_back(decoded.value());
        }

        const std::string label(row.label);
        const bool listed = order.contains(label);
        if (!listed && fileNames.empty()) continue;
        const json existing = (listed && order[label].is_array()) ? order[label] : json::array();

        json updated = json::array();
        std::set<std::string> kept;
        for (const json& e : existing) {
            if (!e.is_string()) {
                // Entries that are not strings are kept, so mergeCollection still reports them
                // instead of their vanishing here.
                updated.push_back(e);
                continue;
            }
            const std::string& id = e.get_ref<const std::string&>();
            if (fileNameSet.contains(id) && kept.insert(id).second) updated.push_back(id);
        }
        // Names not yet listed follow in the byte order of their file paths, so the result does
        // not depend on how the map was filled.
        for (const std::string& name : fileNames)
            if (kept.insert(name).second) updated.push_back(name);

        if (!listed || updated != existing) {
            order[label] = std::move(updated);
            changed = true;
        }
    }
    if (changed) {
        project["$order"] = std::move(order);
        // Written only after a real change, so an order that already fits leaves the text of
        // project.json exactly as it was. The iterator is still valid because the map has only
        // been read since the lookup.
        projectFile->second = jsonFileText(project);
    }
    return std::nullopt;
}

// Returns the files of one project with "$order" reconciled; no JSON document is assembled here.
// The work is done on a copy, so the caller's map stays unchanged even on failure.
TreeResult<TreeFileMap> ProjectFileTree::mergeDocument(const TreeFileMap& projectFiles) {
    TreeFileMap repaired = projectFiles;
    if (auto error = reconcileOrder(repaired)) return TreeResult<TreeFileMap>::failure(*error);
    return repaired;
}

}  // namespace arvane::core
