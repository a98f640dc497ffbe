/*
 * Judges a changed project document by comparing its user tools with those of the document before
 * it. Entries that were already there are let through even when they are faulty, so an old problem
 * does not block an unrelated save; only new or altered entries can be refused. The comparison
 * works on the text of each entry, collected by storedTools and used up one by one in
 * checkUserToolsInDocument. Separately, a per-thread flag records whether a user tool edit is
 * under way.
 */
#include "mcp/UserToolsCheck.h"

#include <set>
#include <vector>

#include "ai/ToolRegistry.h"
#include "mcp/UserToolDefinition.h"

namespace arvane::mcp {

using nlohmann::json;

namespace {

thread_local bool tlUserToolEdit = false;

// The library keeps object keys sorted, so two entries that differ only in key order or spacing
// give the same text and count as equal.
std::string checkText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct StoredTools {
    // Each definition as compact text, and each "mcpTools" value that is not an array, by project name.
    std::multiset<std::string> definitions;
    // The project name is part of the entry, so the same odd value showing up in another project
    // counts as new.
    std::set<std::pair<std::string, std::string>> oddArrays;
    std::size_t count = 0;
};

template <typename Visit>
void forEachProject(const json& document, Visit&& visit) {
    if (!document.is_object()) return;
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return;
    for (const auto& project : *projects) {
        if (!project.is_object()) continue;
        const auto tools = project.find("mcpTools");
        // Unlike a missing list, one of the wrong type is still visited, so that the callers can
        // judge it.
        if (tools == project.end()) continue;
        const auto name = project.find("name");
        visit(name != project.end() && name->is_string() ? name->get<std::string>() : std::string(), *tools);
    }
}

StoredTools storedTools(const json& document) {
    StoredTools stored;
    forEachProject(document, [&stored](const std::string& project, const json& tools) {
        if (!tools.is_array()) {
            stored.oddArrays.insert({project, checkText(tools)});
            return;
        }
        for (const auto& element : tools) {
            stored.definitions.insert(checkText(element));
            ++stored.count;
        }
    });
    return stored;
}

std::string label(const std::string& name, const std::string& project) {
    return "the user tool '" + name + "' in project '" + project + "'";
}

}  // namespace

// The earlier value is kept and put back at the end, so an inner scope that closes leaves the flag
// set for the outer one. Both ends must run on the same thread.
UserToolEditScope::UserToolEditScope() : previous_(tlUserToolEdit) { tlUserToolEdit = true; }
UserToolEditScope::~UserToolEditScope() { tlUserToolEdit = previous_; }
bool UserToolEditScope::active() { return tlUserToolEdit; }

std::optional<std::string> checkUserToolsInDocument(const json* before, const json& after,
                                                    const ai::ToolRegistry* registry, bool proposeEditsAllowed) {
    const StoredTools was = before != nullptr ? storedTools(*before) : StoredTools{};
    // Each stored copy can excuse only one entry. If the old document held a tool once and the new
    // one holds it twice, the first is matched and the second is judged as new.
    std::multiset<std::string> unmatched = was.definitions;
    std::set<std::string> names;
    std::size_t count = 0;
    std::optional<std::string> problem;
    forEachProject(after, [&](const std::string& project, const json& tools) {
        // The walk cannot be stopped from here, so later projects are skipped once a problem is
        // found.
        if (problem) return;
        if (!tools.is_array()) {
            if (!was.oddArrays.contains({project, checkText(tools)}))
                problem = "mcpTools: project '" + project + "' must hold its user tools in an array";
            return;
        }
        for (const auto& element : tools) {
            ++count;
            // What the document already held stays as it was.
            const std::string text = checkText(element);
            const auto kept = unmatched.find(text);
            const bool old = kept != unmatched.end();
            if (old) unmatched.erase(kept);
            // Old entries are parsed as well, because their names must be known for a later new
            // entry with the same name to be refused.
            const ParsedUserTool parsed = parseUserToolDefinition(element, registry);
            const UserToolDefinition& d = parsed.definition;
            if (!parsed.problems.empty()) {
                if (!old) problem = label(d.name, project) + " is not valid: " + d.problem;
            } else if (!names.insert(d.name).second) {
                if (!old) problem = "mcpTool: another user tool already has the name '" + d.name + "'";
            } else if (!old && d.toolClass == ai::ToolClass::propose && !proposeEditsAllowed) {
                problem = label(d.name, project) +
                          " proposes changes; propose tools are added and changed only through the user tool "
                          "endpoints, by a caller holding AiAdmin";
            }
            if (problem) return;
        }
    });
    if (problem) return problem;
    // Only growth past the limit is refused. A document that already held 70 tools can be saved
    // with 70 or 69, but not with 71.
    if (count > kMaxUserTools && count > was.count)
        return "mcpTools: a gateway keeps at most 64 user tools; this save would hold " + std::to_string(count);
    return std::nullopt;
}

}  // namespace arvane::mcp
