/*
 * Turns the script entries of a configuration document into definitions for the scripting engine,
 * logging and skipping entries it cannot use. loadGatewayScripts collects event scripts from the
 * top level and then from the projects, passes each entry with its final name through
 * parseScriptEntry, and last drops repeated names, so the collecting order decides which
 * definition wins. parseScriptEntry settles the trigger before the source, because a node graph is
 * compiled for a given trigger. loadProjectScripts is a separate path for named bodies that have
 * no trigger.
 */
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include "core/config/ConfigLoader.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A member of the wrong type reads like an absent one, so callers have a single empty case to
// handle and no exception.
std::string stringOrEmpty(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A script file must stay inside the project folder, also after following
// links, so a configuration cannot make the engine read arbitrary files.
bool scriptPathInsideRoot(const std::string& scriptPath, const fs::path& projectRoot) {
    const fs::path relative(scriptPath);
    // On Windows "C:x" has a root name and "/x" a root directory without being absolute, and
    // joining either to the project folder could lead out of it.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return false;
    // Normalising shows where the dots lead: "a/../b.py" becomes "b.py" and passes, while
    // "a/../../b.py" becomes "../b.py" and is refused.
    const fs::path lexical = relative.lexically_normal();
    if (lexical.empty() || *lexical.begin() == "..") return false;
    const fs::path root = projectRoot.empty() ? fs::path(".") : projectRoot;
    std::error_code ec;
    // weakly_canonical follows links in the part of a path that exists and accepts a missing tail,
    // so a file not yet written can still be checked. Both sides are resolved, or a project folder
    // that is itself reached through a link would never match.
    const fs::path realRoot = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path realTarget = fs::weakly_canonical(root / relative, ec);
    if (ec) return false;
    auto r = realRoot.begin();
    auto t = realTarget.begin();
    // Paths are compared component by component, not as text, so that "/srv/plant2/x.py" does not
    // count as inside "/srv/plant".
    for (; r != realRoot.end(); ++r, ++t) {
        if (t == realTarget.end() || *r != *t) return false;
    }
    // Something must remain after the root, so the project folder itself is no valid script path.
    return t != realTarget.end();
}

}  // namespace

