#pragma once
// The method bodies behind McpServer::handle: tools, prompts and resources.
// Each answers through the reply callback, possibly later from a tool pool
// thread; each keeps only copies of what it needs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AiRecords.h"
#include "mcp/McpServer.h"

namespace arvane::ai {
class ToolRegistry;
struct ToolEntry;
}

namespace arvane::mcp {

// Tools.
nlohmann::json toolEntry(const ai::ToolEntry& entry);
nlohmann::json listTools(ai::ToolRegistry& registry, const ai::Principal& caller);
// The whole "tools/list" reply message as compact JSON, the same text that
// jsonRpcResult(id, listTools(...)) gives, from each entry's kept text.
std::string listToolsReplyText(ai::ToolRegistry& registry, const ai::Principal& caller, const nlohmann::json& id);
void callTool(ai::ToolRegistry& registry, const ai::Principal& caller, const nlohmann::json& id,
              const nlohmann::json& params, bool argumentErrorsAsResults, McpReplyFn reply);

// Prompts.
struct PromptArgumentSpec {
    std::string name;
    std::string description;
    bool required = false;
};
struct PromptSpec {
    std::string name;
    std::string title;
    std::string description;
    std::vector<PromptArgumentSpec> arguments;
    std::vector<std::string> tools;
};
const std::vector<PromptSpec>& promptCatalogue();
nlohmann::json listPrompts(const ai::ToolRegistry& registry, const ai::Principal& caller);
// The prompt reply, or the error text of a -32602.
std::variant<nlohmann::json, std::string> getPrompt(const ai::ToolRegistry& registry, const ai::Principal& caller,
                                                    const std::string& name, const nlohmann::json& arguments);

// Resources.
struct ResourceRoute {
    std::string tool;
    nlohmann::json arguments = nlohmann::json::object();
    std::string mimeType = "application/json";
};
std::optional<ResourceRoute> routeResourceUri(std::string_view uri);
std::string encodeUriSegment(std::string_view text);
std::optional<std::string> decodeUriSegment(std::string_view text);
void listResources(ai::ToolRegistry& registry, const ai::Principal& caller, const nlohmann::json& id,
                   McpReplyFn reply);
void readResource(ai::ToolRegistry& registry, const ai::Principal& caller, const nlohmann::json& id,
                  const std::string& uri, McpReplyFn reply);

// Whether the registry holds a tool of that name that the caller may use.
bool canUseTool(const ai::ToolRegistry& registry, const ai::Principal& caller, std::string_view name);

}  // namespace arvane::mcp
