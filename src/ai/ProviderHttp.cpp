/*
 * Performs one HTTP POST over libcurl and supplies the retry loop around it. perform() drives the
 * transfer in a poll loop; libcurl calls onHeader and onBody from within it, and they share one
 * Transfer with the result, the unfinished stream line and the time of last activity. A successful
 * event stream is split into lines and passed on as it arrives, while other bodies are collected.
 * runProviderAttempts repeats a given attempt until it answers, fails for good, is cancelled or
 * runs out of retries, and redacts the error text.
 */
#include "ai/ProviderHttp.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "ai/ProviderConfig.h"
#include "ai/Redaction.h"

namespace arvane::ai {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reaches both callbacks through their userdata pointer. It owns none of the objects it points to;
// they have to outlive the transfer.
struct Transfer {
    const ProviderHttpRequest* request = nullptr;
    const StreamConsumer* consumer = nullptr;
    ProviderHttpResult* result = nullptr;
    CURL* easy = nullptr;
    std::string lineBuffer;
    // Counts all body bytes, including those of an error body that are not kept.
    std::size_t received = 0;
    SteadyClock::time_point lastActivity = SteadyClock::now();
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// An error answer to a stream request fails the status test, so its body is collected and can be
// searched for a message. The content type is searched, not compared, because a charset may follow
// it.
bool isStreamResponse(const Transfer& t) {
    const auto& r = *t.result;
    return r.status >= 200 && r.status <= 299 && t.request->stream &&
           lower(r.contentType).find("text/event-stream") != std::string::npos;
}

bool cancelRequested(const Transfer& t) {
    const CancelCheck* cancel = t.request->cancelled;
    // The pointer may be null and the callable empty; either means there is nothing to ask.
    return cancel != nullptr && *cancel && (*cancel)();
}

// Reads leading digits as seconds and ignores what follows them. The header may also hold a date,
// which does not start with a digit and gives -1. waitBeforeRetry treats values below 0 as absent.
std::int64_t parseRetryAfter(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return -1;
    std::int64_t n = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        // Stops before n * 10 + 9 could pass INT64_MAX, since signed overflow is undefined.
        if (n > (INT64_MAX - 9) / 10) return -1;
        n = n * 10 + (value[i] - '0');
    }
    return negative ? -n : n;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto& t = *static_cast<Transfer*>(userdata);
    const size_t n = size * count;
    t.lastActivity = SteadyClock::now();
    const std::string_view line(data, n);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        const std::string name = lower(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-type") t.result->contentType = std::string(value);
        else if (name == "retry-after") t.result->retryAfter = parseRetryAfter(value);
    } else if (line.size() > 4 && line.substr(0, 5) == "HTTP/") {
        // A status line opens a new response within the same transfer, for example after an
        // interim 100 Continue, so values from the previous headers are dropped. Status 0 makes
        // onBody ask libcurl again.
        t.result->contentType.clear();
        t.result->retryAfter = -1;
        t.result->status = 0;
    }
    return n;
}

// libcurl aborts the transfer when the return value differs from n. Each refusal sets its flag
// first, so the caller can tell a cancel, an oversized body and a stopped consumer apart.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto& t = *static_cast<Transfer*>(userdata);
    const size_t n = size * count;
    t.lastActivity = SteadyClock::now();
    ProviderHttpResult& r = *t.result;
    if (cancelRequested(t)) {
        r.cancelled = true;
        return 0;
    }
    t.received += n;
    if (t.received > ProviderHttp::kMaxBodyBytes) {
        r.tooLarge = true;
        return 0;
    }
    // perform() reads the status at the end, but isStreamResponse needs it now.
    if (r.status == 0) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        r.status = code;
    }
    if (isStreamResponse(t)) {
        // Network chunks do not respect line ends: a line that arrives in two halves waits here
        // until its newline comes, and is then delivered whole.
        t.lineBuffer.append(data, n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = t.lineBuffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            // A view into lineBuffer, so the buffer must not change until the consumer has
            // returned.
            std::string_view line(t.lineBuffer.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Other event fields, comments and blank separators are skipped; each data line is
            // passed on as a payload of its own.
            if (line.size() > 4 && line.substr(0, 5) == "data:") {
                std::string_view payload = line.substr(5);
                if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
                if (t.consumer != nullptr && *t.consumer && !(*t.consumer)(payload)) {
                    t.lineBuffer.clear();
                    r.consumerStopped = true;
                    return 0;
                }
            }
        }
        // Removes the handled lines in one step and keeps the unfinished rest for the next chunk.
        t.lineBuffer.erase(0, start);
        if (t.lineBuffer.size() > ProviderHttp::kMaxBodyBytes) {
            r.tooLarge = true;
            return 0;
        }
        return n;
    }
    // The size is tested before the append, so the last chunk kept may go past the limit.
    // Returning n lets the transfer end normally with its status.
    if ((r.status < 200 || r.status > 299) && r.body.size() > ProviderHttp::kMaxErrorBodyBytes) return n;
    r.body.append(data, n);
    return n;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mt19937& threadGenerator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

ProviderHttpResult ProviderHttp::perform(const ProviderHttpRequest& request, const StreamConsumer* consumer) {
    initialiseCurlOnce();
    ProviderHttpResult result;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        result.curlCode = 2;
        result.error = "Could not start an HTTP client.";
        return result;
    }
    const ProviderConfig& config = *request.config;
    curl_slist* headers = nullptr;
    // An append that runs out of memory returns null and leaves the list as it was; going through
    // next keeps the head, so the list can still be freed.
    for (const auto& line : request.headers)
        if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;

    Transfer t;
    t.request = &request;
    t.consumer = consumer;
    t.result = &result;
    t.easy = easy;
    // At least 1 ms, because libcurl takes 0 as no time limit for a transfer.
    const long timeoutMs = std::max(1, config.timeoutMs);

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so the body has to stay unchanged until the transfer
    // ends. The explicit size spares it from measuring the text itself.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary 3xx status, so the credential header is not sent on to
    // another URL.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A stream may legitimately run longer than one request's time limit;
    // it is bounded by the stall check below and the caller's deadline.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.stream ? 0L : timeoutMs);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 15000L));
    // An empty string has an effect too: it switches off a proxy that libcurl would take from the
    // environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, config.proxyUrl.c_str());
    if (!config.caBundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.caBundle.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

    bool stalled = false;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        result.curlCode = 2;
    } else {
        curl_multi_add_handle(multi, easy);
        t.lastActivity = SteadyClock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result.curlCode = 56;
                break;
            }
            if (running == 0) {
                // The transfer's own result comes from the message queue; curl_multi_perform
                // reports just errors of the multi handle.
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                        result.curlCode = static_cast<std::int32_t>(message->data.result);
                break;
            }
            // Tested here as well because onBody runs only when data arrives, and a silent server
            // would otherwise hold up a cancel.
            if (cancelRequested(t)) {
                result.cancelled = true;
                result.curlCode = 42;
                break;
            }
            // For a stream the limit applies to silence, not to total time: with 30000, one that
            // sends something every 10 s goes on, and one silent for more than 30 s ends as a
            // timeout.
            if (request.stream && SteadyClock::now() - t.lastActivity > std::chrono::milliseconds(timeoutMs)) {
                stalled = true;
                result.curlCode = 28;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 20, nullptr);
        }
        // The easy handle has to leave the multi handle before either is cleaned up.
        curl_multi_remove_handle(multi, easy);
        curl_multi_cleanup(multi);
    }
    long code = 0;
    // Needed even though onBody sets the status, since a response without a body does not get
    // there.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    result.status = code;
    result.eventStream = isStreamResponse(t);
    if (result.curlCode == 28) {
        curl_off_t connectUs = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectUs);
        // Code 28 covers connect timeouts too. A connect time above 0, or a stalled stream that
        // already has a status, shows that the server had been reached.
        result.timedOutAfterConnect = connectUs > 0 || (stalled && code != 0);
    }
    if (result.curlCode != 0) {
        if (result.error.empty()) result.error = curl_easy_strerror(static_cast<CURLcode>(result.curlCode));
        // Lookup, connect, TLS handshake, partial transfer, empty reply, send and receive errors.
        // Timeouts (28) and transfers stopped by a callback (23, 42) are left out, so they are not
        // retried.
        static constexpr int kTransient[] = {5, 6, 7, 18, 35, 52, 55, 56};
        result.transient = std::find(std::begin(kTransient), std::end(kTransient), result.curlCode) != std::end(kTransient);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return result;
}

