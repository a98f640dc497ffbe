#pragma once

// The server uses the same application-certificate helpers as the OPC UA
// device connections; they live with the OPC UA cryptography so both sides
// can reach them.
#include "opcua/crypto/OpcUaCert.h"

namespace arvane::opcua_server {
namespace OpcUaCert = ::arvane::opcua::crypto::OpcUaCert;
}  // namespace arvane::opcua_server
