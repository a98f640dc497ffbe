/*
 * Builds a Messages API request from a ChatRequest, sends it with retries and turns the answer
 * into a ProviderReply. chat() prepares body, URL and headers once, then each attempt runs with
 * its own AnthropicStreamState. Stream lines reach onData, which hands text to the caller as it
 * arrives and gathers blocks by index; after the transfer assemble() turns them into a content
 * array of the same shape as a non-streamed reply, so one loop reads both. The flags left in the
 * state (stopped, delivered, errorText, errorType) decide the error code and whether another
 * attempt may follow.
 */
#include "ai/AnthropicProvider.h"

#include <chrono>

#include "ai/ProviderConfig.h"
#include "ai/ProviderHttp.h"

namespace arvane::ai {

using json = nlohmann::json;

namespace {

constexpr const char* kMalformed = "The provider sent a malformed stream chunk.";

// Lets callers read provider JSON of unknown shape without a throw: a value that is not an object,
// a missing member and a member of another type all give the fallback.
std::string stringOr(const json& object, const char* name, std::string fallback = {}) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Arguments are kept as text but the API wants an object. Parsing runs with exceptions off, so
// empty text, broken JSON and a non-object such as "[1]" all become {}.
json inputObject(const std::string& arguments) {
    const json parsed = json::parse(arguments, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

json toolUseBlock(const ModelToolCall& call) {
    return json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", inputObject(call.arguments)}};
}

bool isThinking(const json& block) {
    const std::string type = stringOr(block, "type");
    return type == "thinking" || type == "redacted_thinking";
}

// Tries {"error":{"message":"x"}}, then {"error":"x"}, then {"message":"x"}. An error object
// without a string message falls through to the top-level one. A body that fits none gives an
// empty string, which withDetail leaves out.
std::string errorDetail(const std::string& body) {
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    if (const auto e = parsed.find("error"); e != parsed.end()) {
        if (e->is_object()) {
            if (const auto m = e->find("message"); m != e->end() && m->is_string())
                return truncateWithEllipsis(m->get<std::string>(), 300);
        } else if (e->is_string()) {
            return truncateWithEllipsis(e->get<std::string>(), 300);
        }
    }
    if (const auto m = parsed.find("message"); m != parsed.end() && m->is_string())
        return truncateWithEllipsis(m->get<std::string>(), 300);
    return {};
}

std::string withDetail(std::string text, const std::string& detail) {
    if (!detail.empty()) text += " " + detail;
    return text;
}

}  // namespace

// Accepts a base with or without the version part: "host/v1/" and "host" both give
// "host/v1/messages".
std::string AnthropicProvider::messagesUrl(const ProviderConfig& config) {
    std::string base = config.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The size test comes first because size() - 3 is unsigned and would wrap around for a shorter
    // base.
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) return base + "/messages";
    return base + "/v1/messages";
}

std::vector<std::string> AnthropicProvider::headerLines(const std::string& key, bool stream) {
    std::vector<std::string> lines{"Content-Type: application/json",
                                   stream ? "Accept: text/event-stream" : "Accept: application/json",
                                   "anthropic-version: 2023-06-01"};
    // An empty key sends no key header at all rather than a blank one.
    if (!key.empty()) lines.push_back("x-api-key: " + key);
    return lines;
}

// Joins neighbouring turns of one role into one message, so two tool results in a row become a
// single user message with two blocks, as the API expects for parallel tool calls. Empty blocks
// add nothing, which keeps messages with empty content out of the request. Merging relies on
// content being an array, so blocks must be one.
void AnthropicProvider::appendMessage(json& messages, const std::string& role, json blocks) {
    if (blocks.empty()) return;
    if (!messages.empty() && messages.back().value("role", "") == role) {
        for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
        return;
    }
    messages.push_back(json{{"role", role}, {"content", std::move(blocks)}});
}

// Without stored blocks the turn is simply text, then tool calls. With them, message.data supplies
// the order and the thinking blocks, while text and tool input come from the message's own content
// and toolCalls, not from the stored copies.
json AnthropicProvider::assistantBlocks(const ChatMessage& message) {
    json blocks = json::array();
    const json textBlock = json{{"type", "text"}, {"text", message.content}};
    if (!message.data.is_array()) {
        if (!message.content.empty()) blocks.push_back(textBlock);
        for (const auto& call : message.toolCalls) blocks.push_back(toolUseBlock(call));
        return blocks;
    }
    bool metText = false;
    for (const auto& block : message.data) {
        if (!block.is_object()) continue;
        const std::string type = stringOr(block, "type");
        if (type == "thinking" || type == "redacted_thinking") {
            // Copied unchanged, because the API checks the signature that came with the thinking.
            blocks.push_back(block);
        } else if (type == "text") {
            // message.content is one string for the whole turn, so it takes the place of the first
            // text block; putting it at later ones too would repeat it.
            if (!metText && !message.content.empty()) blocks.push_back(textBlock);
            metText = true;
        } else if (type == "tool_use") {
            const std::string id = stringOr(block, "id");
            // A stored tool_use whose id matches no entry in toolCalls is left out.
            for (const auto& call : message.toolCalls) {
                if (call.id == id) {
                    blocks.push_back(toolUseBlock(call));
                    break;
                }
            }
        }
    }
    // The stored blocks had no text, so the text goes behind the leading thinking blocks and ahead
    // of the tool calls: [thinking, tool_use] with content "Hi" becomes [thinking, text,
    // tool_use].
    if (!metText && !message.content.empty()) {
        auto at = blocks.begin();
        while (at != blocks.end() && isThinking(*at)) ++at;
        blocks.insert(at, textBlock);
    }
    return blocks;
}

json AnthropicProvider::buildBody(const ProviderConfig& config, const ChatRequest& request, bool stream) {
    std::string system;
    json messages = json::array();
    // Turns true at the first non-empty user message or tool result; until then assistant turns
    // take the quoted form below.
    bool seenUser = false;
    for (const auto& m : request.messages) {
        if (m.role == "system") {
            if (m.content.empty()) continue;
            // The API takes system text as a separate field, not as a role, so system messages
            // from anywhere in the conversation are joined in order with a blank line between
            // them.
            if (!system.empty()) system += "\n\n";
            system += m.content;
        } else if (m.role == "assistant") {
            if (!seenUser) {
                // The Messages API must open with a user turn: an assistant
                // greeting that comes first travels as quoted text in it.
                if (!m.content.empty())
                    appendMessage(messages, "user",
                                  json::array({json{{"type", "text"}, {"text", "(The assistant said earlier:) " + m.content}}}));
                continue;
            }
            appendMessage(messages, "assistant", assistantBlocks(m));
        } else if (m.role == "tool") {
            // Tool results travel in user turns, so one of them also counts as the opening user
            // turn.
            seenUser = true;
            appendMessage(messages, "user",
                          json::array({json{{"type", "tool_result"},
                                            {"tool_use_id", m.toolCallId},
                                            {"content", m.content.empty() ? std::string("(empty)") : m.content}}}));
        } else {
            // Reached by every role other than system, assistant and tool; all are sent as user
            // text.
            if (m.content.empty()) continue;
            seenUser = true;
            appendMessage(messages, "user", json::array({json{{"type", "text"}, {"text", m.content}}}));
        }
    }
    json body{{"model", config.model}, {"messages", std::move(messages)}};
    // The API requires max_tokens, so a value is set in each case: the request's if positive, else
    // the configured one, else 1024. A request of 0 with 4096 configured sends 4096.
    body["max_tokens"] = request.maxTokens > 0 ? request.maxTokens : config.maxOutputTokens > 0 ? config.maxOutputTokens : 1024;
    // Sent as a block array rather than a plain string because a cache mark can only sit on a
    // block.
    if (!system.empty())
        body["system"] = json::array({json{{"type", "text"}, {"text", system}, {"cache_control", {{"type", "ephemeral"}}}}});
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& t : request.tools)
            tools.push_back(json{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
        // A cache mark covers the prefix up to its block, so one on the last tool takes in the
        // whole tool list.
        tools.back()["cache_control"] = json{{"type", "ephemeral"}};
        body["tools"] = std::move(tools);
    }
    if (request.temperature) body["temperature"] = *request.temperature;
    if (stream) body["stream"] = true;
    return body;
}

// Returns false only when the consumer refuses the piece, and records that in stopped. delivered
// is set before the call, so a refused piece counts as seen when chat() decides about a retry.
bool AnthropicStreamState::deliver(std::string_view piece) {
    if (piece.empty() || !consumer) return true;
    delivered = true;
    if (!consumer(piece)) {
        stopped = true;
        return false;
    }
    return true;
}

// Counts overwrite earlier ones instead of adding up, since the stream reports running totals:
// output_tokens 1 in message_start and 42 in message_delta leaves 42. A count that is missing,
// negative or not an integer keeps the value already held.
void AnthropicStreamState::readUsage(const json& usage) {
    auto read = [&](const char* name, std::uint64_t& into) {
        const auto it = usage.find(name);
        if (it == usage.end() || !it->is_number_integer()) return;
        if (it->is_number_unsigned()) into = it->get<std::uint64_t>();
        else if (it->get<std::int64_t>() >= 0) into = static_cast<std::uint64_t>(it->get<std::int64_t>());
    };
    read("input_tokens", inputTokens);
    read("cache_read_input_tokens", cacheReadTokens);
    read("cache_creation_input_tokens", cacheCreationTokens);
    read("output_tokens", outputTokens);
    usageSeen = true;
}

// Takes one event as JSON text. False asks for the stream to end: the event was malformed,
// reported an error or passed a limit, or the consumer refused text. Event types it does not
// handle return true, so new kinds do not break a stream.
bool AnthropicStreamState::onData(std::string_view line) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) {
        errorText = kMalformed;
        return false;
    }
    const std::string type = event["type"].get<std::string>();
    if (type == "ping") return true;
    if (type == "message_stop") {
        // One of two signs of a complete reply; chat() also accepts a stop reason without this
        // event.
        done = true;
        return true;
    }
    if (type == "error") {
        // If error is missing or not an object, the type stays empty and the default message is
        // used. chat() picks the error code by errorType.
        const json e = event.value("error", json::object());
        errorType = stringOr(e, "type");
        errorText = stringOr(e, "message", "The provider reported an error mid-stream.");
        return false;
    }
    if (type == "message_start") {
        if (const auto m = event.find("message"); m != event.end() && m->is_object())
            if (const auto u = m->find("usage"); u != m->end() && u->is_object()) readUsage(*u);
        return true;
    }
    if (type == "message_delta") {
        if (const auto d = event.find("delta"); d != event.end() && d->is_object())
            if (const auto s = d->find("stop_reason"); s != d->end() && s->is_string()) stopReason = s->get<std::string>();
        if (const auto u = event.find("usage"); u != event.end() && u->is_object()) readUsage(*u);
        return true;
    }
    // From here on only block events matter, and they need an integer index to say which block
    // they belong to.
    const auto indexIt = event.find("index");
    if (indexIt == event.end() || !indexIt->is_number_integer()) return true;
    if (type != "content_block_start" && type != "content_block_delta") return true;
    const std::int64_t index = indexIt->get<std::int64_t>();
    // Tested on the 64-bit value before the cast to int, so an index such as 4294967296 is refused
    // instead of being narrowed to block 0.
    if (index > 63) {
        errorText = kMalformed;
        return false;
    }
    if (index < 0) return true;
    const int i = static_cast<int>(index);
    if (type == "content_block_start") {
        const auto blockIt = event.find("content_block");
        if (blockIt == event.end() || !blockIt->is_object()) return true;
        const json& block = *blockIt;
        StreamBlock& b = blocks[i];
        b.type = stringOr(block, "type");
        if (b.type == "tool_use") {
            b.id = stringOr(block, "id");
            b.name = stringOr(block, "name");
            // The start event usually carries an empty {} as a placeholder. Storing it would put
            // "{}" ahead of the fragments that follow, and the joined text would no longer parse.
            if (const auto in = block.find("input"); in != block.end() && in->is_object() && !in->empty()) b.partialJson = in->dump();
        } else if (b.type == "text") {
            if (const auto t = block.find("text"); t != block.end() && t->is_string()) {
                b.text = t->get<std::string>();
                // Text may already come with the start event, so it goes to the consumer like any
                // later piece.
                return deliver(b.text);
            }
        } else if (b.type == "thinking") {
            b.text = stringOr(block, "thinking");
            b.signature = stringOr(block, "signature");
        } else if (b.type == "redacted_thinking") {
            // Kept whole because its content is opaque and has to be sent back as it came.
            b.raw = block;
        }
        return true;
    }
    const auto deltaIt = event.find("delta");
    // Uses find, not operator[], so a delta for a block that was never started is ignored and
    // creates no entry without a type.
    const auto blockIt = blocks.find(i);
    if (deltaIt == event.end() || !deltaIt->is_object() || blockIt == blocks.end()) return true;
    const json& delta = *deltaIt;
    StreamBlock& b = blockIt->second;
    const std::string deltaType = stringOr(delta, "type");
    if (deltaType == "text_delta") {
        if (const auto t = delta.find("text"); t != delta.end() && t->is_string()) {
            const std::string& piece = t->get_ref<const std::string&>();
            // Stored as well as delivered: the stored text becomes the final reply, the piece is
            // only for live display. The reference points into event, which lives until this call
            // returns.
            b.text += piece;
            return deliver(piece);
        }
    } else if (deltaType == "input_json_delta") {
        // A fragment is rarely valid JSON by itself, so fragments are only joined here and parsed
        // in assemble().
        if (const auto p = delta.find("partial_json"); p != delta.end() && p->is_string()) {
            b.partialJson += p->get_ref<const std::string&>();
            // Bounds the memory one tool call can take: 4194304 bytes is 4 MiB of joined argument
            // text.
            if (b.partialJson.size() > 4194304) {
                errorText = kMalformed;
                return false;
            }
        }
    } else if (deltaType == "thinking_delta") {
        // Thinking is collected for replay but not passed to the consumer, which receives reply
        // text only.
        if (const auto t = delta.find("thinking"); t != delta.end() && t->is_string()) b.text += t->get<std::string>();
    } else if (deltaType == "signature_delta") {
        if (const auto s = delta.find("signature"); s != delta.end() && s->is_string()) b.signature += s->get<std::string>();
    }
    return true;
}

