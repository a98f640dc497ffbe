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
    return p.name;
}

json usageToJson(const TokenUsage& u) {
    return json{{"promptTokens", u.promptTokens},
                {"completionTokens", u.completionTokens},
                {"total", u.promptTokens + u.completionTokens},
                {"estimated", u.estimated}};
}

json outcomeToJson(const ChatOutcome& o) {
    return json{{"content", o.content},         {"finishReason", o.finishReason}, {"provider", o.provider},
                {"model", o.model},             {"usage", usageToJson(o.usage)},  {"toolsCalled", o.toolsCalled},
                {"steps", o.steps},             {"transcriptId", o.transcriptId == 0 ? json(nullptr) : json(o.transcriptId)},
                {"proposalIds", o.proposalIds}, {"aiGenerated", true}};
}

json outcomeToJson(const ChatOutcome& o, const json& proposalViews) {
    json out = outcomeToJson(o);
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

std::int32_t aiErrorHttpStatus(std::string_view code) {
    static const std::pair<std::string_view, std::int32_t> table[] = {
        {"FORBIDDEN", 403},           {"FEATURE_DISABLED", 403},        {"BAD_REQUEST", 400},
        {"NOT_FOUND", 404},           {"PAYLOAD_TOO_LARGE", 413},       {"NOT_CONFIGURED", 503},
        {"BUSY", 503},                {"STOPPING", 503},                {"BUDGET_EXCEEDED", 429},
        {"RATE_LIMITED", 429},        {"TRIGGER_CAP", 429},             {"AGENT_INVALID", 409},
        {"AGENT_DISABLED", 409},      {"DUPLICATE_TRIGGER", 409},       {"PROVIDER_TIMEOUT", 504},
        {"PROVIDER_UNREACHABLE", 502}, {"PROVIDER_ERROR", 502},         {"PROVIDER_BAD_RESPONSE", 502},
        {"PROVIDER_RATE_LIMITED", 502}, {"PROVIDER_REJECTED", 502},     {"PROVIDER_RESPONSE_TOO_LARGE", 502},
        {"STEP_LIMIT", 422},          {"VALIDATION_FAILED", 422},       {"CANCELLED", 499}};
    for (const auto& [name, status] : table)
        if (name == code) return status;
    return 500;
}

}  // namespace arvane::ai
