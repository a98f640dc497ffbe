#pragma once
// What the MCP endpoint and its administration share: the key store, the
// protocol server with its sessions, and the user tools of the projects. The
// bootstrap builds it beside the AI service, whose tool registry the server
// calls, and owns it.

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/McpKeyStore.h"
#include "mcp/McpServer.h"
#include "mcp/UserToolService.h"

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
    UserToolService& userTools() { return userTools_; }

private:
    ai::AiService& ai_;
    McpKeyStore keys_;
    McpServer server_;
    // Last, so it stops first: its tools call into the registry the server also uses.
    UserToolService userTools_;
};

}  // namespace arvane::mcp
