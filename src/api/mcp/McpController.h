#pragma once
// The HTTP face of the MCP server: POST /api/mcp takes one JSON-RPC message,
// GET refuses to open a server-to-client stream, DELETE ends a session.
// POST and DELETE are admitted in a fixed order (service, switch, TLS,
// browser origin, API key) before any JSON-RPC work.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/AiRecords.h"
#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::mcp {
class McpService;
class RefusalThrottle;
}  // namespace arvane::mcp

namespace arvane::api {

// Compact JSON with "Cache-Control: no-store".
web::HttpResponsePtr mcpJsonReply(int status, const nlohmann::json& body);
// {"error": code, "message": text} on mcpJsonReply.
web::HttpResponsePtr mcpErrorReply(int status, const std::string& code, const std::string& message);

// Whether an API key may travel on this connection: over TLS, when TLS is
// switched off explicitly (a proxy terminates it), or from this machine.
bool keysAcceptedOnConnection(bool secure, bool tlsDisable, std::string_view peerAddress);
bool originAllowed(const std::string& origin, const std::vector<std::string>& allowedOrigins);
bool acceptsEventStream(std::string_view accept);

class McpController final : public Controller {
public:
    struct Deps {
        // The MCP keys, settings and sessions; none without the AI service.
        mcp::McpService* mcp = nullptr;
        // Keys may come over plain HTTP: TLS ends at a proxy in front.
        bool tlsDisable = false;
    };

    explicit McpController(Deps deps);
    ~McpController() override;
    void bind(ControllerHandlers& handlers) override;

    void post(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void get(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void remove(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    // No value when admitted (and `caller` filled), else the refusal.
    web::HttpResponsePtr admit(const web::HttpRequestPtr& req, ai::Principal& caller);
    void auditRefusal(const std::string& action, const std::string& target, const std::string& result,
                      const std::string& address);

    mcp::McpService* const mcp_;
    const bool tlsDisable_;
    std::unique_ptr<mcp::RefusalThrottle> throttle_;
};

// The routes of McpController (McpRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kMcpControllerRow;

}  // namespace arvane::api
