#pragma once
// The plain records that cross the AI layer's boundaries: who calls, what a
// chat asks and answers, what goes to a model provider and comes back, and
// the AI error codes with their HTTP statuses.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "security/auth/Capability.h"
#include "services/Outcome.h"

namespace arvane::ai {

using Capability = security::auth::Capability;

enum class PrincipalKind : std::int32_t { User = 0, Key = 1, Agent = 2, Script = 3 };

struct Principal {
    PrincipalKind kind = PrincipalKind::User;
    std::string name;
    std::string role;
    std::string keyId;
    std::optional<std::set<std::string>> allowedTools;
    bool allowWrites = false;
    std::set<Capability> capabilities;
    std::string clientAddress;
    std::string surface = "internal";
};

// The caller's label in audit rows, usage, transcripts and budget keys:
// a user's bare name, "key:", "agent:" or "script:" + name for the others.
// A user name holding a colon is labelled "user:" + name so that it cannot
// pose as an API key, agent or script label.
std::string principalLabel(const Principal& principal);

struct ModelToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model sent it
};

struct ModelToolOffer {
    std::string name;
    std::string description;
    nlohmann::json parameters;
};

struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<ModelToolCall> toolCalls;
    std::string toolCallId;
    nlohmann::json data;  // provider content blocks to replay; never stored
};

struct ChatRequest {
    std::vector<ChatMessage> messages;
    std::vector<ModelToolOffer> tools;
    std::int32_t maxTokens = 0;
    std::optional<double> temperature;
};

struct TokenUsage {
    std::uint64_t promptTokens = 0;
    std::uint64_t completionTokens = 0;
    bool estimated = false;
};
nlohmann::json usageToJson(const TokenUsage& usage);

struct ProviderReply {
    bool ok = false;
    std::string text;
    std::vector<ModelToolCall> toolCalls;
    std::string finishReason;
    nlohmann::json contentBlocks;
    TokenUsage usage;
    std::string errorCode;
    std::string errorMessage;
    std::int32_t httpStatus = 0;  // the provider's own HTTP answer, 0 when none came
    std::int32_t attempts = 0;
    std::int64_t latencyMs = 0;
};

struct CancelToken {
    std::atomic<bool> cancelled{false};
};

struct ChatInput {
    std::string feature;
    std::vector<ChatMessage> messages;
    std::shared_ptr<CancelToken> cancel;
    nlohmann::json context;
    bool noProposals = false;
    std::string systemExtra;
    std::uint64_t maxMessageBytes = 0;
    bool noTools = false;
    std::string sessionId;
    std::int32_t maxTokens = 0;
    std::string providerId;
    std::string note;
    std::int32_t deadlineSec = 0;
    // An opaque identity of the caller's verified token; when set, an
    // operator chat's session allowance is kept per token.
    std::string callerToken;
};

struct ChatEvent {
    std::string type;
    nlohmann::json data;
};

struct ChatOutcome {
    bool ok = false;
    std::string error;
    std::string message;
    services::Outcome outcome = services::Outcome::Ok;
    std::string content;
    std::string finishReason;
    std::string provider;
    std::string model;
    TokenUsage usage;
    std::vector<std::string> toolsCalled;
    std::int32_t steps = 0;
    std::int64_t transcriptId = 0;
    std::vector<std::int64_t> proposalIds;
};
// The reply form of an outcome (success fields only; errors are written by the caller).
nlohmann::json outcomeToJson(const ChatOutcome& outcome);
// The same with the proposal views of an operator chat as "proposals",
// added only when they are an array.
nlohmann::json outcomeToJson(const ChatOutcome& outcome, const nlohmann::json& proposalViews);

struct ProviderTestResult {
    bool ok = false;
    std::string errorCode;
    std::string message;
    std::int32_t httpStatus = 0;  // the provider's own HTTP answer, shown to the administrator
    std::int64_t latencyMs = 0;
    std::string model;
    std::string toolCalling = "unconfirmed";
    std::string toolDetail;
};
nlohmann::json testResultToJson(const ProviderTestResult& result);

struct AuditRow {
    std::string username;
    std::string role;
    std::string action;
    std::string target;
    std::string result;
    std::string ip;
};

using EventSink = std::function<bool(const ChatEvent&)>;
using CancelCheck = std::function<bool()>;
using DeltaSink = std::function<bool(std::string_view)>;

// How an AI error code ends an operation, for every door to say in its own terms.
services::Outcome aiErrorOutcome(std::string_view code);

}  // namespace arvane::ai
