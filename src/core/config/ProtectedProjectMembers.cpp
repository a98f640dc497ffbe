/*
 * Makes each member the caller may not edit equal to its counterpart in the snapshot, whether that
 * means overwriting, adding or erasing it. splitProjectAgents handles the top level first, then
 * pairs each project with its earlier self and hands the protected keys to carry, merging the
 * results into one changed flag.
 */
#include "core/config/ProtectedProjectMembers.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace arvane::core {

using nlohmann::json;

namespace {

constexpr std::string_view kTopLevelAuthoring[] = {"projectScripts", "namedQueries", "scripts", "reporting",
                                                   "mcpTools",       "alarmPipelines", "transforms", "reports"};
constexpr std::string_view kProjectAuthoring[] = {"projectScripts", "namedQueries", "scripts",
                                                  "reporting",      "mcpTools",     "alarmPipelines"};

// Makes `target[key]` what `source[key]` is, or absent; true when that changed `target`.
bool carry(json& target, const json& source, std::string_view key) {
    const std::string k(key);
    const bool inSource = source.is_object() && source.contains(k);
    if (!inSource) return target.erase(k) > 0;
    const json& wanted = source.at(k);
    const auto it = target.find(k);
    // An equal value is left alone, so the result tells a real change from a mere comparison.
    if (it != target.end() && *it == wanted) return false;
    target[k] = wanted;
    return true;
}

const json* projectNamed(const json& snapshot, const json& name) {
    const auto projects = snapshot.find("projects");
    if (projects == snapshot.end() || !projects->is_array()) return nullptr;
    for (const auto& project : *projects) {
        if (project.is_object() && project.contains("name") && project.at("name") == name) return &project;
    }
    return nullptr;
}

}  // namespace

bool splitProjectAgents(json& document, const json& snapshot, bool mayEditAuthoring, bool mayEditAgents) {
    if (mayEditAuthoring && mayEditAgents) return false;
    bool changed = false;
    if (!mayEditAuthoring) {
        // carry stands to the left of || so that it runs for every key; the other way round, the
        // first change would leave later members unrestored.
        for (const auto key : kTopLevelAuthoring) changed = carry(document, snapshot, key) || changed;
    }
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return changed;
    const json empty = json::object();
    for (auto& project : *projects) {
        if (!project.is_object()) continue;
        const json* before = project.contains("name") ? projectNamed(snapshot, project.at("name")) : nullptr;
        // A project whose name the snapshot lacks, such as a new or renamed one, is compared with
        // an empty object and so loses its protected members.
        const json& source = before != nullptr ? *before : empty;
        if (!mayEditAuthoring) {
            for (const auto key : kProjectAuthoring) changed = carry(project, source, key) || changed;
        }
        if (!mayEditAgents) changed = carry(project, source, "agents") || changed;
    }
    return changed;
}

}  // namespace arvane::core
