/*
 * Builds chat-completion requests, runs them through the shared HTTP and retry helpers, and turns
 * a streamed or whole-body answer into one ProviderReply. chat() prepares URL, body and headers
 * once, then gives runProviderAttempts a lambda that runs per attempt with a fresh
 * OpenAiStreamState. While a stream arrives, ProviderHttp::perform feeds each data payload to
 * onData, which gathers text, tool-call fragments and usage; a plain body is parsed afterwards by
 * readCompletion. The lambda then sorts the result into an answer, a final failure or a retryable
 * one.
 */
#include "ai/OpenAiProvider.h"

#include <chrono>

#include "ai/ProviderConfig.h"
#include "ai/ProviderHttp.h"

namespace arvane::ai {

using json = nlohmann::json;

namespace {

struct Failure {
    std::string code;
    std::string message;
};

// Looks for a message in three places, in order: error.message, error as a plain string, then a
// top-level message. The parse is told not to throw, so an empty or HTML body becomes a discarded
// value, fails the object test and yields an empty string.
std::string openAiErrorDetail(const std::string& body) {
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    if (const auto e = parsed.find("error"); e != parsed.end()) {
        if (e->is_object()) {
            const auto m = e->find("message");
            if (m != e->end() && m->is_string()) return truncateWithEllipsis(m->get<std::string>(), 300);
        }
        if (e->is_string()) return truncateWithEllipsis(e->get<std::string>(), 300);
    }
    if (const auto m = parsed.find("message"); m != parsed.end() && m->is_string())
        return truncateWithEllipsis(m->get<std::string>(), 300);
    return {};
}

std::string openAiWithDetail(std::string text, const std::string& detail) {
    if (!detail.empty()) text += " " + detail;
    return text;
}

// A missing count reads as 0 and a negative one is clamped to 0, but a present value of another
// type, null and fractions included, throws. Both callers run this inside a try: readCompletion
// then returns false and onData reports a malformed chunk.
std::uint64_t tokenCount(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
    throw std::runtime_error("usage count is not a number");
}

// Reads a whole chat completion into the reply; false when it is not one.
bool readCompletion(const std::string& body, ProviderReply& reply, bool& usageSeen) {
    // Whatever throws in here, from the parse to a tool call id that is not a string, ends in
    // false. The reply may be partly filled by then, so the caller has to drop it.
    try {
        const json doc = json::parse(body);
        if (!doc.is_object()) return false;
        const auto choices = doc.find("choices");
        if (choices == doc.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
            return false;
        const json& choice = (*choices)[0];
        if (const auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
            reply.finishReason = f->get<std::string>();
        // A choice without a message gets an empty object, which gives an empty reply that still
        // counts as a completion.
        const json message = choice.value("message", json::object());
        if (message.is_object()) {
            if (const auto c = message.find("content"); c != message.end()) {
                if (c->is_string()) {
                    reply.text = c->get<std::string>();
                } else if (c->is_array()) {
                    // Content may also come as an array of parts; their texts are joined in order,
                    // and parts without a string text are skipped.
                    for (const auto& part : *c)
                        if (part.is_object())
                            if (const auto t = part.find("text"); t != part.end() && t->is_string())
                                reply.text += t->get<std::string>();
                }
            }
            if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
                for (const auto& element : *calls) {
                    if (!element.is_object()) continue;
                    const auto fn = element.find("function");
                    if (fn == element.end() || !fn->is_object()) continue;
                    ModelToolCall call;
                    if (const auto id = element.find("id"); id != element.end()) call.id = id->get<std::string>();
                    if (const auto name = fn->find("name"); name != fn->end()) call.name = name->get<std::string>();
                    // Arguments sent as a JSON object instead of a string are serialised, so
                    // call.arguments holds text either way.
                    if (const auto args = fn->find("arguments"); args != fn->end())
                        call.arguments = args->is_string() ? args->get<std::string>() : args->dump();
                    reply.toolCalls.push_back(std::move(call));
                }
            }
        }
        // Without a usage object usageSeen stays false, and chat() estimates the counts instead.
        if (const auto usage = doc.find("usage"); usage != doc.end() && usage->is_object()) {
            reply.usage.promptTokens = tokenCount(*usage, "prompt_tokens");
            reply.usage.completionTokens = tokenCount(*usage, "completion_tokens");
            usageSeen = true;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string percentEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // The cast comes first because a negative char would be undefined input for isalnum and
        // would give a wrong index after the shift.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            // The high half of the byte comes first: a space is 0x20, so hex[2] and hex[0] turn it
            // into %20.
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

// Takes one payload, already stripped of its field name by the HTTP layer, and returns false to
// abort the transfer. A provider error or malformed chunk leaves its reason in errorText, and a
// consumer that declines sets stopped; chat() reads these to tell the cases apart.
bool OpenAiStreamState::onData(std::string_view line) {
    // The end marker is not JSON, so it has to be matched before the parse.
    if (line == "[DONE]") {
        done = true;
        return true;
    }
    try {
        const json chunk = json::parse(line);
        if (!chunk.is_object()) throw std::runtime_error("not an object");
        if (const auto e = chunk.find("error"); e != chunk.end()) {
            // This sentence stands when the error object carries no string message.
            errorText = "The provider reported an error mid-stream.";
            if (e->is_object())
                if (const auto m = e->find("message"); m != e->end() && m->is_string()) errorText = m->get<std::string>();
            return false;
        }
        // Usage is read before the choices test because the closing usage chunk has an empty
        // choices array, and that test would return first. Counts replace earlier ones; they are
        // not added up.
        if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
            promptTokens = tokenCount(*usage, "prompt_tokens");
            completionTokens = tokenCount(*usage, "completion_tokens");
            usageSeen = true;
        }
        const auto choices = chunk.find("choices");
        if (choices == chunk.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return true;
        const json& choice = (*choices)[0];
        if (const auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
            finishReason = f->get<std::string>();
        const auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) return true;
        // Empty pieces are skipped so that they neither reach the consumer nor set delivered.
        if (const auto c = delta->find("content"); c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
            const std::string& piece = c->get_ref<const std::string&>();
            text += piece;
            if (consumer) {
                // Set before the call, since a piece handed over cannot be taken back: once this
                // is true chat() does not retry a dropped connection, or the consumer would get
                // the start of the reply twice.
                delivered = true;
                if (!consumer(piece)) {
                    stopped = true;
                    return false;
                }
            }
        }
        if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
            for (const auto& element : *calls) {
                if (!element.is_object()) continue;
                // A fragment without an integer index is counted towards call 0.
                std::int64_t index = 0;
                if (const auto i = element.find("index"); i != element.end() && i->is_number_integer())
                    index = i->get<std::int64_t>();
                // The index comes from the provider and becomes a map key. Ignoring values outside
                // 0 to 64 caps the map at 65 entries and keeps the cast to int exact.
                if (index < 0 || index > 64) continue;
                auto& entry = partialCalls[static_cast<int>(index)];
                // An id replaces the earlier one, while names and arguments are appended in order
                // of arrival: the argument fragments {"a" and :1} join to {"a":1}.
                if (const auto id = element.find("id"); id != element.end() && id->is_string()) entry.id = id->get<std::string>();
                if (const auto fn = element.find("function"); fn != element.end() && fn->is_object()) {
                    if (const auto n = fn->find("name"); n != fn->end() && n->is_string()) entry.name += n->get<std::string>();
                    if (const auto a = fn->find("arguments"); a != fn->end() && a->is_string())
                        entry.arguments += a->get<std::string>();
                }
            }
        }
        return true;
    } catch (const std::exception&) {
        errorText = "The provider sent a malformed stream chunk.";
        return false;
    }
}

// Trailing slashes are cut so that the join has exactly one: a base ending in /v1// gives
// /v1/chat/completions. The Azure style names the deployment in the path, which is why the model
// is percent-encoded here and left out by buildBody.
std::string OpenAiProvider::buildUrl(const ProviderConfig& config) {
    std::string base = config.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (config.apiStyle == "azure")
        return base + "/openai/deployments/" + percentEncode(config.model) +
               "/chat/completions?api-version=" + percentEncode(config.azureApiVersion);
    return base + "/chat/completions";
}

json OpenAiProvider::buildBody(const ProviderConfig& config, const ChatRequest& request, bool stream) {
    json body = json::object();
    json messages = json::array();
    for (const auto& m : request.messages) {
        json message{{"role", m.role}};
        const bool assistantWithCalls = m.role == "assistant" && !m.toolCalls.empty();
        // An assistant turn that only calls tools carries null content; other messages keep their
        // text even when it is empty.
        message["content"] = assistantWithCalls && m.content.empty() ? json(nullptr) : json(m.content);
        if (assistantWithCalls) {
            json calls = json::array();
            for (const auto& c : m.toolCalls)
                calls.push_back(json{{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
            message["tool_calls"] = std::move(calls);
        }
        // This id ties a tool result to the call it answers, so it has to match one listed in an
        // earlier assistant message.
        if (m.role == "tool") message["tool_call_id"] = m.toolCallId;
        messages.push_back(std::move(message));
    }
    body["messages"] = std::move(messages);
    if (config.apiStyle != "azure") body["model"] = config.model;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& t : request.tools)
            tools.push_back(json{{"type", "function"},
                                 {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
        body["tools"] = std::move(tools);
    }
    // The request's limit wins over the configured one: 500 against 2000 sends 500. When neither
    // is above 0 the field is omitted and the provider's own default applies.
    if (request.maxTokens > 0) body["max_tokens"] = request.maxTokens;
    else if (config.maxOutputTokens > 0) body["max_tokens"] = config.maxOutputTokens;
    // The test is for presence, not value, so a temperature of 0 is still sent.
    if (request.temperature) body["temperature"] = *request.temperature;
    if (stream) {
        body["stream"] = true;
        // Asks for the closing usage chunk that onData picks up.
        body["stream_options"] = json{{"include_usage", true}};
    }
    return body;
}

ProviderReply OpenAiProvider::chat(const ProviderConfig& config, const std::string& key, const ChatRequest& request,
                                   const CancelCheck& cancel, const DeltaSink& onDelta) const {
    // Taken before the body is built, so the reported latency covers the attempts and the waits
    // between them.
    const auto start = std::chrono::steady_clock::now();
    // A callable sink is what selects streaming; it decides the body, the Accept header and which
    // time limit perform() applies.
    const bool stream = static_cast<bool>(onDelta);
    const json body = buildBody(config, request, stream);
    ProviderHttpRequest http;
    http.config = &config;
    http.url = buildUrl(config);
    http.body = body.dump();
    http.headers = {"Content-Type: application/json",
                    stream ? "Accept: text/event-stream" : "Accept: application/json"};
    // An empty key sends no credential header at all. Azure takes the key bare in its own header,
    // the other style as a bearer token.
    if (!key.empty()) http.headers.push_back(config.apiStyle == "azure" ? "api-key: " + key : "Authorization: Bearer " + key);
    http.stream = stream;
    // http holds plain pointers to config and cancel; they stay valid because the attempts finish
    // before this function returns.
    http.cancelled = &cancel;

    return runProviderAttempts(config, key, cancel, start, [&]() -> ProviderAttempt {
        // New for each attempt, so that text or half a tool call from a failed one cannot end up
        // in the next reply.
        OpenAiStreamState state;
        state.consumer = onDelta;
        const StreamConsumer consumer = [&state](std::string_view line) { return state.onData(line); };
        const ProviderHttpResult result = ProviderHttp::perform(http, &consumer);
        auto failure = [&](std::string code, std::string message) {
            return ProviderAttempt::failed(std::move(code), std::move(message), result.status);
        };

        std::string code, message;
        bool retry = false;
        std::int64_t retryAfter = -1;
        // The order of these tests matters. A cancel, an oversized body and an error inside the
        // stream can each make the write callback refuse data, which libcurl reports as a failed
        // transfer. Tested after curlCode, they would read as an unreachable provider.
        if (result.cancelled || state.stopped) {
            return failure("CANCELLED", kProviderCancelled);
        } else if (result.tooLarge) {
            return failure("PROVIDER_RESPONSE_TOO_LARGE", "The provider's response exceeded 4096 KB and was discarded.");
        } else if (!state.errorText.empty()) {
            return failure("PROVIDER_REJECTED", state.errorText);
        } else if (result.timedOutAfterConnect) {
            // A timeout before any connection lands in the next branch instead. Code 28 is not
            // among the transient ones, so neither kind is retried.
            return failure("PROVIDER_TIMEOUT",
                           "The provider did not answer within " + std::to_string(config.timeoutMs / 1000) + " s.");
        } else if (result.curlCode != 0) {
            code = "PROVIDER_UNREACHABLE";
            message = "Could not reach the provider: " + result.error;
            retry = result.transient && !state.delivered;
        } else if (result.status >= 200 && result.status <= 299) {
            ProviderReply ok;
            bool usageSeen = false;
            // This reflects the response, not the request: a server may answer a stream request
            // with one plain JSON body, which the else branch handles.
            if (result.eventStream) {
                ok.text = state.text;
                // The map is ordered by index, so the calls follow the provider's numbering
                // whatever order their fragments came in.
                for (const auto& [index, call] : state.partialCalls) {
                    (void)index;
                    ok.toolCalls.push_back({call.id, call.name, call.arguments});
                }
                ok.finishReason = state.finishReason;
                // With the end marker even an empty reply is accepted. Without it, this test
                // catches a stream that held nothing.
                if (!state.done && ok.text.empty() && ok.finishReason.empty() && ok.toolCalls.empty())
                    return failure("PROVIDER_BAD_RESPONSE", "The provider's stream ended without any content.");
                // Neither a finish reason nor the end marker: the connection
                // closed mid-answer, and what arrived is only part of it.
                if (!state.done && ok.finishReason.empty())
                    return failure("PROVIDER_BAD_RESPONSE", "The provider's stream ended before the reply was complete.");
                if (state.usageSeen) {
                    ok.usage.promptTokens = state.promptTokens;
                    ok.usage.completionTokens = state.completionTokens;
                    usageSeen = true;
                }
            } else {
                if (!readCompletion(result.body, ok, usageSeen))
                    return failure("PROVIDER_BAD_RESPONSE", "The provider's reply was not a valid chat completion.");
                // The sink gets the whole text as one piece, and declining it counts as a cancel,
                // just as in a stream.
                if (stream && !ok.text.empty() && !onDelta(ok.text)) return failure("CANCELLED", kProviderCancelled);
            }
            // Runs after both branches, since the estimate needs the final text and tool calls.
            if (!usageSeen) ok.usage = estimateUsage(body, ok.text, ok.toolCalls);
            ok.ok = true;
            return ProviderAttempt::answered(std::move(ok), result.status);
        } else {
            const std::string status = std::to_string(result.status);
            const std::string detail = openAiErrorDetail(result.body);
            // Outside 2xx, 429 and statuses from 500 up are retried with the server's requested
            // wait passed along. The others are final, redirects included, as perform() does not
            // follow them.
            if (result.status == 429) {
                code = "PROVIDER_RATE_LIMITED";
                message = openAiWithDetail("The provider is rate limiting this gateway (HTTP 429).", detail);
                retry = true;
                retryAfter = result.retryAfter;
            } else if (result.status == 401 || result.status == 403) {
                return failure("PROVIDER_REJECTED", "The provider rejected the credentials (HTTP " + status + "). Check the API key.");
            } else if (result.status < 500) {
                return failure("PROVIDER_REJECTED",
                               openAiWithDetail("The provider rejected the request (HTTP " + status + ").", detail));
            } else {
                code = "PROVIDER_ERROR";
                message = openAiWithDetail("The provider reported an error (HTTP " + status + ").", detail);
                retry = true;
                retryAfter = result.retryAfter;
            }
        }
        // Three branches reach this point: unreachable, rate limited and server error. Just the
        // first can still have retry false.
        if (!retry) return failure(std::move(code), std::move(message));
        return ProviderAttempt::retryable(std::move(code), std::move(message), retryAfter, result.status);
    });
}

}  // namespace arvane::ai
