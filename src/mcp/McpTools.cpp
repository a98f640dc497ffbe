// "tools/list" and "tools/call": the registry's tools as MCP tool entries,
// and a tool run's outcome as an MCP tool result or a JSON-RPC error.

#include "ai/ToolRegistry.h"
#include "mcp/McpMethods.h"

namespace arvane::mcp {

using json = nlohmann::json;

namespace {

json textContent(std::string text) { return json::array({{{"type", "text"}, {"text", std::move(text)}}}); }

json toolErrorResult(const ai::ToolCallOutcome& outcome) {
    const std::string code = outcome.errorCode.empty() ? ai::toolOutcomeName(outcome.code) : outcome.errorCode;
    return json{{"content", textContent(code + ": " + outcome.message)}, {"isError", true}};
}

}  // namespace

bool canUseTool(const ai::ToolRegistry& registry, const ai::Principal& caller, std::string_view name) {
    const auto entry = registry.find(name);
    return entry != nullptr && registry.checkAccess(*entry, caller) == ai::ToolDeny::NONE;
}

json toolEntry(const ai::ToolEntry& entry) {
    const std::string title = entry.title.empty() ? entry.name : entry.title;
    const bool read = entry.toolClass == ai::ToolClass::read;
    return json{{"name", entry.name},
                {"title", title},
                {"description", entry.description},
                {"inputSchema", entry.inputSchema},
                {"annotations",
                 {{"title", title},
                  {"readOnlyHint", read},
                  {"destructiveHint", entry.toolClass == ai::ToolClass::act},
                  {"idempotentHint", read},
                  {"openWorldHint", false}}}};
}

json listTools(ai::ToolRegistry& registry, const ai::Principal& caller) {
    json tools = json::array();
    for (const auto& entry : registry.listFor(caller)) tools.push_back(toolEntry(*entry));
    return json{{"tools", std::move(tools)}};
}

void callTool(ai::ToolRegistry& registry, const ai::Principal& caller, const json& id, const json& params,
              bool argumentErrorsAsResults, McpReplyFn reply) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        return reply(McpReply{200, jsonRpcError(id, -32602, "tools/call needs a 'name'"), {}});
    const json arguments = params.contains("arguments") ? params["arguments"] : json::object();
    registry.callAsync(
        caller, params["name"].get<std::string>(), arguments,
        [id, argumentErrorsAsResults, reply = std::move(reply)](ai::ToolCallOutcome outcome) {
            using ai::ToolOutcome;
            switch (outcome.code) {
                case ToolOutcome::OK: {
                    json result{{"content", textContent(compactJson(outcome.result))}, {"isError", false}};
                    // structuredContent must be an object; any other value is wrapped.
                    result["structuredContent"] =
                        outcome.result.is_object() ? outcome.result : json{{"result", outcome.result}};
                    return reply(McpReply{200, jsonRpcResult(id, std::move(result)), {}});
                }
                case ToolOutcome::UNKNOWN_TOOL:
                    return reply(McpReply{200, jsonRpcError(id, -32602, outcome.message), {}});
                case ToolOutcome::BAD_ARGUMENTS:
                    if (argumentErrorsAsResults)
                        return reply(McpReply{200, jsonRpcResult(id, toolErrorResult(outcome)), {}});
                    return reply(McpReply{200, jsonRpcError(id, -32602, outcome.message), {}});
                case ToolOutcome::BUSY:
                    return reply(McpReply{200, jsonRpcError(id, -32000, outcome.message), {}});
                default:
                    return reply(McpReply{200, jsonRpcResult(id, toolErrorResult(outcome)), {}});
            }
        });
}

}  // namespace arvane::mcp
