#pragma once

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::api {
struct ControllerConfig;
}

namespace arvane::core {

struct KordoServices;

// Gives the security profile the running services it switches live: the
// WebSocket server's anonymous policy and plain-HTTP sockets, and the
// historian's connections. The gateway has no OPC UA server to restart yet.
void installSecurityLiveHooks(websocket::WebSocketServer* webSocket, const KordoServices& services,
                              const api::ControllerConfig& config);
void clearSecurityLiveHooks();

}  // namespace arvane::core
