#pragma once
// The conversation loop between a model and the gateway's tools. This
// gateway offers the model no tools yet: a tool call the model makes anyway
// is answered as an unknown tool, and the loop stops after its step limit.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ai/AiRecords.h"

namespace arvane::ai {

// The caller questions the tool layer asks; kept free of the authentication code.
struct ToolGates {
    std::function<bool(const Principal&, Capability)> hasCapability;
    std::function<bool()> tagAccessRestricted;
};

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
    std::int32_t steps = 0;
    std::vector<std::int64_t> proposalIds;
    std::vector<ChatMessage> added;
};

ToolLoopResult runToolLoop(const Principal& principal, ChatRequest& request, bool tools,
                           const ToolLoopOptions& options, const ToolLoopHooks& hooks);

}  // namespace arvane::ai
