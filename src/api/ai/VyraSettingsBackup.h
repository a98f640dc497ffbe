#pragma once
// The assistant's configuration as one section of the configuration
// backup: the AI settings with their providers (never their keys) and the
// MCP switch with its allowed origins. Keys, MCP credentials and the AI
// database stay behind, as the section itself says.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace arvane::ai {
class AiService;
}
namespace arvane::mcp {
class McpService;
}

namespace arvane::api {

// Null without an AI service.
nlohmann::json exportVyraSettings(ai::AiService* ai, mcp::McpService* mcp);
// Empty when restored, else the reason nothing (or only the AI settings) was.
std::string importVyraSettings(ai::AiService* ai, mcp::McpService* mcp, const nlohmann::json& section);

}  // namespace arvane::api
