/*
 * Holds the rules for project entries: names, shape, lookup, summaries, agents and inline scripts.
 * The checks that answer with text return an empty one for acceptance, and the index lookups
 * return -1 for no match. For agents, validateAgentEdits walks a whole document and hands each
 * project with agents to validateProjectAgents, which passes unchanged ones through and asks the
 * validator about the others. keepInlineScriptSources compares a submitted project with its stored
 * form, putting back sources the sender left out and refusing changed ones.
 */
#include "settings/ProjectRules.h"

#include <map>

#include <nlohmann/json.hpp>

#include "core/config/ProjectInheritance.h"
#include "core/project/ProjectFileTree.h"
#include "security/CryptoUtils.h"
#include "security/auth/TokenClaims.h"
#include "services/ProjectView.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxNameCodePoints = 64;

ProjectNameCheck refuse(std::string message) { return {false, "INVALID_PROJECT_NAME", std::move(message)}; }

// Explicit ASCII ranges keep the answer independent of the locale, and every byte of a multi-byte
// UTF-8 character falls outside them.
bool allowedNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.';
}

// Missing and non-text members both read as empty, so callers cannot tell them from a real empty
// string.
std::string textOf(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The order decides which message a name with several problems gets: the specific ones come first
// and the general character rule last.
ProjectNameCheck validateProjectName(std::string_view name) {
    if (name.empty()) return refuse("A project name is required.");
    std::size_t codePoints = 0;
    // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx). "é" is C3
    // A9: C3 counts and A9 does not, so 64 accented letters pass the length test and are refused
    // for their letters instead of their length.
    for (const char c : name)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++codePoints;
    if (codePoints > kMaxNameCodePoints) return refuse("A project name can be at most 64 characters.");
    if (name.front() == ' ' || name.back() == ' ') return refuse("A project name cannot start or end with a space.");
    if (name.front() == '.') return refuse("A project name cannot start with a period.");
    if (name.find_first_of("/\\") != std::string_view::npos) return refuse("A project name cannot contain / or \\.");
    for (const char c : name)
        if (!allowedNameByte(static_cast<unsigned char>(c)))
            return refuse(
                "A project name can use only the letters A-Z (ASCII, no accents), digits, spaces, hyphens, "
                "underscores and periods.");
    return {};
}

// Walks the collections that core::treeCollections lists, each sitting either on the project
// itself or inside a parent object. A missing or null parent or list is fine; any other wrong type
// is reported, and the first problem ends the walk.
std::string projectShapeProblem(const json& project) {
    if (!project.is_object()) return "A project must be a JSON object";
    for (const auto& row : core::treeCollections()) {
        const json* holder = &project;
        if (!row.parentKey.empty()) {
            const auto parent = project.find(std::string(row.parentKey));
            if (parent == project.end() || parent->is_null()) continue;
            if (!parent->is_object()) return "\"" + std::string(row.parentKey) + "\" must be an object";
            holder = &*parent;
        }
        const auto list = holder->find(std::string(row.key));
        if (list == holder->end() || list->is_null()) continue;
        if (!list->is_array()) return "\"" + std::string(row.label) + "\" must be a list";
        if (!row.scriptBody) continue;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json& entry = (*list)[i];
            if (!entry.is_object()) continue;  // the tree names that one
            const auto body = entry.find("body");
            // A script without a body passes, but a body that is present as null does not.
            if (body != entry.end() && !body->is_string())
                return std::string(row.label) + "[" + std::to_string(i) + "]: \"body\" must be text";
        }
    }
    return {};
}

// Returns the first match, compared exactly and with case. Entries that are not objects are passed
// over yet still counted, so the index fits the stored array; it goes stale once that array is
// reordered or shortened.
int findProjectIndex(const json& document, std::string_view name) {
    if (!document.is_object()) return -1;
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return -1;
    for (std::size_t i = 0; i < projects->size(); ++i) {
        const json& p = (*projects)[i];
        if (p.is_object() && textOf(p, "name") == name) return static_cast<int>(i);
    }
    return -1;
}

json projectSummaries(const json& document) {
    json list = json::array();
    if (!document.is_object()) return list;
    const auto projects = document.find("projects");
    if (projects == document.end() || !projects->is_array()) return list;
    for (const json& p : *projects) {
        // Stricter than findProjectIndex: one malformed entry fails the whole listing instead of
        // being left out.
        if (!p.is_object()) throw std::runtime_error("a project entry is not an object");
        json summary = {{"name", p.value("name", std::string("Unnamed Project"))},
                        {"requireAuth", p.value("requireAuth", false)}};
        if (const auto d = p.find("description"); d != p.end() && d->is_string()) summary["description"] = *d;
        const auto screens = p.find("screens");
        summary["screenCount"] = screens != p.end() && screens->is_array() ? screens->size() : 0;
        list.push_back(std::move(summary));
    }
    return list;
}

// Entries are checked as they are reached, so a malformed one throws only if it stands before the
// match. An entry without a name matches an empty name.
int findScriptIndex(const json& scripts, std::string_view name) {
    if (!scripts.is_array()) return -1;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const json& entry = scripts[i];
        if (!entry.is_object()) throw std::runtime_error("a project script entry is not an object");
        const auto it = entry.find("name");
        if (it != entry.end() && !it->is_string()) throw std::runtime_error("a project script name is not text");
        if ((it == entry.end() ? std::string() : it->get<std::string>()) == name) return static_cast<int>(i);
    }
    return -1;
}

