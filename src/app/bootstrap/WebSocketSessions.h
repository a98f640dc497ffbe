/*
 * Adapts a WebSocket server to the client session interface, holding just a reference to it.
 */
#pragma once
// The session endpoints' view of the WebSocket server's client sessions.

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
    // Not owned, and a reference cannot be rebound, so the server must outlive this object and its
    // calls.
    websocket::WebSocketServer& server_;
};

}  // namespace arvane::app
