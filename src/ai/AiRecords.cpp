/*
 * Turns the AI layer's records into the forms other layers use: a label for a principal, JSON for
 * usage, chat outcomes and provider tests, and a services::Outcome for an error code. The
 * functions keep no mutable state and build on each other, the longer outcome form on the shorter
 * one and that on the usage form.
 */
#include "ai/AiRecords.h"

#include <utility>

namespace arvane::ai {

using json = nlohmann::json;

std::string principalLabel(const Principal& p) {
    switch (p.kind) {
        case PrincipalKind::Key: return "key:" + p.name;
        case PrincipalKind::Agent: return "agent:" + p.name;
        case PrincipalKind::Script: return "script:" + p.name;
        case PrincipalKind::User: break;
    }
    // Account names never hold a colon; a name that does (a hand-edited
    // user file, a federated name) keeps a prefix so it cannot read as
    // "key:..." or "agent:...".
    if (p.name.find(':') != std::string::npos) return "user:" + p.name;
    // Reached only by users, since the other kinds return inside the switch; a user named "anna"
    // is labelled just "anna".
    return p.name;
}

// The total is computed here and not stored in the record: 120 prompt and 30 completion tokens
// give 150.
json usageToJson(const TokenUsage& u) {
    return json{{"promptTokens", u.promptTokens},
                {"completionTokens", u.completionTokens},
                {"total", u.promptTokens + u.completionTokens},
                {"estimated", u.estimated}};
}

// Leaves out ok, error, message and outcome, so a failed chat cannot be recognised from this JSON.
// A transcriptId of 0 is written as null.
json outcomeToJson(const ChatOutcome& o) {
    return json{{"content", o.content},         {"finishReason", o.finishReason}, {"provider", o.provider},
                {"model", o.model},             {"usage", usageToJson(o.usage)},  {"toolsCalled", o.toolsCalled},
                {"steps", o.steps},             {"transcriptId", o.transcriptId == 0 ? json(nullptr) : json(o.transcriptId)},
                {"proposalIds", o.proposalIds}, {"aiGenerated", true}};
}

json outcomeToJson(const ChatOutcome& o, const json& proposalViews) {
    json out = outcomeToJson(o);
    // Anything but an array, null included, leaves the key out; an empty array is still written.
    if (proposalViews.is_array()) out["proposals"] = proposalViews;
    return out;
}

json testResultToJson(const ProviderTestResult& r) {
    return json{{"ok", r.ok},
                {"errorCode", r.errorCode},
                {"message", r.message},
                {"httpStatus", r.httpStatus},
                {"latencyMs", r.latencyMs},
                {"model", r.model},
                {"toolCalling", r.toolCalling},
                {"toolDetail", r.toolDetail}};
}

// Codes must match exactly, case included. RATE_LIMITED gives Throttled while
// PROVIDER_RATE_LIMITED gives PeerFailed, so a limit at the provider is reported as the peer's
// failure.
services::Outcome aiErrorOutcome(std::string_view code) {
    using services::Outcome;
    static const std::pair<std::string_view, Outcome> table[] = {
        {"FORBIDDEN", Outcome::Forbidden},
        {"FEATURE_DISABLED", Outcome::Forbidden},
        {"BAD_REQUEST", Outcome::Invalid},
        {"NOT_FOUND", Outcome::NotFound},
        {"PAYLOAD_TOO_LARGE", Outcome::TooLarge},
        {"NOT_CONFIGURED", Outcome::Unavailable},
        {"BUSY", Outcome::Unavailable},
        {"STOPPING", Outcome::Unavailable},
        {"BUDGET_EXCEEDED", Outcome::Throttled},
        {"RATE_LIMITED", Outcome::Throttled},
        {"TRIGGER_CAP", Outcome::Throttled},
        {"AGENT_INVALID", Outcome::Conflict},
        {"AGENT_DISABLED", Outcome::Conflict},
        {"DUPLICATE_TRIGGER", Outcome::Conflict},
        {"PROVIDER_TIMEOUT", Outcome::Deadline},
        {"PROVIDER_UNREACHABLE", Outcome::PeerFailed},
        {"PROVIDER_ERROR", Outcome::PeerFailed},
        {"PROVIDER_BAD_RESPONSE", Outcome::PeerFailed},
        {"PROVIDER_RATE_LIMITED", Outcome::PeerFailed},
        {"PROVIDER_REJECTED", Outcome::PeerFailed},
        {"PROVIDER_RESPONSE_TOO_LARGE", Outcome::PeerFailed},
        {"STEP_LIMIT", Outcome::Unprocessable},
        {"VALIDATION_FAILED", Outcome::Unprocessable},
        {"CANCELLED", Outcome::Cancelled}};
    for (const auto& [name, outcome] : table)
        if (name == code) return outcome;
    // A code missing from the table ends here, so a new code needs its own row to be reported as
    // anything but Failed.
    return Outcome::Failed;
}

}  // namespace arvane::ai
