#pragma once

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::api {
struct ControllerConfig;
}
namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::core {

struct KordoServices;

// Gives the security profile the running services it switches live: the
// WebSocket server's anonymous policy and plain-HTTP sockets, the
// historian's connections, and the OPC UA server it restarts hardened.
void installSecurityLiveHooks(websocket::WebSocketServer* webSocket, const KordoServices& services,
                              const api::ControllerConfig& config,
                              opcua_server::OpcUaServerEngine* opcUaServer = nullptr);
void clearSecurityLiveHooks();

}  // namespace arvane::core
