#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "drivers/DeviceConnectionManager.h"
#include "drivers/opcua/IOpcUaClient.h"
#include "drivers/opcua/OpcUaSecurityConfig.h"

namespace arvane::core {
class DeviceTagRegistry;
class TagGroupManager;
}  // namespace arvane::core

namespace arvane::drivers {

class DeviceConnection;

// What every OPC UA device connection of the gateway shares.
struct OpcUaWiring {
    std::shared_ptr<IOpcUaClientFactory> factory;
    std::filesystem::path certificatesDir;  // application certificate, key and the pin file
    core::DeviceTagRegistry* tagRegistry = nullptr;
    core::TagGroupManager* tagGroups = nullptr;
};

// Installs the security and timing settings of a merged device entry. Throws
// what parseOpcUaSecurityConfig throws.
void applyOpcUaDeviceSettings(DeviceConnection& connection, const nlohmann::json& entry,
                              const OpcUaSecretLookup& resolver);

// Lets the device connection manager build "opc-ua" devices.
OpcUaConnectionHooks opcUaConnectionHooks(OpcUaWiring wiring);

}  // namespace arvane::drivers
