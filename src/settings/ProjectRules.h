#pragma once
// The rules a project is read and saved under, apart from HTTP: the name a
// new project may take, where a project sits in the document, what readers
// without design rights never see, and what they may not change.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace arvane::security::auth {
struct TokenClaims;
}

namespace arvane::settings {


struct ProjectNameCheck {
    bool ok = true;
    std::string code;
    std::string message;
};

// Checks the name of a project about to be created (existing projects keep
// whatever name they have).
ProjectNameCheck validateProjectName(std::string_view name);

// Why a project body cannot be stored as it is shaped (a collection that is
// not a list, a section that is not an object, a script body that is not
// text); empty when its shape is sound. What is inside each entry is the
// project tree's to judge.
std::string projectShapeProblem(const nlohmann::json& project);

// The position of the first project named exactly `name`; -1 when none.
int findProjectIndex(const nlohmann::json& document, std::string_view name);

// The list reply: name, requireAuth, description (when text) and screenCount
// of every project in document order. Throws on a project that is not an object.
nlohmann::json projectSummaries(const nlohmann::json& document);

// The position of the first script named exactly `name`; -1 when none or
// `scripts` is not an array. Throws on an entry that is not an object or
// whose name is not text, met before the name is found.
int findScriptIndex(const nlohmann::json& scripts, std::string_view name);

// "sha256:<16 hex digits> (<n> bytes)" of the script's body, for audit rows;
// empty for a value that is not an object.
std::string scriptFingerprint(const nlohmann::json& script);

// The six members only designers read or change.
void stripDesignerOnlyKeys(nlohmann::json& project);

// Checks new or changed agents; true with the normalised agent, or false with
// the reason. Empty: no agent service runs on this gateway.
using AgentValidator =
    std::function<bool(const nlohmann::json& agent, const security::auth::TokenClaims& caller, nlohmann::json& normalised,
                       std::string& reason)>;

// Empty text when the project's agents may be stored (they are then
// rewritten: unchanged agents as stored, new ones normalised); otherwise the
// refusal, and the project is left as it was. `storedAgents` may be null.
std::string validateProjectAgents(nlohmann::json& project, const nlohmann::json* storedAgents,
                                  const security::auth::TokenClaims& caller, const AgentValidator& validator);

// The agents check over a whole candidate document (a restore): every
// project of `candidate` that carries `agents` is checked against the agents
// of the project of the same name in `stored`. Empty when all pass, and the
// candidate's agents are then rewritten as validateProjectAgents does;
// otherwise the first refusal, and the candidate is left as it was.
std::string validateAgentEdits(nlohmann::json& candidate, const nlohmann::json& stored,
                               const security::auth::TokenClaims& caller, const AgentValidator& validator);

// Erases the source of every inline script action of the project's screens:
// readers without design rights see that an action exists, not its code.
void stripInlineScriptSources(nlohmann::json& project);

// For a saver without design rights: actions whose source was withheld from
// them get the stored source back, and any other source that differs from the
// stored one at the same place is refused (the refusal text; empty when fine).
std::string keepInlineScriptSources(nlohmann::json& body, const nlohmann::json* stored);

}  // namespace arvane::settings
