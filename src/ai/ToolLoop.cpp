#include "ai/ToolLoop.h"

#include <algorithm>

namespace arvane::ai {

namespace {

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

ToolLoopResult runToolLoop(const Principal& principal, ChatRequest& request, bool tools,
                           const ToolLoopOptions& options, const ToolLoopHooks& hooks) {
    (void)principal;
    (void)tools;
    ToolLoopResult result;
    request.tools.clear();
    const std::int32_t maxSteps = std::max<std::int32_t>(1, options.maxSteps);
    auto redact = [&](const std::string& text) { return hooks.redact ? hooks.redact(text) : text; };
    for (std::int32_t step = 0; step < maxSteps; ++step) {
        if (hooks.isCancelled && hooks.isCancelled()) {
            result.error = "CANCELLED";
            result.message = "The call was canceled.";
            return result;
        }
        ProviderReply reply = hooks.send(request);
        result.steps = step + 1;
        result.usage.promptTokens += reply.usage.promptTokens;
        result.usage.completionTokens += reply.usage.completionTokens;
        result.usage.estimated = result.usage.estimated || reply.usage.estimated;
        if (!reply.ok) {
            result.error = reply.errorCode;
            result.message = reply.errorMessage;
            if (options.operatorSurface && reply.errorCode == "BUDGET_EXCEEDED") {
                result.ok = true;
                result.error.clear();
                result.text = "I could not finish this answer: " + reply.errorMessage;
                result.message.clear();
            }
            return result;
        }
        result.finishReason = reply.finishReason;
        if (reply.toolCalls.empty()) {
            result.ok = true;
            result.text = reply.text;
            if (options.operatorSurface && isBlank(result.text))
                result.text =
                    "Vyra did not produce an answer to that, and nothing was changed. Try asking again in other words.";
            return result;
        }
        if (reply.toolCalls.size() > options.maxCallsPerStep) {
            result.error = "TOO_MANY_CALLS";
            result.message = "At most " + std::to_string(options.maxCallsPerStep) +
                             " tool calls are run per step. Ask again if you still need this.";
            return result;
        }
        ChatMessage assistant;
        assistant.role = "assistant";
        assistant.content = redact(reply.text);
        assistant.data = reply.contentBlocks;
        for (auto call : reply.toolCalls) {
            call.arguments = redact(call.arguments);
            assistant.toolCalls.push_back(call);
        }
        request.messages.push_back(assistant);
        result.added.push_back(assistant);
        for (const auto& call : assistant.toolCalls) {
            result.toolsCalled.push_back(call.name);
            if (hooks.onEvent && !hooks.onEvent(ChatEvent{"tool_call", {{"name", call.name}}})) {
                result.error = "CANCELLED";
                result.message = "The client disconnected.";
                return result;
            }
            ChatMessage answer;
            answer.role = "tool";
            answer.toolCallId = call.id;
            answer.content = R"({"error":"UNKNOWN_TOOL","message":"No tool of that name is offered on this gateway."})";
            if (hooks.onEvent) hooks.onEvent(ChatEvent{"tool_result", {{"name", call.name}, {"ok", false}}});
            request.messages.push_back(answer);
            result.added.push_back(std::move(answer));
        }
    }
    result.error = "STEP_LIMIT";
    result.message = "The model was still calling tools after " + std::to_string(maxSteps) +
                     " steps, so the answer was stopped. Try a narrower question.";
    return result;
}

}  // namespace arvane::ai
