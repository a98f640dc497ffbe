#pragma once
// One provider HTTP POST over libcurl: optional server-sent-event streaming
// line by line, cancellation checked at least every 20 ms, a 4 MiB cap on
// what is received, and the classification of failures the providers retry.

#include <nlohmann/json.hpp>

#include <chrono>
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

inline constexpr const char* kProviderCancelled = "The call was canceled.";

// What one provider call came to: a reply to hand back (an answer, or a
// failure not worth repeating), or a failure the call may try again.
struct ProviderAttempt {
    enum class Verdict { Reply, Fail, Retry };
    Verdict verdict = Verdict::Fail;
    ProviderReply reply;
    std::string code;
    std::string message;
    std::int64_t retryAfter = -1;
    std::int32_t httpStatus = 0;

    static ProviderAttempt answered(ProviderReply reply, std::int64_t status);
    static ProviderAttempt failed(std::string code, std::string message, std::int64_t status);
    static ProviderAttempt retryable(std::string code, std::string message, std::int64_t retryAfter, std::int64_t status);
};

// Makes attempts until one gives a reply or a failure that is final, waiting
// between them as the configuration says and no more than maxRetries times
// again; a cancel before an attempt or during a wait ends it. Every reply
// carries the attempt count, the last HTTP status and the time since
// `start`, with the key taken out of its error text.
ProviderReply runProviderAttempts(const ProviderConfig& config, std::string_view apiKey, const CancelCheck& cancel,
                                  std::chrono::steady_clock::time_point start,
                                  const std::function<ProviderAttempt()>& attempt);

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
