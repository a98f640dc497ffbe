#pragma once

#include <filesystem>

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::historian {
class Historian;
}

namespace arvane::core {
class ISecretStore;
}

namespace arvane::app {

// The historian whose connections the security profile hardens, with the
// secrets and data folder the history routes build connections from.
struct HardenedHistory {
    historian::Historian& historian;
    core::ISecretStore& secrets;
    std::filesystem::path dataDir;
};

// Gives the security profile's live state the running services it switches:
// the WebSocket server's anonymous policy and plain-HTTP sockets, the
// historian's connections (applied as the history routes apply them; none
// without `history`), and the OPC UA server it restarts hardened.
void installSecurityLiveHooks(settings::SecurityLiveState& live, websocket::WebSocketServer* webSocket,
                              const HardenedHistory* history, opcua_server::OpcUaServerEngine* opcUaServer = nullptr);
void clearSecurityLiveHooks(settings::SecurityLiveState& live);

}  // namespace arvane::app
