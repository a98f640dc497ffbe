#pragma once
// One agent as a project stores it: a named AI task with its instructions,
// the read and propose tools it may call, its limits, one trigger and the
// outputs its answer goes to. The parser never stops at the first fault and
// never throws because of the content: every fault becomes a problem text,
// and a definition with problems comes back invalid and disabled.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::ai {
class ToolRegistry;
}

namespace arvane::ai::agents {

enum class AgentTriggerKind : std::int32_t { alarmRaised = 0, alarmCleared = 1, schedule = 2, tagCondition = 3, manual = 4 };

enum class AgentOutput : std::int32_t { alarmNote = 0, notificationEnrichment = 1, report = 2, proposal = 3, email = 4 };

struct AgentTrigger {
    AgentTriggerKind kind = AgentTriggerKind::manual;
    std::string tagPrefix;
    std::string minPriority;
    std::string cron;
    std::string tag;
    std::string op;
    double value = 0.0;
    std::int32_t holdOffSec = 60;
};

struct AgentBudget {
    std::uint64_t tokensPerRun = 20000;
    std::int32_t runsPerHour = 30;
};

struct AgentAuthor {
    std::string name;
    std::string role;
};

struct AgentDefinition {
    std::string name;
    bool enabled = false;
    AgentTrigger trigger;
    std::string instructions;
    std::vector<std::string> tools;
    std::string provider;
    std::string model;
    AgentBudget budget;
    std::int32_t maxSteps = 6;
    std::int32_t timeoutSec = 60;
    std::vector<AgentOutput> outputs;
    std::string roster;
    AgentAuthor author;
    std::string project;
    bool valid = true;
    std::string problem;
    std::vector<std::string> problems;

    bool hasOutput(AgentOutput output) const;
    // Some tool name starts with "propose_".
    bool hasProposeTool() const;
};

// Without a registry every tool name that is not a repeat is accepted.
AgentDefinition parseAgentDefinition(const nlohmann::json& value, const ToolRegistry* registry);
nlohmann::json agentDefinitionToJson(const AgentDefinition& definition);
// The written object plus "project", "valid", "problem" and "principal".
nlohmann::json agentDefinitionView(const AgentDefinition& definition);

const char* triggerKindName(AgentTriggerKind kind);
const char* agentOutputName(AgentOutput output);
// 1-32 bytes of a-z, 0-9, '_' and '-', starting with a letter or digit; never "runs".
bool isValidAgentName(std::string_view name);

// The first problem, then " (and N more)" when there are more.
std::string problemSummary(const std::vector<std::string>& problems);

}  // namespace arvane::ai::agents
