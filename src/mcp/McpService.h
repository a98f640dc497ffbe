#pragma once
// What the MCP endpoint and its administration share: the key store and the
// protocol server with its sessions. The bootstrap builds it beside the AI
// service, whose tool registry the server calls, and owns it.

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/McpKeyStore.h"
#include "mcp/McpServer.h"

namespace arvane::ai {
class AiService;
}

namespace arvane::mcp {

class McpService final {
public:
    McpService(ai::AiService& ai, std::filesystem::path keyFile, std::string serverVersion,
               McpServerLimits limits = {});

    ai::AiService& ai() { return ai_; }
    McpKeyStore& keys() { return keys_; }
    McpServer& server() { return server_; }

private:
    ai::AiService& ai_;
    McpKeyStore keys_;
    McpServer server_;
};

}  // namespace arvane::mcp
