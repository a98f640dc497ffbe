/*
 * Answers questions about the projects in the gateway's configuration document as JSON tool
 * results. Each tool first takes a shared snapshot of the document, then narrows a project to what
 * the calling principal may see, and reads resource arrays from that view, not from the stored
 * project. One table of resource kinds tells the tools where each array lives and which member
 * identifies an entry. Content passes through redaction before it is returned, and the list tools
 * that page do so after redacting, so page sizes are measured on the text that leaves.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "ai/Redaction.h"
#include "ai/tools/ProjectResources.h"
#include "ai/tools/ReadTools.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectInheritance.h"
#include "services/ProjectView.h"

namespace arvane::ai::tools {

using nlohmann::json;

// Row order and row names both matter: getScreen takes the first row as the screens row, and
// listNamedQueries dereferences the look-up of "namedQueries" without a null check. The table is a
// function-local static that is never changed, so pointers to its rows stay valid between calls.
const std::vector<ProjectResourceKind>& projectResourceKinds() {
    static const std::vector<ProjectResourceKind> kinds{
        {"screens", "", "screens", "name"},
        {"projectScripts", "", "projectScripts", "name"},
        {"scripts", "", "scripts", "name"},
        {"namedQueries", "", "namedQueries", "name"},
        {"reports", "reporting", "reports", "name"},
        {"alarmPipelines", "alarmPipelines", "pipelines", "id"},
        {"componentLibrary", "", "componentLibrary", "id"},
    };
    return kinds;
}

// Matches the exact, case-sensitive kind name and returns null for an unknown or empty one, which
// tools taking the kind from their arguments turn into a BAD_ARGUMENT answer.
const ProjectResourceKind* findResourceKind(std::string_view kind) {
    for (const auto& row : projectResourceKinds())
        if (row.kind == kind) return &row;
    return nullptr;
}

// Goes down one level when the kind has a section: "reports" is read from
// project["reporting"]["reports"], "screens" straight from project["screens"]. The pointer refers
// into the given project, so that object must outlive it. Null means a missing or wrongly typed
// member, while an empty array comes back as a real pointer.
const json* findResourceArray(const json& project, const ProjectResourceKind& kind) {
    const json* holder = &project;
    if (!kind.section.empty()) {
        if (!project.is_object()) return nullptr;
        const auto it = project.find(kind.section);
        if (it == project.end() || !it->is_object()) return nullptr;
        holder = &*it;
    }
    if (!holder->is_object()) return nullptr;
    const auto it = holder->find(kind.arrayKey);
    return it != holder->end() && it->is_array() ? &*it : nullptr;
}

// On success the out-parameter holds a non-null document and the result is a default one, whose ok
// flag callers test before they dereference. The caller's shared pointer keeps the snapshot alive
// while it holds references into it.
ToolResult loadToolConfig(const ReadToolServices& s, std::shared_ptr<const json>& document) {
    if (!s.config) return unavailableResult("The project configuration");
    try {
        document = s.config->document();
    } catch (const std::exception& e) {
        // The exception text goes to the log, and the tool's answer carries a general message
        // instead.
        spdlog::warn("[AiService] could not read the configuration for a tool: {}", e.what());
        return toolErrorResult("UNAVAILABLE", "The project configuration could not be read.");
    }
    if (!document) return toolErrorResult("UNAVAILABLE", "The project configuration could not be read.");
    return {};
}

// Asks the registry's gate about one capability at a time. Without a registry or a gate the answer
// is false, so a context that was not fully set up grants no rights.
services::ProjectRights projectRightsOf(const ToolContext& context) {
    return services::ProjectRights::of([&](security::auth::Capability capability) {
        if (context.registry == nullptr) return false;
        const auto& gates = context.registry->gates();
        return gates.hasCapability && gates.hasCapability(context.principal, capability);
    });
}

// Compares names on the stored projects and builds the view just for the match; with duplicate
// names the first one wins. The view is returned by value, so callers must keep the optional alive
// while they use pointers from findResourceArray.
std::optional<json> findToolProject(const json& document, const std::string& name, const ToolContext& context) {
    if (!document.is_object()) return std::nullopt;
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return std::nullopt;
    for (const auto& project : *projects)
        if (project.is_object() && project.value("name", std::string()) == name)
            return services::ProjectView::project(document, project, projectRightsOf(context));
    return std::nullopt;
}

// Rights are judged on the project's top-level members, so a kind with a section is looked up by
// that section: "reporting" for reports, but "screens" for screens.
bool resourceKindWithheld(const ProjectResourceKind& kind, const ToolContext& context) {
    const std::string& member = kind.section.empty() ? kind.arrayKey : kind.section;
    const auto withheld = services::ProjectView::withheldKeys(projectRightsOf(context));
    return std::find(withheld.begin(), withheld.end(), member) != withheld.end();
}

// Walks the value recursively and rewrites it in place, so callers hand in a copy and never the
// shared document. Strings get the general redaction first and then the optional one from the
// services. Object keys, numbers, booleans and nulls stay as they are.
void redactProjectContent(const ReadToolServices& s, json& value) {
    if (value.is_string()) {
        std::string text = redactSecrets(value.get_ref<const std::string&>());
        if (s.redactProject) text = s.redactProject(text);
        value = std::move(text);
    } else if (value.is_structured()) {
        for (auto& child : value) redactProjectContent(s, child);
    }
}

namespace {

ToolResult projectNotFound(const std::string& name) {
    return toolErrorResult("NOT_FOUND", "No project named '" + name + "'.");
}

}  // namespace

ToolResult listProjects(const ReadToolServices& s, ToolContext& context) {
    std::shared_ptr<const json> doc;
    if (auto r = loadToolConfig(s, doc); !r.ok) return r;
    // Computed once, since the principal does not change between projects.
    const auto rights = projectRightsOf(context);
    json list = json::array();
    if (const auto projects = doc->find("projects"); projects != doc->end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            const json resolved = services::ProjectView::project(*doc, project, rights);
            json resources = json::object();
            // A kind whose array is absent from the view gets no count at all, while an empty
            // array is reported as 0.
            for (const auto& kind : projectResourceKinds())
                if (const auto* array = findResourceArray(resolved, kind)) resources[kind.kind] = array->size();
            const auto text = [&](const char* key) {
                const auto it = resolved.find(key);
                return it != resolved.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            list.push_back({{"name", project.value("name", std::string())},
                            {"description", text("description")},
                            {"inheritsFrom", text("inheritsFrom")},
                            {"resources", std::move(resources)}});
        }
    }
    ToolResult result;
    result.value = {{"projects", std::move(list)}};
    redactProjectContent(s, result.value);
    return result;
}

ToolResult listProjectResources(const ReadToolServices& s, const json& args, ToolContext& context) {
    std::shared_ptr<const json> doc;
    if (auto r = loadToolConfig(s, doc); !r.ok) return r;
    const std::string name = args.value("project", std::string());
    const auto project = findToolProject(*doc, name, context);
    if (!project) return projectNotFound(name);
    const auto* kind = findResourceKind(args.value("kind", std::string()));
    if (!kind) return badArgument("Unknown resource kind.");
    json entries = json::array();
    // A missing array leaves the list empty, so the caller gets an empty page and not an error.
    if (const auto* array = findResourceArray(*project, *kind)) {
        for (const auto& entry : *array) {
            if (!entry.is_object()) continue;
            const auto id = entry.find(kind->idKey);
            json item{{"name", id != entry.end() && id->is_string() ? id->get<std::string>() : std::string()}};
            // For kinds identified by id, "name" in the answer holds the id, because that is what
            // getProjectResource matches on; the readable name moves to "title".
            if (kind->idKey == "id" && entry.contains("name")) item["title"] = entry.at("name");
            if (const auto d = entry.find("description"); d != entry.end() && d->is_string()) item["description"] = *d;
            entries.push_back(std::move(item));
        }
    }
    // Must come before paging, because redaction can change the length of the strings that the
    // byte budget is measured against.
    redactProjectContent(s, entries);
    json extra{{"project", name}, {"kind", kind->kind}};
    // Said, so that an empty page is not read as a project without any.
    if (resourceKindWithheld(*kind, context)) extra["withheld"] = true;
    return pagedResult(entries, args, 200, 1000, context, "resources", extra);
}

ToolResult getScreen(const ReadToolServices& s, const json& args, ToolContext& context) {
    std::shared_ptr<const json> doc;
    if (auto r = loadToolConfig(s, doc); !r.ok) return r;
    const std::string projectName = args.value("project", std::string());
    const std::string screenName = args.value("name", std::string());
    const auto project = findToolProject(*doc, projectName, context);
    if (!project) return projectNotFound(projectName);
    // Relies on screens being the first row of the kinds table.
    if (const auto* screens = findResourceArray(*project, projectResourceKinds().front())) {
        for (const auto& screen : *screens) {
            if (!screen.is_object() || screen.value("name", std::string()) != screenName) continue;
            ToolResult result;
            // Copies the screen into the result, so the redaction below changes neither the view
            // nor the document.
            result.value = {{"project", projectName}, {"screen", screen}};
            redactProjectContent(s, result.value["screen"]);
            return result;
        }
    }
    return toolErrorResult("NOT_FOUND", "No screen named '" + screenName + "' in '" + projectName + "'.");
}

// The "name" argument is compared with the kind's identifying member, so for alarmPipelines and
// componentLibrary it has to be the id. Entries whose identifier is missing or not a string are
// skipped, and the first match is returned.
ToolResult getProjectResource(const ReadToolServices& s, const json& args, ToolContext& context) {
    std::shared_ptr<const json> doc;
    if (auto r = loadToolConfig(s, doc); !r.ok) return r;
    const std::string projectName = args.value("project", std::string());
    const std::string name = args.value("name", std::string());
    const auto project = findToolProject(*doc, projectName, context);
    if (!project) return projectNotFound(projectName);
    const auto* kind = findResourceKind(args.value("kind", std::string()));
    if (!kind) return badArgument("Unknown resource kind.");
    if (const auto* array = findResourceArray(*project, *kind)) {
        for (const auto& entry : *array) {
            if (!entry.is_object()) continue;
            const auto id = entry.find(kind->idKey);
            if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != name) continue;
            ToolResult result;
            result.value = {{"project", projectName}, {"kind", kind->kind}, {"resource", entry}};
            redactProjectContent(s, result.value["resource"]);
            return result;
        }
    }
    return toolErrorResult("NOT_FOUND", "No " + kind->kind + " entry '" + name + "' in '" + projectName + "'.");
}

ToolResult listNamedQueries(const ReadToolServices& s, const json& args, ToolContext& context) {
    std::shared_ptr<const json> doc;
    if (auto r = loadToolConfig(s, doc); !r.ok) return r;
    const std::string name = args.value("project", std::string());
    const auto project = findToolProject(*doc, name, context);
    if (!project) return projectNotFound(name);
    json entries = json::array();
    if (const auto* array = findResourceArray(*project, *findResourceKind("namedQueries"))) {
        for (const auto& query : *array) {
            if (!query.is_object()) continue;
            // Each item is built from chosen members instead of copying the query, which keeps its
            // SQL out of this list. Parameters are passed on in whatever shape they are stored;
            // description and queryType only when they are strings.
            json item{{"name", query.value("name", std::string())}};
            if (const auto d = query.find("description"); d != query.end() && d->is_string()) item["description"] = *d;
            if (const auto p = query.find("parameters"); p != query.end()) item["parameters"] = *p;
            if (const auto t = query.find("queryType"); t != query.end() && t->is_string()) item["queryType"] = *t;
            entries.push_back(std::move(item));
        }
    }
    redactProjectContent(s, entries);
    json extra{{"project", name}};
    if (resourceKindWithheld(*findResourceKind("namedQueries"), context)) extra["withheld"] = true;
    return pagedResult(entries, args, 200, 1000, context, "queries", extra);
}

}  // namespace arvane::ai::tools
