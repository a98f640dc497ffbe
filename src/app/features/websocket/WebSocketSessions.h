#pragma once
// The session endpoints' view of the WebSocket server's client sessions, and
// the notices the REST API sends through it.

#include "api/ClientNotices.h"
#include "api/auth/ClientSessions.h"

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::app {

class WebSocketSessions final : public api::IClientSessions {
public:
    explicit WebSocketSessions(websocket::WebSocketServer& server) : server_(server) {}
    std::vector<api::ClientSessionInfo> listSessions() const override;
    bool terminateSession(const std::string& id, const std::string& actor, const std::string& actorRole,
                          const std::string& clientAddress) override;

private:
    websocket::WebSocketServer& server_;
};

// The REST API's notices to every browser, sent over the WebSocket server.
class WebSocketClientNotices final : public api::IClientNotices {
public:
    explicit WebSocketClientNotices(websocket::WebSocketServer& server) : server_(server) {}
    void reloadClients() override;
    void workspacesChanged() override;

private:
    websocket::WebSocketServer& server_;
};

}  // namespace arvane::app
