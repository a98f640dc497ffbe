#pragma once
// The client of chat-completions APIs: OpenAI-style servers and Azure OpenAI
// deployments. Stateless; one call sends a conversation and returns one
// reply, retrying transient failures. Provider failures come back in the
// reply, never as exceptions.

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "ai/AiRecords.h"

namespace arvane::ai {

struct ProviderConfig;

struct OpenAiStreamState {
    struct PartialToolCall {
        std::string id, name, arguments;
    };
    DeltaSink consumer;
    std::string text;
    std::map<int, PartialToolCall> partialCalls;
    std::string finishReason;
    std::uint64_t promptTokens = 0;
    std::uint64_t completionTokens = 0;
    bool usageSeen = false;
    bool done = false;
    bool delivered = false;
    bool stopped = false;
    std::string errorText;

    bool onData(std::string_view line);
};

class OpenAiProvider final {
public:
    ProviderReply chat(const ProviderConfig& config, const std::string& key, const ChatRequest& request,
                       const CancelCheck& cancel, const DeltaSink& onDelta) const;

    static std::string buildUrl(const ProviderConfig& config);
    static nlohmann::json buildBody(const ProviderConfig& config, const ChatRequest& request, bool stream);
};

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string percentEncode(std::string_view text);

}  // namespace arvane::ai