// Waits the longer of a random backoff and the server's request, and returns false on cancel. With
// retryBaseMs 500, retryMaxMs 8000 and retry 2, the ceiling is 2000 and the draw lies between 1000
// and 2000 ms. A requested 3 s raises that to 3000, and 60 s is cut to 8000.
bool ProviderHttp::waitBeforeRetry(const ProviderConfig& config, int retry, std::int64_t retryAfterSeconds,
                                   const CancelCheck& cancel, const std::string& reason) {
    const std::int64_t retryAfterMs = retryAfterSeconds >= 0 ? std::min<std::int64_t>(retryAfterSeconds, 3600) * 1000 : 0;
    // Limiting the shift to 20 keeps the largest int base well within 64 bits.
    std::int64_t ceiling = static_cast<std::int64_t>(std::max(1, config.retryBaseMs)) << std::min(retry, 20);
    ceiling = std::min<std::int64_t>(ceiling, config.retryMaxMs);
    // The distribution needs its lower bound not above the upper one, and halving a negative
    // ceiling would break that: -10 / 2 is -5.
    std::uniform_int_distribution<std::int64_t> draw(ceiling / 2, std::max<std::int64_t>(ceiling / 2, ceiling));
    const std::int64_t jitter = draw(threadGenerator());
    const std::int64_t delay = std::max(jitter, std::min<std::int64_t>(retryAfterMs, config.retryMaxMs));
    spdlog::info("[AiProvider] '{}' attempt {} failed ({}); retrying in {} ms.", config.id, retry + 1, reason, delay);
    const auto until = SteadyClock::now() + std::chrono::milliseconds(delay);
    for (;;) {
        if (cancel && cancel()) return false;
        const auto now = SteadyClock::now();
        if (now >= until) break;
        // The cast rounds down, so without the extra millisecond the last fraction would turn into
        // sleeps of 0. Slices of 20 ms keep a cancel prompt.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(remaining, 20)));
    }
    return !(cancel && cancel());
}

