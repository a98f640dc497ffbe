#pragma once
// The gateway's OPC UA server as the engine tests start it: on loopback, on a
// port the system picks (boundPort() tells), anonymous sessions allowed.

#include "opcua_server/OpcUaServerConfig.h"

namespace arvane::opcua_server::test {

inline OpcUaServerConfig loopbackConfig(SecurityMode mode = SecurityMode::None) {
    OpcUaServerConfig c;
    c.enabled = true;
    c.port = 0;
    c.bindAddress = "127.0.0.1";
    c.securityMode = mode;
    c.allowAnonymous = true;
    return c;
}

}  // namespace arvane::opcua_server::test
