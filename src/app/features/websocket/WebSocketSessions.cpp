/*
 * Adapts the WebSocket server to two api interfaces by copying session rows and forwarding calls.
 * The adapters hold a reference only, so the server must outlive them.
 */
#include "app/features/websocket/WebSocketSessions.h"

#include "websocket/WebSocketServer.h"

namespace arvane::app {

std::vector<api::ClientSessionInfo> WebSocketSessions::listSessions() const {
    std::vector<api::ClientSessionInfo> out;
    for (const auto& s : server_.listSessions()) {
        // The kind is converted by number, so both enums must keep the same values in the same
        // order; reordering one would mislabel sessions.
        out.push_back(api::ClientSessionInfo{s.id, static_cast<api::ClientKind>(static_cast<int>(s.kind)), s.username,
                                             s.remoteAddress, s.project, s.connectedAtMs, s.connections});
    }
    return out;
}

bool WebSocketSessions::terminateSession(const std::string& id, const std::string& actor, const std::string& actorRole,
                                         const std::string& clientAddress) {
    return server_.terminateSession(id, actor, actorRole, clientAddress);
}

void WebSocketClientNotices::reloadClients() { server_.broadcastReloadClient(); }

void WebSocketClientNotices::workspacesChanged() { server_.broadcastWorkspacesChanged(); }

}  // namespace arvane::app
