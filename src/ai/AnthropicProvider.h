#pragma once
// The client of Anthropic-style Messages APIs. Stateless; one call turns a
// ChatRequest into one Messages request (separate system text, typed
// content blocks, tool_use and tool_result blocks, cache marks, replayed
// thinking blocks) and returns one reply. Failures come back in the reply.

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "ai/AiRecords.h"

namespace arvane::ai {

struct ProviderConfig;

struct AnthropicStreamState {
    struct StreamBlock {
        std::string type, text, id, name, partialJson, signature;
        nlohmann::json raw;
    };
    DeltaSink consumer;
    std::map<int, StreamBlock> blocks;
    std::string stopReason;
    bool usageSeen = false;
    bool done = false;
    bool delivered = false;
    bool stopped = false;
    std::string errorText;
    std::string errorType;
    std::uint64_t inputTokens = 0, cacheReadTokens = 0, cacheCreationTokens = 0, outputTokens = 0;

    bool onData(std::string_view line);
    bool deliver(std::string_view piece);
    void readUsage(const nlohmann::json& usage);
    // The blocks as a content array; nothing when a tool input is not a JSON object.
    std::optional<nlohmann::json> assemble() const;
};

class AnthropicProvider final {
public:
    ProviderReply chat(const ProviderConfig& config, const std::string& key, const ChatRequest& request,
                       const CancelCheck& cancel, const DeltaSink& onDelta) const;

    static std::string messagesUrl(const ProviderConfig& config);
    static std::vector<std::string> headerLines(const std::string& key, bool stream);
    static nlohmann::json buildBody(const ProviderConfig& config, const ChatRequest& request, bool stream);
    static nlohmann::json assistantBlocks(const ChatMessage& message);
    static void appendMessage(nlohmann::json& messages, const std::string& role, nlohmann::json blocks);
};

}  // namespace arvane::ai