// Gives nullopt for an entry that cannot run, after logging why, so that the caller goes on with
// the next one. `name` is the final name, which for a project's script already carries the project
// prefix.
std::optional<ScriptDefinition> ConfigLoader::parseScriptEntry(const json& entry, const std::string& name,
                                                               const ScriptParseContext& context) {
    if (!entry.is_object()) {
        spdlog::warn("[ConfigLoader] Skipping script entry that is not a JSON object");
        return std::nullopt;
    }
    const auto nameIt = entry.find("name");
    if (nameIt == entry.end() || !nameIt->is_string() || nameIt->get_ref<const std::string&>().empty() ||
        name.empty()) {
        spdlog::warn("[ConfigLoader] Skipping script entry with empty name");
        return std::nullopt;
    }
    ScriptDefinition def;
    def.name = name;
    // Without the member the definition keeps its default of enabled. A disabled script is still
    // returned, with the flag set to false.
    if (const auto it = entry.find("enabled"); it != entry.end()) {
        if (!it->is_boolean()) {
            spdlog::warn("[ConfigLoader] Skipping script '{}': \"enabled\" must be true or false", name);
            return std::nullopt;
        }
        def.enabled = it->get<bool>();
    }
    // An entry that gives no type is a startup script.
    std::string type = "startup";
    if (const auto it = entry.find("type"); it != entry.end()) {
        if (!it->is_string()) {
            spdlog::warn("[ConfigLoader] Skipping script '{}': \"type\" must be a string", name);
            return std::nullopt;
        }
        type = it->get<std::string>();
    }
    if (type == "startup") {
        def.trigger = ScriptTrigger::Startup;
    } else if (type == "shutdown") {
        def.trigger = ScriptTrigger::Shutdown;
    } else if (type == "tagChange") {
        def.trigger = ScriptTrigger::TagChange;
        const std::string tag = stringOrEmpty(entry, "triggerTag");
        const auto parsed = parseTagPath(tag);
        if (tag.empty() || !parsed || parsed->path.empty()) {
            spdlog::warn("[ConfigLoader] Skipping tagChange script '{}': it needs a \"triggerTag\" of the form "
                         "[provider]path (got '{}'), or it would never fire",
                         name, tag);
            return std::nullopt;
        }
        def.triggerTag = normaliseTagPath(tag);
    } else if (type == "scheduled" || type == "timer") {
        def.trigger = ScriptTrigger::Scheduled;
        // The interval is one minute unless the entry gives its own.
        def.intervalMs = 60000;
        if (const auto it = entry.find("intervalSeconds"); it != entry.end()) {
            // The negated comparison refuses zero and negative numbers and would refuse NaN too.
            if (!it->is_number() || !(it->get<double>() > 0)) {
                spdlog::warn("[ConfigLoader] Skipping {} script '{}': \"intervalSeconds\" must be a positive number",
                             type, name);
                return std::nullopt;
            }
            // Seconds become whole milliseconds: 1.5 gives 1500, while 0.0004 rounds to 0 and is
            // raised to 1, so the interval is never zero. Huge values are capped before the cast,
            // because converting a double outside the int64 range is undefined.
            const double ms = std::round(it->get<double>() * 1000.0);
            def.intervalMs = std::max<std::int64_t>(1, ms >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(ms));
        }
    } else if (type == "message" || type == "update") {
        spdlog::warn("[ConfigLoader] Script '{}' has type '{}', which no gateway event triggers (ADR-083: the "
                     "message bus is client-side); it is saved but not run",
                     name, type);
        return std::nullopt;
    } else {
        spdlog::warn("[ConfigLoader] Skipping script '{}': unknown type '{}' (use startup, shutdown, tagChange, "
                     "scheduled or timer)",
                     name, type);
        return std::nullopt;
    }

    std::string kind = "script";
    if (const auto it = entry.find("kind"); it != entry.end()) {
        if (!it->is_string()) {
            spdlog::warn("[ConfigLoader] Skipping script '{}': \"kind\" must be a string", name);
            return std::nullopt;
        }
        kind = it->get<std::string>();
    }
    if (kind == "node") {
        const auto graph = entry.find("graph");
        if (graph == entry.end() || !graph->is_object()) {
            spdlog::warn("[ConfigLoader] Skipping node script '{}' with no graph", name);
            return std::nullopt;
        }
        // This is checked before the call, so a context with no compiler costs only the node
        // scripts and the others still load.
        if (!context.compileNodeGraph) {
            spdlog::warn("[ConfigLoader] Skipping node script '{}': no node-graph compiler is available", name);
            return std::nullopt;
        }
        def.source = context.compileNodeGraph(*graph, def.trigger, name);
        if (def.source.empty()) {
            spdlog::warn("[ConfigLoader] Node script '{}' compiled to empty source; skipping", name);
            return std::nullopt;
        }
        spdlog::info("[ConfigLoader] Compiled node script '{}' to Python", name);
    } else if (kind == "script") {
        const std::string body = stringOrEmpty(entry, "body");
        const std::string scriptPath = stringOrEmpty(entry, "scriptPath");
        // An inline body wins over scriptPath; when both are given, the path is neither checked
        // nor kept.
        if (!body.empty()) {
            def.source = body;
        } else if (!scriptPath.empty()) {
            if (!scriptPathInsideRoot(scriptPath, context.projectRoot)) {
                spdlog::warn("[ConfigLoader] Skipping script '{}': its scriptPath '{}' lies outside the project folder",
                             name, scriptPath);
                return std::nullopt;
            }
            // The path is kept as written, relative to the project folder, and the file is not
            // read here, so `source` stays empty.
            def.scriptPath = scriptPath;
        } else {
            spdlog::warn("[ConfigLoader] Skipping script '{}': it has no \"body\" or \"scriptPath\"", name);
            return std::nullopt;
        }
    } else {
        spdlog::warn("[ConfigLoader] Skipping script '{}': unknown kind '{}' (use script or node)", name, kind);
        return std::nullopt;
    }
    return def;
}

