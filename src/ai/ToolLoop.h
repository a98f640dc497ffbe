#pragma once
// The conversation loop between a model and the gateway's tools: the tools
// the caller may use are offered, each call the model asks for runs through
// the registry's call path, and its result goes back as a tool message until
// the model answers without tools or a limit stops the run.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ai/AiRecords.h"
#include "ai/ToolRegistry.h"

namespace arvane::ai {

struct ToolLoopOptions {
    std::int32_t maxSteps = 6;
    std::uint64_t maxToolResultBytes = 32768;
    std::uint64_t maxCallsPerStep = 8;
    bool allowProposals = false;
    std::set<std::string> proposalTools;
    bool operatorSurface = false;
};

struct ToolLoopHooks {
    std::function<ProviderReply(const ChatRequest&)> send;
    std::function<std::string(const std::string&)> redact;
    EventSink onEvent;
    std::function<bool()> isCancelled;
};

struct ToolLoopResult {
    bool ok = false;
    std::string error;
    std::string message;
    std::string text;
    std::string finishReason;
    TokenUsage usage;
    std::vector<std::string> toolsCalled;
    std::int32_t refusedCalls = 0;
    std::int32_t steps = 0;
    std::vector<std::int64_t> proposalIds;
    std::vector<ChatMessage> added;
};

ToolLoopResult runToolLoop(ToolRegistry* registry, const Principal& principal, ChatRequest& request, bool offerTools,
                           const ToolLoopOptions& options, const ToolLoopHooks& hooks);
// Without a registry nothing is offered, and tool calls are ignored.
ToolLoopResult runToolLoop(const Principal& principal, ChatRequest& request, bool offerTools,
                           const ToolLoopOptions& options, const ToolLoopHooks& hooks);

// The text as it is when it fits, else cut at a character boundary with a marker.
std::string truncateToolResult(const std::string& text, std::uint64_t cap);
nlohmann::json toolErrorPayload(const std::string& code, const std::string& message);

}  // namespace arvane::ai
