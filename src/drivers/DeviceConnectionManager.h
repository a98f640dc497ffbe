#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "drivers/IDeviceConnection.h"
#include "drivers/ITagGroupSource.h"

namespace arvane::core {
class DeviceTagRegistry;
class TagManager;
}  // namespace arvane::core

namespace arvane::drivers {

struct DeviceStatusRow {
    std::string name;
    std::string driver;
    std::string status;  // "connected", "disconnected", "disabled" or "invalid"
    bool online = false;
    std::string detail;
};

// Scheme, host and port of an opc. endpoint.
struct OpcUaEndpointParts {
    std::string scheme = "tcp";
    std::string host = "localhost";
    std::string port = "4840";
};
OpcUaEndpointParts splitOpcUaEndpoint(const std::string& endpoint);

using CredentialResolver = std::function<std::string(const std::string& secretName)>;

// The OPC UA client connection lives in its own unit; it plugs in here.
struct OpcUaConnectionHooks {
    struct Built {
        std::shared_ptr<IDeviceConnection> connection;
        bool passwordSecretMissing = false;
        std::string securityMode;
    };
    std::function<Built(const std::string& name, const OpcUaEndpointParts& endpoint, const nlohmann::json& entry,
                        const CredentialResolver& resolver)>
        create;
    std::function<void(IDeviceConnection& connection, const nlohmann::json& entry, const CredentialResolver& resolver)>
        applySettings;
};

// Builds one connection per usable device entry of the configuration, hands
// each the services it needs, starts, stops and removes them. Connections are
// shared-owned, so a caller holding one keeps it alive across a removal.
class DeviceConnectionManager final {
public:
    DeviceConnectionManager() = default;
    ~DeviceConnectionManager();
    DeviceConnectionManager(const DeviceConnectionManager&) = delete;
    DeviceConnectionManager& operator=(const DeviceConnectionManager&) = delete;

    void setCredentialResolver(CredentialResolver resolver);
    void setTagRegistry(core::DeviceTagRegistry* registry);
    void setTagGroupManager(ITagGroupSource* groups);
    void setTagManager(const std::shared_ptr<core::TagManager>& tagManager);
    void setOpcUaHooks(OpcUaConnectionHooks hooks);
    // The drivers polled connections are built with; none until set, so every
    // driver key is refused as unknown.
    void setDriverRegistry(DriverRegistry drivers);
    void setAutoStart(bool autoStart) { autoStart_ = autoStart; }

    void loadFromConfig(const std::string& path);
    // The same from a document the caller already holds (the gateway passes
    // its configuration service's document; nothing reads the file again).
    void loadFromDocument(const nlohmann::json& document);
    bool addDevice(const nlohmann::json& entry);
    bool removeDevice(const std::string& name);
    bool replaceDevice(const std::string& oldName, const nlohmann::json& entry);
    bool adoptConnection(const std::string& name, std::shared_ptr<IDeviceConnection> connection);
    void startDevice(const std::shared_ptr<IDeviceConnection>& connection);
    void shutdown();
    void applyConnectionDefaults(const nlohmann::json& document);

    std::shared_ptr<IDeviceConnection> find(const std::string& name) const;
    std::vector<std::string> devicesMissingSecrets() const;
    std::vector<std::string> unsettledDeviceNames() const;
    std::vector<DeviceStatusRow> statusList() const;
    nlohmann::json statusJson() const;

private:
    // Caller holds lock_ exclusively.
    std::shared_ptr<IDeviceConnection> createConnection(const nlohmann::json& entry);
    void recordEntryState(const nlohmann::json& entry);
    void handServices(IDeviceConnection& connection);

    bool autoStart_ = true;
    mutable std::shared_mutex lock_;
    nlohmann::json deviceSettings_ = nlohmann::json::object();
    nlohmann::json opcuaDefaults_ = nlohmann::json::object();
    std::unordered_map<std::string, std::shared_ptr<IDeviceConnection>> connections_;
    std::unordered_map<std::string, std::string> entryStates_;
    std::weak_ptr<core::TagManager> tagManager_;
    core::DeviceTagRegistry* tagRegistry_ = nullptr;
    ITagGroupSource* tagGroups_ = nullptr;
    CredentialResolver credentialResolver_;
    std::vector<std::string> missingSecretDevices_;
    OpcUaConnectionHooks opcUa_;
    DriverRegistry drivers_;
};

// (devices, connected) of an array of connection status documents.
std::pair<std::uint32_t, std::uint32_t> countConnectedDevices(const nlohmann::json& statusArray);

}  // namespace arvane::drivers