std::vector<ScriptDefinition> ConfigLoader::loadGatewayScripts(const json& doc, const ScriptParseContext& context) {
    std::vector<ScriptDefinition> collected;
    if (!doc.is_object()) return collected;
    std::size_t topLevel = 0;
    std::size_t inProjects = 0;
    if (const auto scripts = doc.find("scripts"); scripts != doc.end()) {
        if (!scripts->is_array()) {
            spdlog::warn("[ConfigLoader] Top-level \"scripts\" is not an array; ignoring it");
        } else {
            for (const auto& e : *scripts) {
                // An entry that is not an object gets an empty name here; parseScriptEntry tests
                // for the object first and so logs the right reason.
                const std::string name = e.is_object() ? stringOrEmpty(e, "name") : std::string();
                if (auto def = parseScriptEntry(e, name, context)) {
                    collected.push_back(std::move(*def));
                    ++topLevel;
                }
            }
        }
    }
    if (const auto projects = doc.find("projects"); projects != doc.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            const auto scripts = project.find("scripts");
            if (scripts == project.end()) continue;
            const std::string projectName = stringOrEmpty(project, "name");
            if (!scripts->is_array()) {
                spdlog::warn("[ConfigLoader] Project '{}': \"scripts\" is not an array; ignoring it", projectName);
                continue;
            }
            // The project name becomes the prefix of its scripts' names, so without one they could
            // not be told apart from another project's.
            if (projectName.empty()) {
                spdlog::warn("[ConfigLoader] Skipping the scripts of a project with no name");
                continue;
            }
            for (const auto& e : *scripts) {
                const std::string own = e.is_object() ? stringOrEmpty(e, "name") : std::string();
                // Script "start" in project "Line1" becomes "Line1/start", which lets several
                // projects use the same short name. An empty own name stays empty instead of
                // turning into "Line1/", so that the entry is refused.
                const std::string name = own.empty() ? std::string() : projectName + "/" + own;
                if (auto def = parseScriptEntry(e, name, context)) {
                    collected.push_back(std::move(*def));
                    ++inProjects;
                }
            }
        }
    }
    std::vector<ScriptDefinition> kept;
    std::unordered_set<std::string> names;
    for (auto& def : collected) {
        // Top-level scripts were collected first, so one that is itself named "Line1/start" wins
        // over "start" in project "Line1".
        if (!names.insert(def.name).second) {
            spdlog::warn("[ConfigLoader] Script '{}' is defined more than once; the first definition is used and "
                         "this one ignored",
                         def.name);
            continue;
        }
        kept.push_back(std::move(def));
    }
    // The two partial counts were taken before repeats were dropped, so they can add up to more
    // than the total: two top-level scripts of one name log 1 found and 2 top-level.
    spdlog::info("[ConfigLoader] Found {} gateway event script(s): {} top-level, {} in projects", kept.size(),
                 topLevel, inProjects);
    return kept;
}

// Names are passed on without a project prefix and repeats are kept, in document order, unlike in
// loadGatewayScripts.
std::vector<ProjectScript> ConfigLoader::loadProjectScripts(const json& doc) {
    std::vector<ProjectScript> out;
    if (!doc.is_object()) return out;
    const auto projects = doc.find("projects");
    if (projects == doc.end() || !projects->is_array()) return out;
    for (const auto& project : *projects) {
        if (!project.is_object()) continue;
        const auto scripts = project.find("projectScripts");
        if (scripts == project.end() || !scripts->is_array()) continue;
        for (const auto& e : *scripts) {
            ProjectScript s{e.value("name", std::string()), e.value("body", std::string())};
            if (s.name.empty() || s.body.empty()) {
                spdlog::warn("[ConfigLoader] Skipping project script with empty name or body");
                continue;
            }
            out.push_back(std::move(s));
        }
    }
    spdlog::info("[ConfigLoader] Found {} project script(s) across all projects", out.size());
    return out;
}

}  // namespace arvane::core