ProviderAttempt ProviderAttempt::answered(ProviderReply reply, std::int64_t status) {
    ProviderAttempt a;
    a.verdict = Verdict::Reply;
    a.reply = std::move(reply);
    a.httpStatus = static_cast<std::int32_t>(status);
    return a;
}

ProviderAttempt ProviderAttempt::failed(std::string code, std::string message, std::int64_t status) {
    ProviderAttempt a;
    a.code = std::move(code);
    a.message = std::move(message);
    a.httpStatus = static_cast<std::int32_t>(status);
    return a;
}

ProviderAttempt ProviderAttempt::retryable(std::string code, std::string message, std::int64_t retryAfter,
                                           std::int64_t status) {
    ProviderAttempt a = failed(std::move(code), std::move(message), status);
    a.verdict = Verdict::Retry;
    a.retryAfter = retryAfter;
    return a;
}

ProviderReply runProviderAttempts(const ProviderConfig& config, std::string_view apiKey, const CancelCheck& cancel,
                                  std::chrono::steady_clock::time_point start,
                                  const std::function<ProviderAttempt()>& attempt) {
    std::int32_t attempts = 0;
    std::int32_t httpStatus = 0;
    // Each return goes through here, so successes, failures and cancels all carry the counters and
    // a redacted message. The counters are captured by reference and stay 0 when the cancel
    // precedes the first attempt.
    auto finish = [&](ProviderReply r) {
        r.attempts = attempts;
        r.httpStatus = httpStatus;
        r.latencyMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        r.errorMessage = redactErrorText(r.errorMessage, apiKey);
        return r;
    };
    auto failure = [&](std::string code, std::string message) {
        ProviderReply failed;
        failed.errorCode = std::move(code);
        failed.errorMessage = std::move(message);
        return finish(std::move(failed));
    };

    // maxRetries counts the extra tries: with 2, the attempt runs for n = 0, 1 and 2, and a third
    // retryable outcome is returned as the failure.
    for (int n = 0;; ++n) {
        if (cancel && cancel()) return failure("CANCELLED", kProviderCancelled);
        attempts = n + 1;
        ProviderAttempt outcome = attempt();
        httpStatus = outcome.httpStatus;
        if (outcome.verdict == ProviderAttempt::Verdict::Reply) return finish(std::move(outcome.reply));
        if (outcome.verdict == ProviderAttempt::Verdict::Fail || n >= config.maxRetries)
            return failure(std::move(outcome.code), std::move(outcome.message));
        if (!ProviderHttp::waitBeforeRetry(config, n, outcome.retryAfter, cancel, outcome.code))
            return failure("CANCELLED", kProviderCancelled);
    }
}

std::string redactErrorText(std::string_view text, std::string_view apiKey) {
    std::string copy(text);
    // A key under 4 characters, the empty one included, is not searched for, as it would match
    // ordinary text.
    if (apiKey.size() >= 4) copy = replaceAll(std::move(copy), apiKey);
    return redactSecrets(copy);
}

// The limit applies to the text that is kept; the ellipsis adds three bytes, so a cut at 300
// returns 303.
std::string truncateWithEllipsis(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    return std::string(text.substr(0, bytes)) + "\xE2\x80\xA6";
}

// Reckons about four bytes to a token: a 400-byte body gives 101 prompt tokens, 10 bytes of answer
// give 3, and an empty answer gives 0.
TokenUsage estimateUsage(const nlohmann::json& body, std::string_view text, const std::vector<ModelToolCall>& calls) {
    TokenUsage usage;
    // The replace handler substitutes invalid UTF-8, on which a default dump would throw.
    usage.promptTokens = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() / 4 + 1;
    std::size_t n = text.size();
    for (const auto& call : calls) n += call.name.size() + call.arguments.size();
    usage.completionTokens = n / 4 + (n > 0 ? 1 : 0);
    usage.estimated = true;
    return usage;
}

}  // namespace arvane::ai
