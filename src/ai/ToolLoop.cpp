/*
 * Drives a model through repeated turns, running the tools it asks for in between. The tools are
 * filtered once at the start into `offered`, and each requested call is checked against that set
 * before it reaches the registry. `request.messages` carries the state from step to step: the
 * assistant's turn goes in first, then one tool message for each call handled, and the next send
 * sees them all. `result.added` collects the same messages plus the closing one. A run ends with
 * an answer, with a budget note, or through `stop`, which keeps what was gathered so far.
 */
#include "ai/ToolLoop.h"

#include <algorithm>
#include <map>

namespace arvane::ai {

using nlohmann::json;

namespace {

// An empty text counts as blank too, since all_of is true for an empty range.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
}

// Replaces invalid UTF-8 instead of throwing, so an error message with broken bytes cannot end the
// run.
std::string payloadText(const json& payload) { return payload.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string fallbackText(const ToolLoopOptions& options, const std::set<std::string>& offered) {
    std::string text = "Vyra did not produce an answer to that, and nothing was changed.";
    if (options.proposalTools.empty())
        text += " Vyra can look things up but cannot change anything itself. Try asking again in different words.";
    else if (!offered.count("propose_tag_write"))
        text += " If you asked for a tag to be changed: Vyra cannot propose tag changes on this gateway right now "
                "(proposals are switched off, or tag access is not restricted). An administrator can enable them in "
                "Wendloria > Vyra AI.";
    else
        text += " If you wanted a change made, name the tag and the value and Vyra will file a proposal for a person to "
                "approve.";
    return text;
}

}  // namespace

// The marker is added on top of `cap`, so the returned text can be longer than the cap. For "aé"
// (3 bytes) and a cap of 2, byte 2 is a continuation byte, the cut moves back to 1, and the result
// is "a" plus a marker saying that 2 bytes were omitted.
std::string truncateToolResult(const std::string& text, std::uint64_t cap) {
    if (text.size() <= cap) return text;
    std::size_t cut = static_cast<std::size_t>(cap);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\xE2\x80\xA6[truncated: " + std::to_string(text.size() - cut) + " bytes omitted]";
}

json toolErrorPayload(const std::string& code, const std::string& message) {
    return json{{"ok", false}, {"error", code}, {"message", message}};
}

ToolLoopResult runToolLoop(const Principal& principal, ChatRequest& request, bool offerTools,
                           const ToolLoopOptions& options, const ToolLoopHooks& hooks) {
    // With a null registry `offered` stays empty, so the first successful reply is taken as the
    // answer and the registry pointer is not used.
    return runToolLoop(nullptr, principal, request, offerTools, options, hooks);
}

ToolLoopResult runToolLoop(ToolRegistry* registry, const Principal& principal, ChatRequest& request, bool offerTools,
                           const ToolLoopOptions& options, const ToolLoopHooks& hooks) {
    ToolLoopResult result;
    // Drops whatever the caller left in the request, so the model is offered exactly the tools
    // that `offered` will accept.
    request.tools.clear();
    std::set<std::string> offered;
    if (offerTools && registry) {
        for (const auto& entry : registry->listFor(principal)) {
            bool offer = entry->toolClass == ToolClass::read;
            // Proposal tools need `allowProposals`, and an empty `proposalTools` then sets no
            // limit by name. Tools of a class other than read or propose are not offered.
            if (entry->toolClass == ToolClass::propose)
                offer = options.allowProposals &&
                        (options.proposalTools.empty() || options.proposalTools.count(entry->name) > 0);
            if (!offer) continue;
            offered.insert(entry->name);
            request.tools.push_back(ModelToolOffer{entry->name, entry->description, entry->inputSchema});
        }
    }
    // A setting of 0 or below still gives one step, so the model can be asked at least once.
    const std::int32_t limit = std::max<std::int32_t>(1, options.maxSteps);
    const auto sanitize = [&](const std::string& text) { return hooks.redact ? hooks.redact(text) : text; };
    // False means that the client has gone. Without a sink each event counts as delivered.
    const auto deliver = [&](ChatEvent event) { return !hooks.onEvent || hooks.onEvent(std::move(event)); };
    const auto stop = [&](std::string code, std::string message) {
        result.ok = false;
        result.error = std::move(code);
        result.message = std::move(message);
        return result;
    };
    const auto cancelled = [&] { return hooks.isCancelled && hooks.isCancelled(); };
    // Lives for the whole run, so a repeated failure is noticed even when other steps lie between.
    std::map<std::string, int> validationFailures;

    for (std::int32_t step = 1;; ++step) {
        // With a limit of 6 the model is asked six times. If the sixth reply still wants tools
        // they are run, but their results are not sent, because step 7 stops here.
        if (step > limit)
            return stop("STEP_LIMIT", "The model was still calling tools after " + std::to_string(limit) +
                                          " steps, so the answer was stopped. Try a narrower question.");
        if (cancelled()) return stop("CANCELLED", "The call was canceled.");
        ProviderReply reply = hooks.send(request);
        // Added before the reply is checked, so the tokens of a failed step count too. One
        // estimated step marks the whole sum as estimated.
        result.usage.promptTokens += reply.usage.promptTokens;
        result.usage.completionTokens += reply.usage.completionTokens;
        result.usage.estimated = result.usage.estimated || reply.usage.estimated;
        result.steps = step;
        // Keeps the latest text that is not empty, so a run stopped later can still return what
        // the model had already said.
        if (!reply.text.empty()) result.text = reply.text;

        if (!reply.ok) {
            // Running out of budget after the first step still gives a person the partial answer
            // with a note. On step 1 nothing has been gathered yet, so it ends as an ordinary
            // error.
            if (step > 1 && options.operatorSurface && reply.errorCode == "BUDGET_EXCEEDED") {
                std::string note = "I could not finish this answer: " + reply.errorMessage;
                if (!result.toolsCalled.empty()) {
                    std::vector<std::string> distinct;
                    // Keeps the order of first use: calls to a, b, a are listed as "a, b".
                    for (const auto& name : result.toolsCalled)
                        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
                    note += " I had already looked up: ";
                    for (std::size_t i = 0; i < distinct.size(); ++i) note += (i ? ", " : "") + distinct[i];
                    note += ".";
                }
                if (reply.errorMessage.find("administrator") == std::string::npos)
                    note += " Ask your administrator to raise the limit, or try again later.";
                // Sends the note alone, with a blank line before it when there is earlier text,
                // while `result.text` gets both parts.
                deliver(ChatEvent{"delta", {{"text", result.text.empty() ? note : "\n\n" + note}}});
                result.ok = true;
                result.text = result.text.empty() ? note : result.text + "\n\n" + note;
                result.finishReason = "budget";
                result.added.push_back(ChatMessage{"assistant", sanitize(note), {}, {}, nullptr});
                return result;
            }
            result.finishReason = reply.finishReason;
            return stop(reply.errorCode, reply.errorMessage);
        }

        if (reply.toolCalls.empty() || offered.empty()) {
            result.ok = true;
            result.text = reply.text;
            if (options.operatorSurface && isBlank(result.text)) {
                result.text = fallbackText(options, offered);
                deliver(ChatEvent{"delta", {{"text", result.text}}});
            }
            result.finishReason = reply.finishReason;
            result.added.push_back(ChatMessage{"assistant", sanitize(reply.text), {}, {}, nullptr});
            return result;
        }

        // Each tool message is matched to its call by id, so a missing id is filled in before the
        // turn is stored. The first call of step 2 becomes "call_2_0", and the step number keeps
        // ids from repeating across steps.
        for (std::size_t i = 0; i < reply.toolCalls.size(); ++i)
            if (reply.toolCalls[i].id.empty())
                reply.toolCalls[i].id = "call_" + std::to_string(step) + "_" + std::to_string(i);
        ChatMessage turn{"assistant", sanitize(reply.text), {}, {}, reply.contentBlocks};
        // Works on copies: the history gets the redacted arguments, while the tool below still
        // receives those the model sent.
        for (auto call : reply.toolCalls) {
            call.arguments = sanitize(call.arguments);
            turn.toolCalls.push_back(std::move(call));
        }
        request.messages.push_back(turn);
        result.added.push_back(std::move(turn));

        for (std::size_t i = 0; i < reply.toolCalls.size(); ++i) {
            const ModelToolCall& call = reply.toolCalls[i];
            json payload;
            std::string refusal;
            std::string refusalText;
            json arguments = json::object();
            // Goes by position, so with a cap of 8 the calls 0 to 7 are handled and the ninth is
            // refused. It still gets a tool message, which leaves no call id without an answer.
            if (i >= options.maxCallsPerStep) {
                refusal = "TOO_MANY_CALLS";
                refusalText = "At most " + std::to_string(options.maxCallsPerStep) +
                              " tool calls are run per step. Ask again if you still need this.";
            } else if (!offered.count(call.name)) {
                refusal = "UNKNOWN_TOOL";
                refusalText = "Unknown tool: " + call.name;
            } else if (!call.arguments.empty()) {
                try {
                    // Text that does not parse becomes null and then fails the object check below,
                    // just as a valid array like [1] does. Empty arguments skip this and count as
                    // an empty object.
                    arguments = json::parse(call.arguments, nullptr, true, false);
                } catch (const json::exception&) {
                    arguments = nullptr;
                }
                if (!arguments.is_object()) {
                    refusal = "BAD_ARGUMENTS";
                    refusalText = "The arguments were not a valid JSON object. Send an object that matches the tool's schema.";
                }
            }
            if (!refusal.empty()) {
                // A refused call does not reach the registry: it sends no "tool_call" event and is
                // not listed in `toolsCalled`.
                ++result.refusedCalls;
                payload = toolErrorPayload(refusal, refusalText);
            } else {
                // Sent before the tool runs, so a client that has gone is noticed before the tool
                // does any work.
                if (!deliver(ChatEvent{"tool_call", {{"name", call.name}}}))
                    return stop("CANCELLED", "The client disconnected.");
                const ToolCallOutcome outcome = registry->call(principal, call.name, arguments);
                result.toolsCalled.push_back(call.name);
                if (outcome.code != ToolOutcome::OK) {
                    const std::string code = outcome.errorCode.empty() ? "FAILED" : outcome.errorCode;
                    if (code == "VALIDATION_FAILED") {
                        const std::string key = call.name + "|" + arguments.value("path", std::string());
                        // Counted per tool and path. The model gets one chance to correct a change
                        // after seeing the problems; a second failure on the same path ends the
                        // run, while another path starts its own count.
                        if (++validationFailures[key] >= 2) {
                            std::string problems = sanitize(outcome.message);
                            // Drops the first line of the message, as the text below brings its
                            // own heading: "Invalid\nA\nB" leaves "A\nB". A message of one line is
                            // kept whole.
                            if (const auto nl = problems.find('\n'); nl != std::string::npos) problems.erase(0, nl + 1);
                            return stop("VALIDATION_FAILED",
                                        "The assistant's change could not be offered: it failed validation twice, so "
                                        "nothing was proposed. The problems found:\n" + problems);
                        }
                    }
                    payload = toolErrorPayload(code, outcome.message);
                } else {
                    if (outcome.result.is_object()) {
                        const auto id = outcome.result.find("proposalId");
                        if (id != outcome.result.end() && id->is_number_integer())
                            result.proposalIds.push_back(id->get<std::int64_t>());
                    }
                    payload = json{{"ok", true}, {"data", outcome.result}};
                }
            }
            const bool ok = payload.value("ok", false);
            const std::string text = sanitize(truncateToolResult(payloadText(payload), options.maxToolResultBytes));
            if (!deliver(ChatEvent{"tool_result", {{"name", call.name}, {"ok", ok}}}))
                return stop("CANCELLED", "The client disconnected.");
            ChatMessage answer{"tool", text, {}, call.id, nullptr};
            request.messages.push_back(answer);
            result.added.push_back(std::move(answer));
            // Checked after each call, so the remaining calls of this step are not run once the
            // user cancels.
            if (cancelled()) return stop("CANCELLED", "The call was canceled.");
        }
    }
}

}  // namespace arvane::ai
