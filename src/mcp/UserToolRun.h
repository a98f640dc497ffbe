#pragma once
// One run of a user tool's Python handler: the source runs in the script
// engine's strict sandbox (always in a script host process), its `handle(args,
// arvane)` gets the call's arguments and a facade onto a fixed list of
// built-in tools, called back as the same caller and under per-run limits.
// Every failure comes back as a tool error with a code, never as an exception.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/AiRecords.h"
#include "ai/ToolRegistry.h"
#include "mcp/UserToolService.h"
#include "services/Caller.h"

namespace arvane::mcp {

inline constexpr std::int32_t kFacadeCallsPerRun = 50;
inline constexpr std::int64_t kFacadeBytesPerRun = 4194304;
inline constexpr std::size_t kRunErrorBytes = 500;

// What one run shares with its facade; the later of the two frees it.
struct RunState {
    ai::Principal principal;
    std::string toolName;
    std::set<std::string> allowed;
    ai::ToolRegistry* registry = nullptr;
    std::atomic<std::int32_t> calls{0};
    std::atomic<std::int64_t> bytesRead{0};
    std::atomic<bool> ended{false};
};

// The native side of one facade call: the JSON text of the reply.
std::string facadeCall(RunState& state, const std::string& method, const std::string& argumentsJson);
std::string facadeErrorReply(const std::string& code, const std::string& message);

// Who the run is made for: a signed-in user as such, a key by its label (with
// its role only when it may write), anyone else anonymous.
services::Caller makeScriptCaller(const ai::Principal& principal);

ai::ToolResult runUserToolHandler(const std::shared_ptr<UserToolService::Shared>& shared,
                                  const UserToolDefinition& definition, const nlohmann::json& arguments,
                                  const ai::ToolContext& context);

}  // namespace arvane::mcp
