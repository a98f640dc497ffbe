// The administrator's check of one provider: a one-word answer, then, when
// that worked and the provider may use tools, a request that offers one
// tool. Runs on the model pool under its own deadline; books no usage.

#include "ai/AiService.h"
#include "ai/AnthropicProvider.h"
#include "ai/OpenAiProvider.h"

namespace arvane::ai {

namespace {

// Each of the three callbacks below holds this through a shared_ptr, so it outlives
// testProviderAsync. `done` is emptied when the result is reported.
struct TestRun {
    Principal principal;
    ProviderConfig config;
    AiService::TestDone done;
    std::int64_t deadlineMs = 0;
};

ChatRequest answerRequest() {
    ChatRequest request;
    request.messages.push_back(ChatMessage{"user", "Reply with the single word: ok", {}, {}, nullptr});
    request.maxTokens = 2048;
    return request;
}

// The offered schema is an object without properties, so a call with empty arguments fits it. The
// probe only looks at whether a call came back; nothing here runs the tool.
ChatRequest toolProbe() {
    ChatRequest request;
    request.messages.push_back(ChatMessage{"user", "Call the vyra_probe tool now.", {}, {}, nullptr});
    request.tools.push_back(ModelToolOffer{"vyra_probe", "A connection probe. Takes no arguments.",
                                          nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}});
    request.maxTokens = 2048;
    return request;
}

}  // namespace

// A returned value means the test was refused and `done` is not called, so the caller must answer
// from that value. nullopt means the test was queued and its result comes later through `done`.
std::optional<ProviderTestResult> AiService::testProviderAsync(const Principal& principal,
                                                               const std::string& providerId, TestDone done) {
    auto refuse = [&](const char* code, const std::string& message) {
        ProviderTestResult result;
        result.errorCode = code;
        result.message = message;
        audit(principal, "AI_PROVIDER_TEST", "provider=" + providerId + " error=" + code, "denied");
        return std::optional<ProviderTestResult>(std::move(result));
    };
    if (stopping_.load()) return refuse("STOPPING", "The gateway is shutting down.");
    const AiSettings snapshot = settings_->snapshot();
    ProviderConfig config = providers_.providerConfig(snapshot, providerId);
    if (!config.ok) return refuse("NOT_CONFIGURED", config.error);
    // The callbacks capture `run` by copy, which is why run->deadlineMs can still be read below
    // after they have been moved into the pool.
    auto run = std::make_shared<TestRun>();
    run->principal = principal;
    // Room for two requests, each with its first attempt and all its retries, plus 5 s. With
    // timeoutMs 30000 and maxRetries 2 this is 2 * 30000 * 3 + 5000 = 185000 ms. It must be
    // computed before `config` is moved away on the next line, and the std::int64_t casts keep the
    // product out of int range trouble.
    run->deadlineMs = 2 * std::int64_t{config.timeoutMs} * (std::int64_t{config.maxRetries} + 1) + 5000;
    run->config = std::move(config);
    run->done = std::move(done);

    auto finish = [this](TestRun& r, ProviderTestResult result) {
        result.model = r.config.model;
        std::string detail = "provider=" + r.config.id + " model=" + result.model + " tools=" + result.toolCalling;
        if (!result.ok) detail += " error=" + result.errorCode;
        audit(r.principal, "AI_PROVIDER_TEST", detail, result.ok ? "success" : "failure");
        // The reply callback holds the caller's connection: it goes with the reply.
        TestDone done = std::move(r.done);
        // A moved-from std::function may hold anything, so it is emptied explicitly.
        r.done = nullptr;
        if (done) done(std::move(result));
    };
    auto probe = [this, run, finish](AiWorkPool::Deadline& deadline) {
        TestRun& r = *run;
        // Once the deadline is claimed or the service stops, a request in progress is told to end,
        // so an abandoned test does not keep its pool thread until its own timeouts.
        const CancelCheck cancel = [this, &deadline] { return deadline.claimed.load() || stopping_.load(); };
        auto send = [&](const ChatRequest& request) {
            return r.config.apiStyle == "anthropic"
                       ? providers_.anthropic->chat(r.config, r.config.apiKey, request, cancel, {})
                       : providers_.openai->chat(r.config, r.config.apiKey, request, cancel, {});
        };
        // The first request alone decides `ok`, the error and the latency. The tool probe only
        // fills toolCalling and toolDetail, so a test can succeed with tools unsupported.
        ProviderTestResult result;
        const ProviderReply answer = send(answerRequest());
        result.ok = answer.ok;
        result.errorCode = answer.errorCode;
        result.httpStatus = answer.httpStatus;
        result.latencyMs = answer.latencyMs;
        result.message = answer.ok ? "The provider answered." : answer.errorMessage;
        if (answer.ok && !r.config.supportsTools) {
            result.toolDetail = "This provider is marked chat-only, so tools were not tried.";
        } else if (answer.ok) {
            const ProviderReply reply = send(toolProbe());
            // The order of the cases matters: a reply with a tool call counts as support even if
            // it was also cut off, and the cut-off case has to come before the general "answered
            // in words" case.
            if (reply.ok && !reply.toolCalls.empty()) {
                result.toolCalling = "supported";
            } else if (reply.ok && (reply.finishReason == "length" || reply.finishReason == "max_tokens")) {
                result.toolDetail =
                    "Tool call not observed: the probe reply was cut off at its length limit before any tool call.";
            } else if (reply.ok) {
                result.toolDetail =
                    "Tool call not observed: the model answered the probe in words instead of calling the tool.";
            } else if (reply.errorCode == "PROVIDER_REJECTED" && reply.httpStatus >= 400 && reply.httpStatus <= 499) {
                // Only a rejection with a 4xx status counts as evidence against tool support. A
                // timeout or a 503 says nothing about the model and falls to the last branch,
                // which leaves toolCalling at its default.
                result.toolCalling = "unsupported";
                result.toolDetail = "The provider rejected a request that offered tools (HTTP " +
                                    std::to_string(reply.httpStatus) +
                                    "): this model does not support tools. Mark the provider chat-only.";
            } else {
                result.toolDetail = "The tool-calling check could not finish (" + reply.errorMessage + ").";
            }
        }
        // exchange returns the earlier value: true means the reply was already claimed elsewhere,
        // so this late result is dropped and `done` is not called twice.
        if (deadline.claimed.exchange(true)) return;
        finish(r, std::move(result));
    };
    auto onTimeout = [run, finish] {
        ProviderTestResult result;
        result.errorCode = "PROVIDER_TIMEOUT";
        result.message = "The test did not finish within " + std::to_string(run->deadlineMs / 1000) + " s.";
        finish(*run, std::move(result));
    };
    // The failure's own text is ignored; the caller gets a general message.
    auto onFailure = [run, finish](const std::string&) {
        ProviderTestResult result;
        result.errorCode = "INTERNAL_ERROR";
        result.message = "The test could not run because of an internal error.";
        finish(*run, std::move(result));
    };
    const auto submitted =
        modelPool_->runWithDeadline(std::move(probe), std::move(onTimeout), run->deadlineMs, {}, std::move(onFailure));
    if (submitted == AiWorkPool::SubmitResult::Queued) return std::nullopt;
    if (submitted == AiWorkPool::SubmitResult::QueueFull) return refuse("BUSY", "Vyra is busy. Try again in a moment.");
    return refuse("STOPPING", "The gateway is shutting down.");
}

}  // namespace arvane::ai
