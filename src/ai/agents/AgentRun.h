#pragma once
// What a trigger hands to admission, and what comes back to the requester.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/Outcome.h"

namespace arvane::ai::agents {

struct AgentRunRequest {
    std::string agent;
    nlohmann::json trigger;
    std::string alarmId;
    std::string userMessage;
    std::string extraInstructions;
    // An automatic trigger: capped per minute, its audited refusals written off the calling thread.
    bool countsTowardTriggerCap = true;
    // Provider, budget and hourly checks and the first record write happen on the worker.
    bool deferAdmission = true;
    std::string duplicateKey;
    // Upper bound of the run's time limit; 0 or less means the agent's own.
    std::int32_t timeoutSec = 0;
    std::string requestedBy;
    // The role of the person who started the run by hand: the run then holds
    // only what both the author and that person hold. Empty for the
    // automatic triggers, which run with the author's verified rights.
    std::optional<std::string> starterRole;
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    std::shared_ptr<std::atomic<std::int64_t>> runIdCell;
};

struct AgentRunOutcome {
    bool ok = false;
    std::string code;
    std::string message;
    services::Outcome outcome = services::Outcome::Ok;
    std::int64_t runId = 0;
    std::string reply;
    nlohmann::json outputs = nlohmann::json::array();
    std::vector<std::int64_t> proposalIds;
    std::uint64_t promptTokens = 0;
    std::uint64_t completionTokens = 0;
    bool usageReported = false;
    std::int32_t steps = 0;
};

}  // namespace arvane::ai::agents
