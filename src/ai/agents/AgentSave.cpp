// The save rules every road that changes an agent passes: the agent API's
// PUT and the project API's saves. The saver becomes the author, and no tool
// may need a capability the saver's role lacks; each accepted definition is
// recorded as saved by its author, which is what lets its runs use the
// author's rights.

#include <spdlog/spdlog.h>

#include "ai/AiService.h"
#include "ai/agents/AgentAuthorship.h"
#include "ai/agents/AgentService.h"
#include "reporting/CronExpression.h"
#include "security/auth/AuthManager.h"

namespace arvane::ai::agents {

using json = nlohmann::json;
using services::Outcome;

namespace {

AgentService::PutResult refusal(services::Outcome outcome, std::string code, std::string message,
                                std::vector<std::string> problems = {}) {
    AgentService::PutResult result;
    result.ok = false;
    result.outcome = outcome;
    result.code = std::move(code);
    result.message = std::move(message);
    result.problems = std::move(problems);
    return result;
}

// Searches every project for an agent of this name and replaces that entry whole; with no match it
// appends to the first project. If "pump" sits in the second project, saving "pump" changes it
// there, while a new "fan" goes into the first. A false return comes with noProject filled.
bool putAgentIntoDocument(json& document, const std::string& name, const json& agent, std::string& noProject) {
    if (!document.is_object() || !document.contains("projects") || !document["projects"].is_array() ||
        document["projects"].empty()) {
        noProject = "There is no project to keep the agent in. Create a project first.";
        return false;
    }
    json& projects = document["projects"];
    for (json& project : projects) {
        if (!project.is_object()) continue;
        const auto agents = project.find("agents");
        if (agents == project.end() || !agents->is_array()) continue;
        for (json& entry : *agents)
            if (entry.is_object() && entry.contains("name") && entry["name"] == json(name)) {
                entry = agent;
                return true;
            }
    }
    json& first = projects[0];
    if (first.is_null()) first = json::object();
    if (!first.contains("agents") || !first["agents"].is_array()) first["agents"] = json::array();
    first["agents"].push_back(agent);
    return true;
}

}  // namespace

// Nothing is stored or recorded here: put() and validateProjectEntry() both call this first and
// record the author only when ok is true. The first stage that fails ends the check, so a body
// with parse problems never reaches the capability comparison.
AgentService::PutResult AgentService::validatePut(const std::string& name, const json& body, const Author& author) const {
    if (!isValidAgentName(name))
        return refusal(Outcome::Invalid, "BAD_REQUEST", "The agent name must be 1-32 characters of a-z, 0-9, '_' and '-'.");
    if (!body.is_object()) return refusal(Outcome::Invalid, "BAD_REQUEST", "Body must be a JSON object.");
    // A body without "name" passes, because the URL's name is written in below. One that is
    // present must be the same string: for "pump", both 5 and "Pump" are refused.
    if (const auto member = body.find("name"); member != body.end() && !(member->is_string() && *member == name))
        return refusal(Outcome::Invalid, "BAD_REQUEST", "The name in the body must match the name in the URL.");
    if (author.role.empty())
        return refusal(Outcome::Forbidden, "FORBIDDEN", "The author of an agent must be a signed-in administrator with a role.");
    json prepared = body;
    prepared["name"] = name;
    // Overwrites any author the body brought, so the role checked below and recorded later is the
    // saver's own, not one chosen in the JSON.
    prepared["author"] = {{"name", author.name}, {"role", author.role}};
    AgentDefinition d = parseAgentDefinition(prepared, &ai_.tools());
    if (!d.problems.empty()) return refusal(Outcome::Invalid, "BAD_REQUEST", "The definition is not valid.", d.problems);
    security::auth::AuthManager* auth = ai_.authManager();
    if (auth == nullptr)
        return refusal(Outcome::Unavailable, "UNAVAILABLE",
                       "Agents cannot be saved: there is no account system to check the author against.");
    // Gathers all gaps before refusing: two tools that each need one capability the role lacks
    // give two lines in the answer, not just the first.
    std::vector<std::string> missing;
    for (const std::string& tool : d.tools) {
        const auto entry = ai_.tools().find(tool);
        if (entry == nullptr) continue;
        for (const Capability capability : entry->capabilities)
            if (!auth->roleHasCapability(author.role, capability))
                missing.push_back("agent.tools: '" + tool + "' needs the " + security::auth::capabilityName(capability) +
                                  " capability, which the role '" + author.role + "' does not hold");
    }
    if (!missing.empty())
        return refusal(Outcome::Forbidden, "FORBIDDEN",
                       "An agent cannot be given a tool beyond the capabilities of the person who saves it.", missing);
    // Only the throw matters; the parsed expression is dropped. reloadDefinitions() runs the same
    // check on what it reads, but there a bad expression disables the agent instead of refusing
    // it.
    if (d.trigger.kind == AgentTriggerKind::schedule) {
        try {
            (void)reporting::CronExpression::parse(d.trigger.cron);
        } catch (const std::exception& e) {
            return refusal(Outcome::Invalid, "BAD_REQUEST", "The definition is not valid.",
                           {std::string("agent.trigger.cron: ") + e.what()});
        }
    }
    PutResult result;
    result.ok = true;
    result.definition = std::move(d);
    return result;
}

AgentService::PutResult AgentService::put(const std::string& name, const json& body, const Author& author) {
    PutResult result = validatePut(name, body, author);
    if (!result.ok) return result;
    const AgentDefinition accepted = result.definition;
    ProjectHooks hooks;
    {
        // Copied so the lock ends here: reloadDefinitions() below takes hooksMutex_ itself, and a
        // std::mutex is not recursive, so holding it to the end would deadlock.
        const std::lock_guard lock(hooksMutex_);
        hooks = projectHooks_;
    }
    if (!hooks.writeDocument) return refusal(Outcome::Unavailable, "UNAVAILABLE", "The project cannot be written here.");
    const json object = agentDefinitionToJson(accepted);
    // Recorded before the write, so a run admitted right after it finds its author.
    authorship_->record(accepted, formatUtcTimestamp(clock_()));
    // Filled by the change callback when it returns false, which tells a document without a
    // project (Conflict) from any other failed write (Failed). It is captured by reference, so
    // writeDocument must run the callback before it returns.
    std::string noProject;
    std::string error;
    const bool written = hooks.writeDocument(
        [&](json& document) { return putAgentIntoDocument(document, name, object, noProject); }, &error);
    if (!written) {
        if (!noProject.empty()) return refusal(Outcome::Conflict, "NO_PROJECT", noProject);
        return refusal(Outcome::Failed, "SAVE_FAILED", !error.empty() ? error : "The project could not be saved.");
    }
    // Forced, so the registry is read again whatever the generation says. The entry found
    // afterwards carries the project name that the reload fills in; the accepted copy is the
    // answer if the reload did not bring the agent in.
    reloadDefinitions(true);
    result.definition = find(name).value_or(accepted);
    return result;
}

bool AgentService::validateProjectEntry(const json& entry, const Author& saver, json& normalised, std::string& reason) {
    // Stays empty when the entry is no object or its name is no string, which leaves the refusal
    // to the name rule in validatePut().
    std::string name;
    if (entry.is_object())
        if (const auto member = entry.find("name"); member != entry.end() && member->is_string())
            name = member->get<std::string>();
    const PutResult result = validatePut(name, entry, saver);
    if (!result.ok) {
        reason = result.message;
        for (const std::string& problem : result.problems) reason += "; " + problem;
        return false;
    }
    authorship_->record(result.definition, formatUtcTimestamp(clock_()));
    // Set only on success. It holds the definition with the saver as author, so this, not the
    // incoming entry, matches what was just recorded.
    normalised = agentDefinitionToJson(result.definition);
    return true;
}

}  // namespace arvane::ai::agents
