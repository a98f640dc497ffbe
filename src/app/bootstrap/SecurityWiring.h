#pragma once

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::api {
struct HistorianControllerDeps;
}

namespace arvane::app {

// Gives the security profile's live state the running services it switches:
// the WebSocket server's anonymous policy and plain-HTTP sockets, the
// historian's connections (through history routes of its own, made from
// `historian`; none while its historian is null), and the OPC UA server it
// restarts hardened.
void installSecurityLiveHooks(settings::SecurityLiveState& live, websocket::WebSocketServer* webSocket,
                              const api::HistorianControllerDeps& historian,
                              opcua_server::OpcUaServerEngine* opcUaServer = nullptr);
void clearSecurityLiveHooks(settings::SecurityLiveState& live);

}  // namespace arvane::app
