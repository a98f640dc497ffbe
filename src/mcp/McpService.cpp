/*
 * Hands the key file to the key store and gives the server and the user tools the same registry.
 */
#include "mcp/McpService.h"

#include "ai/AiService.h"

namespace arvane::mcp {

McpService::McpService(ai::AiService& ai, std::filesystem::path keyFile, std::string serverVersion,
                       McpServerLimits limits)
    : ai_(ai), keys_(std::move(keyFile)), server_(&ai.tools(), std::move(serverVersion), limits),
      userTools_(ai.tools()) {}

}  // namespace arvane::mcp