std::string scriptFingerprint(const json& script) {
    if (!script.is_object()) return {};
    const std::string body = textOf(script, "body");
    // Keeps 16 hex digits, the first 64 bits of the hash, which is enough to tell versions apart
    // but is not the full digest. The size is in bytes: a body of "é" gives "(2 bytes)". A missing
    // or non-text body is hashed as empty text.
    return "sha256:" + security::CryptoUtils::sha256Hex(body).substr(0, 16) + " (" + std::to_string(body.size()) + " bytes)";
}

void stripDesignerOnlyKeys(json& project) {
    if (!project.is_object()) return;
    for (const auto& key : core::protectedProjectKeys()) project.erase(key);
}

// Collects the accepted agents in a separate array and replaces the project's list only after
// every one has passed, so a refusal leaves the project as it was.
std::string validateProjectAgents(json& project, const json* storedAgents, const security::auth::TokenClaims& caller,
                                  const AgentValidator& validator) {
    if (!project.is_object() || !project.contains("agents")) return {};
    const json& agents = project["agents"];
    if (!agents.is_array()) return "\"agents\" must be an array";
    json accepted = json::array();
    for (const json& agent : agents) {
        if (!agent.is_object() || textOf(agent, "name").empty()) return "every agent needs a name";
        const std::string name = textOf(agent, "name");
        const json* same = nullptr;
        if (storedAgents != nullptr && storedAgents->is_array()) {
            for (const json& stored : *storedAgents) {
                if (stored.is_object() && textOf(stored, "name") == name) {
                    // Compares the whole agent, so a change in any member sends it to the
                    // validator. The search stops at the first stored agent of that name even when
                    // it differs; a later duplicate is not considered.
                    if (stored == agent) same = &stored;
                    break;
                }
            }
        }
        if (same != nullptr) {
            // An unchanged agent skips the validator, so a caller can save other parts of a
            // project without having to pass the check for agents already in it.
            accepted.push_back(*same);
            continue;
        }
        // Tested per agent and after the unchanged case, so a project whose agents all match the
        // stored ones still passes when no validator is set.
        if (!validator) return "agents cannot be changed here: the agent service is not available";
        json normalised;
        std::string reason;
        if (!validator(agent, caller, normalised, reason)) return "agent '" + name + "': " + reason;
        accepted.push_back(std::move(normalised));
    }
    project["agents"] = std::move(accepted);
    return {};
}

// Pairs projects by name. A new or renamed project finds no stored agents, so all of its agents go
// through the validator.
std::string validateAgentEdits(json& candidate, const json& stored, const security::auth::TokenClaims& caller,
                               const AgentValidator& validator) {
    if (!candidate.is_object()) return {};
    const auto projects = candidate.find("projects");
    if (projects == candidate.end() || !projects->is_array()) return {};
    const json* storedProjects = nullptr;
    if (stored.is_object())
        if (const auto it = stored.find("projects"); it != stored.end() && it->is_array()) storedProjects = &*it;
    // Works on a copy, so a refusal in a later project does not leave the candidate with some
    // agents already normalised.
    json working = *projects;
    for (json& project : working) {
        if (!project.is_object() || !project.contains("agents")) continue;
        const std::string name = textOf(project, "name");
        const json* storedAgents = nullptr;
        if (storedProjects != nullptr)
            for (const json& candidateStored : *storedProjects)
                if (candidateStored.is_object() && textOf(candidateStored, "name") == name) {
                    if (const auto agents = candidateStored.find("agents"); agents != candidateStored.end())
                        storedAgents = &*agents;
                    break;
                }
        if (auto problem = validateProjectAgents(project, storedAgents, caller, validator); !problem.empty())
            return problem;
    }
    *projects = std::move(working);
    return {};
}

void stripInlineScriptSources(json& project) { services::ProjectView::stripInlineScriptSources(project); }

// Takes each action in one of three ways. With "a=1" stored, an action sent without a source gets
// "a=1" back, one sent with "a=1" passes, and one sent with "a=2" is refused by its key. A new
// action passes if its source is absent or empty. The walk goes on after a refusal, so the body
// may have been partly filled in by then.
std::string keepInlineScriptSources(json& body, const json* stored) {
    std::map<std::string, std::string> storedSources;
    if (stored != nullptr)
        services::ProjectView::forEachInlineScriptAction(*stored, [&](const std::string& key, const json& action) {
            // If two stored actions share a key, emplace keeps the first source.
            storedSources.emplace(key, textOf(action, "source"));
        });
    std::string refusal;
    services::ProjectView::forEachInlineScriptAction(body, [&](const std::string& key, json& action) {
        const auto was = storedSources.find(key);
        const auto source = action.find("source");
        if (source == action.end()) {
            if (was != storedSources.end() && !was->second.empty()) action["source"] = was->second;
            return;
        }
        // A source that is not text is compared as its JSON text, so a null becomes "null" and
        // counts as a change from an empty source.
        const std::string now = source->is_string() ? source->get<std::string>() : source->dump();
        const std::string before = was != storedSources.end() ? was->second : std::string();
        // Keeps the first refusal, so the message names the first changed action in walk order.
        if (now != before && refusal.empty())
            refusal = "Changing the inline script of a component needs DesignerAccess (" + key + ")";
    });
    return refusal;
}

}  // namespace arvane::settings