// The map iterates by index, so blocks come out in the provider's order. A tool call without any
// input text gets {}, while text that is not a JSON object voids the whole result, so no call goes
// out with half-received arguments.
std::optional<json> AnthropicStreamState::assemble() const {
    json content = json::array();
    for (const auto& [index, b] : blocks) {
        (void)index;
        if (b.type == "text") {
            content.push_back(json{{"type", "text"}, {"text", b.text}});
        } else if (b.type == "tool_use") {
            json input = json::object();
            if (!b.partialJson.empty()) {
                input = json::parse(b.partialJson, nullptr, false);
                if (!input.is_object()) return std::nullopt;
            }
            content.push_back(json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", std::move(input)}});
        } else if (b.type == "thinking") {
            content.push_back(json{{"type", "thinking"}, {"thinking", b.text}, {"signature", b.signature}});
        } else if (b.type == "redacted_thinking" && b.raw.is_object()) {
            content.push_back(b.raw);
        }
    }
    return content;
}

// An empty onDelta selects a plain JSON reply, a set one an event stream. Failures are returned as
// error codes in the reply.
ProviderReply AnthropicProvider::chat(const ProviderConfig& config, const std::string& key, const ChatRequest& request,
                                      const CancelCheck& cancel, const DeltaSink& onDelta) const {
    const auto start = std::chrono::steady_clock::now();
    const bool stream = static_cast<bool>(onDelta);
    // Kept as JSON next to its dumped text because estimateUsage needs it when the provider
    // reports no usage.
    const json body = buildBody(config, request, stream);
    ProviderHttpRequest http;
    http.config = &config;
    http.url = messagesUrl(config);
    http.body = body.dump();
    http.headers = headerLines(key, stream);
    http.stream = stream;
    // config and cancel are held by pointer, so both must stay alive until the last attempt ends.
    http.cancelled = &cancel;

    return runProviderAttempts(config, key, cancel, start, [&]() -> ProviderAttempt {
        // A new state for each attempt, so a retry starts without the blocks, error text or flags
        // of the one before.
        AnthropicStreamState state;
        state.consumer = onDelta;
        const StreamConsumer consumer = [&state](std::string_view line) { return state.onData(line); };
        const ProviderHttpResult result = ProviderHttp::perform(http, &consumer);
        // Ends the call: what this returns is a final failure, while retryable() at the bottom
        // allows another attempt.
        auto failure = [&](std::string code, std::string message) {
            return ProviderAttempt::failed(std::move(code), std::move(message), result.status);
        };

        std::string code, message;
        bool retry = false;
        std::int64_t retryAfter = -1;
        // Tested first, so a call the user ended is reported as cancelled whatever else the
        // cut-off transfer shows.
        if (result.cancelled || state.stopped) return failure("CANCELLED", kProviderCancelled);
        if (result.tooLarge)
            return failure("PROVIDER_RESPONSE_TOO_LARGE", "The provider's response exceeded 4096 KB and was discarded.");
        // Errors inside a stream arrive after a successful status, so they are handled before the
        // status is looked at. A malformed chunk has no errorType and ends as PROVIDER_REJECTED
        // without a retry.
        if (!state.errorText.empty()) {
            if (state.errorType == "overloaded_error" || state.errorType == "api_error") code = "PROVIDER_ERROR";
            else if (state.errorType == "rate_limit_error") code = "PROVIDER_RATE_LIMITED";
            else return failure("PROVIDER_REJECTED", state.errorText);
            message = state.errorText;
            // Once the caller has seen text, a second attempt would send the beginning again, so a
            // retry needs an untouched consumer.
            retry = !state.delivered;
        } else if (result.timedOutAfterConnect) {
            return failure("PROVIDER_TIMEOUT",
                           "The provider did not answer within " + std::to_string(config.timeoutMs / 1000) + " s.");
        } else if (result.curlCode != 0) {
            code = "PROVIDER_UNREACHABLE";
            message = "Could not reach the provider: " + result.error;
            retry = result.transient && !state.delivered;
        } else if (result.status >= 200 && result.status <= 299) {
            json content;
            std::string stopReason;
            TokenUsage usage;
            bool usageSeen = false;
            // Decided by what the provider actually sent: it may answer a streaming request with a
            // single JSON document.
            if (result.eventStream) {
                // Without this test a connection cut halfway would pass its partial text off as a
                // full reply.
                if (!state.done && state.stopReason.empty())
                    return failure("PROVIDER_BAD_RESPONSE", "The provider's stream ended before the reply was complete.");
                auto assembled = state.assemble();
                if (!assembled)
                    return failure("PROVIDER_BAD_RESPONSE", "The provider sent a tool call whose arguments were not valid JSON.");
                content = std::move(*assembled);
                stopReason = state.stopReason;
                usageSeen = state.usageSeen;
            } else {
                const json doc = json::parse(result.body, nullptr, false);
                if (!doc.is_object() || stringOr(doc, "type") != "message" || !doc.contains("content") ||
                    !doc["content"].is_array())
                    return failure("PROVIDER_BAD_RESPONSE", "The provider's reply was not a valid message.");
                content = doc["content"];
                stopReason = stringOr(doc, "stop_reason");
                if (const auto u = doc.find("usage"); u != doc.end() && u->is_object()) {
                    state.readUsage(*u);
                    usageSeen = true;
                }
            }
            if (usageSeen) {
                // The API reports cached input apart from input_tokens, so the prompt size is the
                // sum: 10 fresh, 200 read and 30 written give 240.
                usage.promptTokens = state.inputTokens + state.cacheReadTokens + state.cacheCreationTokens;
                usage.completionTokens = state.outputTokens;
            }
            // A refusal comes with a success status. It is returned through answered(), not
            // failure(), so the finish reason and the tokens used travel with the error code.
            if (stopReason == "refusal") {
                ProviderReply refused;
                refused.errorCode = "PROVIDER_REJECTED";
                refused.errorMessage = "The model declined this request.";
                refused.finishReason = "refusal";
                refused.usage = usage;
                return ProviderAttempt::answered(std::move(refused), result.status);
            }
            ProviderReply ok;
            bool thinking = false;
            for (const auto& block : content) {
                if (!block.is_object()) continue;
                const std::string type = stringOr(block, "type");
                if (type == "text") {
                    if (const auto t = block.find("text"); t != block.end() && t->is_string()) ok.text += t->get<std::string>();
                } else if (type == "tool_use") {
                    const auto input = block.find("input");
                    // Input goes back to text, the form inputObject() parses when the call is
                    // replayed; anything but an object becomes "{}".
                    ok.toolCalls.push_back({stringOr(block, "id"), stringOr(block, "name"),
                                            input != block.end() && input->is_object() ? input->dump() : "{}"});
                } else if (type == "thinking" || type == "redacted_thinking") {
                    thinking = true;
                }
            }
            // The caller asked for a stream but got one document, so nothing has been delivered
            // yet; the whole text goes out as one piece.
            if (stream && !result.eventStream && !ok.text.empty() && !onDelta(ok.text))
                return failure("CANCELLED", kProviderCancelled);
            ok.ok = true;
            ok.finishReason = stopReason;
            // The raw blocks are kept only if thinking is present, as text and tool calls alone
            // can be rebuilt from their own fields.
            if (thinking) ok.contentBlocks = content;
            ok.usage = usageSeen ? usage : estimateUsage(body, ok.text, ok.toolCalls);
            return ProviderAttempt::answered(std::move(ok), result.status);
        } else {
            const std::string status = std::to_string(result.status);
            const std::string detail = errorDetail(result.body);
            if (result.status == 429) {
                code = "PROVIDER_RATE_LIMITED";
                message = withDetail("The provider is rate limiting this gateway (HTTP 429).", detail);
                retry = true;
                // Hands on the wait the provider asked for; failures that set none keep -1.
                retryAfter = result.retryAfter;
            } else if (result.status == 401) {
                return failure("PROVIDER_REJECTED", "The provider rejected the API key (HTTP 401). Check the key.");
            } else if (result.status == 403) {
                return failure("PROVIDER_REJECTED",
                               withDetail("The API key is not permitted to make this request (HTTP 403).", detail));
            } else if (result.status < 500) {
                // Takes the remaining statuses below 500, such as 400 or 404. No retry, since the
                // same body would be sent again.
                return failure("PROVIDER_REJECTED", withDetail("The provider rejected the request (HTTP " + status + ").", detail));
            } else {
                code = "PROVIDER_ERROR";
                message = withDetail("The provider reported an error (HTTP " + status + ").", detail);
                retry = true;
                retryAfter = result.retryAfter;
            }
        }
        // Also reached by stream and connection errors that would qualify for a retry had text not
        // already been delivered.
        if (!retry) return failure(std::move(code), std::move(message));
        return ProviderAttempt::retryable(std::move(code), std::move(message), retryAfter, result.status);
    });
}

}  // namespace arvane::ai
