#pragma once
// The "opcuaServer" section as the security profile reads and rewrites it,
// and the seam to the running OPC UA server, which the bootstrap connects to
// the gateway's engine. The profile reads the section with the engine's own
// record and parser: a section the checklist calls clean is one the server
// starts with, and defaults (the application URI and name) are the server's.

#include "opcua_server/OpcUaServerConfig.h"

namespace arvane::settings {

using OpcUaSecurityMode = opcua_server::SecurityMode;
using OpcUaServerSettings = opcua_server::OpcUaServerConfig;
using opcua_server::securityModeName;

// A running OPC UA server as the security profile restarts it.
class IOpcUaServerControl {
public:
    virtual ~IOpcUaServerControl() = default;
    virtual void stop() = 0;
    // True when the listener is up with these settings; may throw.
    virtual bool start(const OpcUaServerSettings& settings) = 0;
};

}  // namespace arvane::settings
