#pragma once
// The protocol core of the Model Context Protocol endpoint. It knows nothing
// of HTTP: the endpoint authenticates the API key, builds the caller and
// hands over the body and two header texts; handle() reads exactly one
// JSON-RPC 2.0 message, checks framing, protocol version and session, and
// answers through a callback with the HTTP status, the message to send and,
// for "initialize", the session it opened. Tool, resource and prompt work
// goes through the AI tool registry, which also decides what a caller sees.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AiRecords.h"

namespace arvane::ai {
class ToolRegistry;
}

namespace arvane::mcp {

struct McpReply {
    McpReply(std::int32_t replyStatus = 200, std::optional<nlohmann::json> replyBody = std::nullopt,
             std::string replySession = {}, std::string replyText = {})
        : status(replyStatus),
          body(std::move(replyBody)),
          sessionId(std::move(replySession)),
          text(std::move(replyText)) {}

    std::int32_t status = 200;
    std::optional<nlohmann::json> body;
    std::string sessionId;
    // The message already written as compact JSON, sent as it is; set instead
    // of `body` where the text is put together from kept pieces.
    std::string text;
};
// Called exactly once per message, from any thread.
using McpReplyFn = std::function<void(McpReply)>;

struct McpSession {
    std::string keyId;
    std::string protocolVersion;
    std::chrono::steady_clock::time_point lastSeen;
};

struct McpServerLimits {
    std::uint64_t maxSessionsPerKey = 16;
    std::uint64_t maxSessions = 256;
    std::int64_t sessionIdleTimeout = 1800;  // seconds
};

nlohmann::json jsonRpcResult(const nlohmann::json& id, nlohmann::json result);
nlohmann::json jsonRpcError(const nlohmann::json& id, int code, const std::string& message);
// Compact JSON text with non-ASCII as UTF-8; bytes that are not UTF-8 become U+FFFD.
std::string compactJson(const nlohmann::json& value);

class McpServer final {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    McpServer(ai::ToolRegistry* registry, std::string serverVersion, McpServerLimits limits, SteadyClock clock = {});
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    static const std::vector<std::string>& supportedProtocolVersions();

    void handle(const ai::Principal& caller, const std::string& body, const std::string& sessionId,
                const std::string& protocolVersion, McpReplyFn reply);
    // The same for a body the endpoint has parsed already (a discarded value
    // when it was not JSON), with the session it has looked up for it, if any,
    // so neither is paid twice.
    void handleParsed(const ai::Principal& caller, nlohmann::json message, const std::string& sessionId,
                      const std::string& protocolVersion, const McpSession* knownSession, McpReplyFn reply);
    // What handleParsed() takes: the parsed body or a discarded value.
    static nlohmann::json parseMessage(std::string_view body);

    std::string openSession(const std::string& keyId, const std::string& protocolVersion);
    std::optional<McpSession> findSession(const std::string& sessionId, const std::string& keyId);
    bool closeSession(const std::string& sessionId, const std::string& keyId);
    std::size_t sessionCount() const;

private:
    void purgeExpiredSessions(std::chrono::steady_clock::time_point now);
    void initialize(const ai::Principal& caller, const nlohmann::json& id, const nlohmann::json& params,
                    McpReplyFn& reply);

    ai::ToolRegistry* const registry_;
    const std::string serverVersion_;
    const McpServerLimits limits_;
    mutable std::mutex sessionsMutex_;
    std::map<std::string, McpSession> sessions_;
    SteadyClock clock_;
};

}  // namespace arvane::mcp
