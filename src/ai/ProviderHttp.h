#pragma once
// One provider HTTP POST over libcurl: optional server-sent-event streaming
// line by line, cancellation checked at least every 20 ms, a 4 MiB cap on
// what is received, and the classification of failures the providers retry.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiRecords.h"

namespace arvane::ai {

struct ProviderConfig;

struct ProviderHttpRequest {
    const ProviderConfig* config = nullptr;
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    bool stream = false;
    const CancelCheck* cancelled = nullptr;
};

struct ProviderHttpResult {
    bool cancelled = false;
    bool tooLarge = false;
    bool consumerStopped = false;
    bool timedOutAfterConnect = false;
    std::int32_t curlCode = 0;
    std::string error;
    bool transient = false;
    std::int64_t status = 0;
    std::string contentType;
    std::int64_t retryAfter = -1;
    bool eventStream = false;
    std::string body;
};

using StreamConsumer = std::function<bool(std::string_view)>;

class ProviderHttp final {
public:
    static constexpr std::size_t kMaxBodyBytes = 4194304;
    static constexpr std::size_t kMaxErrorBodyBytes = 65535;

    // Blocks on the calling thread until the transfer ends. A stream request
    // has no overall time limit of its own: it ends when no byte arrives for
    // timeoutMs (a stall), or when the caller's cancel check (which carries
    // the chat's deadline) says so.
    static ProviderHttpResult perform(const ProviderHttpRequest& request, const StreamConsumer* consumer);
    static bool waitBeforeRetry(const ProviderConfig& config, int retry, std::int64_t retryAfterSeconds,
                                const CancelCheck& cancel, const std::string& reason);
};

std::string redactErrorText(std::string_view text, std::string_view apiKey);
std::string truncateWithEllipsis(std::string_view text, std::size_t bytes);
TokenUsage estimateUsage(const nlohmann::json& body, std::string_view text, const std::vector<ModelToolCall>& calls);

}  // namespace arvane::ai
