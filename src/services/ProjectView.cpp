/*
 * Cuts project content down to what a caller's two rights allow, both for JSON in memory and for
 * the text of stored files. One template walk, from project to screen to component, finds the
 * inline script actions; visiting them and erasing their source both go through it. Whole
 * collections are dropped by key, from the list withheldKeys builds. For a stored file the path
 * decides first whether its content needs parsing at all, and the stored text goes out untouched
 * when nothing had to be removed.
 */
#include "services/ProjectView.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/config/ProjectInheritance.h"
#include "core/project/ProjectFileTree.h"

namespace arvane::services {

using nlohmann::json;

namespace {

// Component trees deeper than this are not walked: a browser never draws them.
constexpr int kMaxComponentDepth = 64;

// The tree folders of the collections a caller without design rights never
// sees, one per withheld member that the tree stores as item files.
constexpr std::string_view kDesignerFolders[] = {"projectScripts", "scripts", "namedQueries", "reporting",
                                                 "alarmPipelines"};
// Their names in a project file's "$order".
constexpr std::string_view kDesignerOrderLabels[] = {"projectScripts", "scripts", "namedQueries",
                                                     "reporting.reports", "alarmPipelines.pipelines"};

// A missing key and a value that is not a string both read as empty, so a component without an id
// still gets a place, with an empty segment in it.
std::string textOf(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Json is deduced as json or const json, so one walk serves reading and editing. The place grows
// with each level: a screen keyed Main whose root has the id top and a child btn gives
// Main/top/btn/events/onClick/0 for that child's first onClick action. Nodes of an unexpected type
// are skipped, not reported.
template <class Json, class Visit>
void walkComponent(Json& component, const std::string& prefix, int depth, const Visit& visit) {
    if (!component.is_object() || depth > kMaxComponentDepth) return;
    const std::string at = prefix + "/" + textOf(component, "id");
    if (auto events = component.find("events"); events != component.end() && events->is_object()) {
        for (auto& [name, actions] : events->items()) {
            if (!actions.is_array()) continue;
            for (std::size_t i = 0; i < actions.size(); ++i)
                if (actions[i].is_object() && textOf(actions[i], "type") == "script")
                    visit(at + "/events/" + name + "/" + std::to_string(i), actions[i]);
        }
    }
    // Handlers are placed by position: action 0 of the second handler ends in
    // /messageHandlers/1/0. Skipped elements still count, so the numbers match the stored arrays.
    if (auto handlers = component.find("messageHandlers"); handlers != component.end() && handlers->is_array()) {
        for (std::size_t h = 0; h < handlers->size(); ++h) {
            auto& handler = (*handlers)[h];
            if (!handler.is_object()) continue;
            auto actions = handler.find("actions");
            if (actions == handler.end() || !actions->is_array()) continue;
            for (std::size_t i = 0; i < actions->size(); ++i)
                if ((*actions)[i].is_object() && textOf((*actions)[i], "type") == "script")
                    visit(at + "/messageHandlers/" + std::to_string(h) + "/" + std::to_string(i), (*actions)[i]);
        }
    }
    if (auto children = component.find("children"); children != component.end() && children->is_array())
        for (auto& child : *children) walkComponent(child, at, depth + 1, visit);
}

template <class Json, class Visit>
void walkScreen(Json& screen, const std::string& key, const Visit& visit) {
    if (!screen.is_object()) return;
    auto root = screen.find("root");
    if (root == screen.end()) return;
    walkComponent(*root, key, 0, visit);
}

template <class Json, class Visit>
void walkProject(Json& project, const Visit& visit) {
    if (!project.is_object()) return;
    auto screens = project.find("screens");
    if (screens == project.end() || !screens->is_array()) return;
    for (auto& screen : *screens) walkScreen(screen, core::screenKey(screen), visit);
}

// "projects/<project>/<rest>": the rest, or empty when the path is not in a project folder.
std::string_view projectRelative(std::string_view path) {
    constexpr std::string_view kRoot = "projects/";
    if (path.substr(0, kRoot.size()) != kRoot) return {};
    const std::string_view rest = path.substr(kRoot.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    // Still a view into path, not a copy: listedPath subtracts the two data pointers to find its
    // offset.
    return rest.substr(slash + 1);
}

std::string_view firstSegment(std::string_view relative) {
    return relative.substr(0, relative.find('/'));
}

// The slash is required, so a file named scripts directly in the project folder does not match,
// while scripts/a.json does.
bool inDesignerFolder(std::string_view relative) {
    if (relative.find('/') == std::string_view::npos) return false;
    const auto folder = firstSegment(relative);
    return std::find(std::begin(kDesignerFolders), std::end(kDesignerFolders), folder) != std::end(kDesignerFolders);
}

// Returns whether at least one source was there to remove, which fileText needs to tell Redacted
// from Shown. The visitor ignores the place, so a lone screen file can be walked with an empty
// key.
bool eraseInlineSources(json& value, bool screenFile) {
    bool changed = false;
    const auto erase = [&](const std::string&, json& action) { changed |= action.erase("source") != 0; };
    if (screenFile)
        walkScreen(value, std::string(), erase);
    else
        walkProject(value, erase);
    return changed;
}

}  // namespace

// An empty function grants nothing, which gives the narrowest view.
ProjectRights ProjectRights::of(const std::function<bool(security::auth::Capability)>& holds) {
    ProjectRights rights;
    if (!holds) return rights;
    rights.designer = holds(security::auth::Capability::DesignerAccess);
    rights.agentAdmin = holds(security::auth::Capability::AiAdmin);
    return rights;
}

// The two rights act independently: a caller with only DesignerAccess gets just "agents" here, and
// one with both gets an empty list.
std::vector<std::string> ProjectView::withheldKeys(const ProjectRights& rights) {
    std::vector<std::string> keys;
    if (!rights.designer) keys = core::protectedProjectKeys();
    if (!rights.agentAdmin) keys.emplace_back("agents");
    return keys;
}

json ProjectView::project(const json& document, const json& project, const ProjectRights& rights) {
    json reply = core::applyInheritedScreens(document, project, withheldKeys(rights));
    // Stripping has to follow the merge, so that it also reaches the screens brought in from the
    // parent.
    if (!rights.designer) stripInlineScriptSources(reply);
    return reply;
}

void ProjectView::withhold(json& project, const ProjectRights& rights) {
    if (!project.is_object()) return;
    for (const auto& key : withheldKeys(rights)) project.erase(key);
    if (!rights.designer) stripInlineScriptSources(project);
}

void ProjectView::withholdDocument(json& document, const ProjectRights& rights) {
    if (rights.full() || !document.is_object()) return;
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return;
    for (auto& project : *projects) withhold(project, rights);
}

void ProjectView::stripInlineScriptSources(json& project) { eraseInlineSources(project, false); }

void ProjectView::forEachInlineScriptAction(json& project,
                                            const std::function<void(const std::string&, json&)>& visit) {
    walkProject(project, visit);
}

void ProjectView::forEachInlineScriptAction(const json& project,
                                            const std::function<void(const std::string&, const json&)>& visit) {
    walkProject(project, visit);
}

bool ProjectView::withholdsPath(std::string_view path, const ProjectRights& rights) {
    return !rights.designer && inDesignerFolder(projectRelative(path));
}

std::string ProjectView::listedPath(std::string_view path, const ProjectRights& rights) {
    if (!withholdsPath(path, rights)) return std::string(path);
    const std::string_view relative = projectRelative(path);
    // For projects/Plant/scripts/a.json, relative starts at offset 15 and its first segment has 7
    // characters, so folderEnd is 22. Taking one character more keeps the slash and gives
    // projects/Plant/scripts/, the same for every file in that folder, so no item name shows.
    const std::size_t folderEnd = static_cast<std::size_t>(relative.data() - path.data()) + firstSegment(relative).size();
    return std::string(path.substr(0, folderEnd + 1));
}

ViewedText ProjectView::fileText(std::string_view path, std::string_view text, const ProjectRights& rights) {
    if (rights.full()) return {ProjectViewKind::Shown, std::string(text)};
    if (withholdsPath(path, rights)) return {ProjectViewKind::Withheld, {}};
    // The gateway file beside the tree; before the projects were split out
    // of it, they are in it.
    if (path.find('/') == std::string_view::npos && path.ends_with(".json")) {
        json document = json::parse(text, nullptr, false);
        if (document.is_discarded() || !document.is_object()) return {ProjectViewKind::Withheld, {}};
        const auto projects = document.find("projects");
        if (projects == document.end()) return {ProjectViewKind::Shown, std::string(text)};
        // withholdDocument does not report whether it changed anything, so a copy is kept to
        // compare with. When both are equal the stored text is returned with its own formatting
        // instead of a fresh dump.
        const json before = *projects;
        withholdDocument(document, rights);
        if (document["projects"] == before) return {ProjectViewKind::Shown, std::string(text)};
        return {ProjectViewKind::Redacted, document.dump(2, ' ', false, json::error_handler_t::replace)};
    }
    const std::string_view relative = projectRelative(path);
    const bool projectFile = relative == "project.json";
    // Only inline sources are cut from a screen file, so a caller who lacks just AiAdmin gets it
    // as stored, without a parse.
    const bool screenFile = !rights.designer && firstSegment(relative) == "screens" &&
                            relative.find('/') != std::string_view::npos && relative.ends_with(".json");
    if (!projectFile && !screenFile) return {ProjectViewKind::Shown, std::string(text)};

    json value = json::parse(text, nullptr, false);
    // A file the caller's view cannot be worked out for is not shown at all.
    if (value.is_discarded() || !value.is_object()) return {ProjectViewKind::Withheld, {}};
    bool changed = false;
    if (projectFile) {
        // The |= does not short-circuit, so the remaining keys are still erased once changed is
        // true.
        for (const auto& key : withheldKeys(rights)) changed |= value.erase(key) != 0;
        if (!rights.designer) {
            changed |= eraseInlineSources(value, false);
            // The order object names the collections, so labels left behind would still tell the
            // caller about them.
            if (auto order = value.find("$order"); order != value.end() && order->is_object())
                for (const auto label : kDesignerOrderLabels) changed |= order->erase(std::string(label)) != 0;
        }
    } else {
        changed = eraseInlineSources(value, true);
    }
    if (!changed) return {ProjectViewKind::Shown, std::string(text)};
    return {ProjectViewKind::Redacted, core::ProjectFileTree::jsonFileText(value)};
}

}  // namespace arvane::services
