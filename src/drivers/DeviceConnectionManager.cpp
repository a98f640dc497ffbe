/*
 * Keeps the running device connections by name, builds them from JSON entries and reports their
 * state. Whole documents and single additions both go through createConnection, which merges the
 * defaults, picks the driver and enters the connection in the map under lock_; connecting follows
 * once the lock is released. An entry that yields no connection can leave a state row, which
 * statusList shows beside the running devices. The resolver, the OPC UA hooks and the driver
 * registry have to be set before loading, because a connection is built with what is there at that
 * moment.
 */
#include "drivers/DeviceConnectionManager.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "drivers/ConnectionDefaults.h"
#include "drivers/DeviceEntry.h"
#include "drivers/PolledDeviceConnection.h"

namespace arvane::drivers {

namespace {

// An absent section becomes an empty object, which then supplies no defaults.
nlohmann::json sectionOf(const nlohmann::json& document, const char* member) {
    const auto it = document.find(member);
    return it == document.end() ? nlohmann::json::object() : *it;
}

bool isNoneMode(const std::string& mode) {
    return core::equalsIgnoreCase(mode, "none");
}

}  // namespace

OpcUaEndpointParts splitOpcUaEndpoint(const std::string& endpoint) {
    OpcUaEndpointParts parts;
    if (endpoint.rfind("opc.", 0) != 0) return parts;
    const auto sep = endpoint.find("://", 4);
    if (sep == std::string::npos) return parts;
    parts.scheme = endpoint.substr(4, sep - 4);
    const std::string rest = endpoint.substr(sep + 3);
    // The last colon is taken so that a bracketed IPv6 host keeps its own: "[::1]:4840" gives host
    // "[::1]".
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
        parts.host = rest;
        return parts;
    }
    parts.host = rest.substr(0, colon);
    parts.port = rest.substr(colon + 1);
    if (const auto slash = parts.port.find('/'); slash != std::string::npos) parts.port.resize(slash);
    return parts;
}

DeviceConnectionManager::~DeviceConnectionManager() {
    // Connections still held stop as they are destroyed.
    connections_.clear();
}

void DeviceConnectionManager::setCredentialResolver(CredentialResolver resolver) {
    std::unique_lock lock(lock_);
    credentialResolver_ = std::move(resolver);
}

void DeviceConnectionManager::setOpcUaHooks(OpcUaConnectionHooks hooks) {
    std::unique_lock lock(lock_);
    opcUa_ = std::move(hooks);
}

void DeviceConnectionManager::setDriverRegistry(DriverRegistry drivers) {
    std::unique_lock lock(lock_);
    drivers_ = std::move(drivers);
}

// The registry is kept and passed on as a plain pointer, so it has to outlive its use here and in
// the connections. Running polled connections get it at once; the cast passes over the other
// kinds.
void DeviceConnectionManager::setTagRegistry(core::DeviceTagRegistry* registry) {
    std::unique_lock lock(lock_);
    tagRegistry_ = registry;
    for (auto& [name, connection] : connections_)
        if (auto* polled = dynamic_cast<PolledDeviceConnection*>(connection.get())) polled->setTagRegistry(registry);
}

void DeviceConnectionManager::setTagGroupManager(ITagGroupSource* groups) {
    std::unique_lock lock(lock_);
    tagGroups_ = groups;
    for (auto& [name, connection] : connections_)
        if (auto* polled = dynamic_cast<PolledDeviceConnection*>(connection.get())) polled->setTagGroupManager(groups);
}

// Held weakly: the manager does not keep the tag manager alive, and new connections simply go
// without one once it is gone.
void DeviceConnectionManager::setTagManager(const std::shared_ptr<core::TagManager>& tagManager) {
    std::unique_lock lock(lock_);
    tagManager_ = tagManager;
    for (auto& [name, connection] : connections_) connection->setTagManager(tagManager);
}

// Takes no lock, since its caller already holds lock_. The tag registry is not handed over here
// because createConnection sets it while building a polled connection.
void DeviceConnectionManager::handServices(IDeviceConnection& connection) {
    if (const auto tm = tagManager_.lock()) connection.setTagManager(tm);
    if (tagGroups_)
        if (auto* polled = dynamic_cast<PolledDeviceConnection*>(&connection)) polled->setTagGroupManager(tagGroups_);
}

// Expects the caller to hold lock_ exclusively, as it changes the map and the list of missing
// secrets. An empty result means that nothing was entered in the map. A member of the wrong type
// throws a JSON exception, which loadFromDocument catches entry by entry. The connection comes
// back unconnected; the caller starts it after unlocking.
std::shared_ptr<IDeviceConnection> DeviceConnectionManager::createConnection(const nlohmann::json& entry) {
    const auto e = effectiveDeviceEntry(entry, deviceSettings_, opcuaDefaults_);
    const auto name = e.value("name", std::string{});
    if (name.empty() || !e.value("enabled", true)) return nullptr;
    // A second entry of a running name is dropped before anything is built.
    if (connections_.count(name)) return nullptr;
    const auto key = resolveDriverKey(e);

    std::shared_ptr<IDeviceConnection> connection;
    if (key == "opc-ua") {
        const auto endpoint = e.value("endpoint", std::string{});
        if (endpoint.empty()) return nullptr;
        // The OPC UA side is plugged in through a hook, so it can be absent.
        if (!opcUa_.create) {
            spdlog::error("[DeviceConnectionManager] OPC UA connections are not available in this build — skipping "
                          "device '{}'.",
                          name);
            return nullptr;
        }
        const auto parts = splitOpcUaEndpoint(endpoint);
        auto built = opcUa_.create(name, parts, e, credentialResolver_);
        if (!built.connection) return nullptr;
        // A missing password does not stop the device; the name is only noted for
        // devicesMissingSecrets.
        if (built.passwordSecretMissing) missingSecretDevices_.push_back(name);
        // Looks at the raw entry, not the merged one, where an inherited mode could no longer be
        // told from the device's own.
        const auto own = entry.find("security");
        const bool ownMode = own != entry.end() && own->is_object() && own->contains("mode");
        if (isNoneMode(built.securityMode) && !ownMode)
            spdlog::warn("[DeviceConnectionManager] Device '{}' has no security mode of its own and inherits 'None' from "
                         "the OPC UA defaults (OPC UA > Security).",
                         name);
        spdlog::info("[DeviceConnectionManager] Configured device '{}' at {}://{}:{}.", name, parts.scheme, parts.host,
                     parts.port);
        connection = std::move(built.connection);
    } else if (!key.empty()) {
        auto driver = drivers_.create(key, e);
        if (!driver) return nullptr;
        auto polled = std::make_shared<PolledDeviceConnection>(name, std::move(driver));
        // Timing is read from the merged entry, so inherited delays count as well.
        const auto timing = pollTimingOf(e);
        polled->setPollRateMs(timing.pollRateMs);
        polled->setReconnectDelayMs(timing.reconnectDelayMs);
        polled->setTagRegistry(tagRegistry_);
        connection = std::move(polled);
    } else {
        spdlog::warn(
            "[DeviceConnectionManager] Device '{}' has no resolvable driver (no \"driver\" key and endpoint is not "
            "opc.*) — skipping.",
            name);
        return nullptr;
    }
    connections_.emplace(name, connection);
    // Services first: a connection that starts without them polls into nowhere.
    handServices(*connection);
    return connection;
}

// A running name wins: a second entry that createConnection turned down for its name must not put
// a state row beside the live connection.
void DeviceConnectionManager::recordEntryState(const nlohmann::json& entry) {
    const auto state = entryStateOf(entry);
    if (!state || connections_.count(state->name)) return;
    entryStates_[state->name] = state->state;
}

// A file that cannot be opened or parsed leaves the devices, defaults and state rows as they were.
void DeviceConnectionManager::loadFromConfig(const std::string& path) {
    std::ifstream in(path);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::parse_error&) {
        spdlog::warn("[DeviceConnectionManager] Could not parse config from '{}'.", path);
        return;
    }
    loadFromDocument(document);
}

// Adds to what is running and does not replace it: a name already in the map keeps its present
// connection. The defaults are taken over even when the document has no device array, while the
// state rows and the missing-secret list are rebuilt only when it has one.
void DeviceConnectionManager::loadFromDocument(const nlohmann::json& document) {
    // Collected under the lock and started after it, so that readers of the map do not wait for
    // connect().
    std::vector<std::shared_ptr<IDeviceConnection>> started;
    {
        std::unique_lock lock(lock_);
        deviceSettings_ = sectionOf(document, "deviceSettings");
        opcuaDefaults_ = sectionOf(document, "opcua");
        const auto devices = document.find("deviceConnections");
        if (devices == document.end() || !devices->is_array()) return;
        missingSecretDevices_.clear();
        entryStates_.clear();
        for (const auto& entry : *devices) {
            // One unreadable entry must not keep the others from running.
            try {
                if (auto connection = createConnection(entry)) started.push_back(std::move(connection));
                else recordEntryState(entry);
            } catch (const nlohmann::json::exception& e) {
                spdlog::error("[DeviceConnectionManager] Device entry could not be read ({}) — skipping device.",
                              e.what());
            }
        }
        spdlog::info("[DeviceConnectionManager] Loaded {} device connection(s).", connections_.size());
    }
    for (const auto& connection : started) startDevice(connection);
}

bool DeviceConnectionManager::addDevice(const nlohmann::json& entry) {
    std::shared_ptr<IDeviceConnection> connection;
    {
        std::unique_lock lock(lock_);
        const auto name = entry.value("name", std::string{});
        if (connections_.count(name)) {
            spdlog::warn("[DeviceConnectionManager] Device '{}' is already running — not re-adding.", name);
            return false;
        }
        connection = createConnection(entry);
        if (!connection) {
            recordEntryState(entry);
            return false;
        }
        // The name may have a state row from an earlier entry that was not run; left in place, it
        // would give the device two rows in statusList.
        entryStates_.erase(name);
    }
    startDevice(connection);
    return true;
}

// The connection leaves the map under the lock and is disconnected outside it, so other callers
// are not held up. A name that has only a state row loses the row but still gives false.
bool DeviceConnectionManager::removeDevice(const std::string& name) {
    std::shared_ptr<IDeviceConnection> connection;
    {
        std::unique_lock lock(lock_);
        entryStates_.erase(name);
        const auto it = connections_.find(name);
        if (it == connections_.end()) return false;
        connection = std::move(it->second);
        connections_.erase(it);
        missingSecretDevices_.erase(std::remove(missingSecretDevices_.begin(), missingSecretDevices_.end(), name),
                                    missingSecretDevices_.end());
    }
    try {
        // An explicit call is needed because a caller of find() may still hold the object, so
        // dropping this reference need not destroy it. A throw is logged and the removal still
        // counts.
        connection->disconnect();
    } catch (const std::exception& e) {
        spdlog::warn("[DeviceConnectionManager] Error disconnecting '{}': {}", name, e.what());
    }
    connection.reset();
    spdlog::info("[DeviceConnectionManager] Removed device '{}'.", name);
    return true;
}

// Two separate locked steps, so other threads can see a moment with neither device. The old one
// stays removed if the new entry yields no connection. The old name need not be running.
bool DeviceConnectionManager::replaceDevice(const std::string& oldName, const nlohmann::json& entry) {
    removeDevice(oldName);
    return addDevice(entry);
}

// Takes in a connection built elsewhere. Only the tag manager is handed over; its other services
// and its timing stay as the caller set them.
bool DeviceConnectionManager::adoptConnection(const std::string& name, std::shared_ptr<IDeviceConnection> connection) {
    if (name.empty() || !connection) return false;
    {
        std::unique_lock lock(lock_);
        if (connections_.count(name)) return false;
        connections_.emplace(name, connection);
        entryStates_.erase(name);
        if (const auto tm = tagManager_.lock()) connection->setTagManager(tm);
    }
    startDevice(connection);
    return true;
}

// Called without lock_ held. With autoStart_ off the connection stays in the map unconnected. A
// throw from connect() is logged and not passed on, so addDevice still returns true and the device
// remains listed.
void DeviceConnectionManager::startDevice(const std::shared_ptr<IDeviceConnection>& connection) {
    if (!connection || !autoStart_) return;
    try {
        connection->connect();
        spdlog::info("[DeviceConnectionManager] Started device '{}' (driver '{}').", connection->name(),
                     connection->driverName());
    } catch (const std::exception& e) {
        spdlog::warn("[DeviceConnectionManager] Failed to connect to '{}': {}", connection->name(), e.what());
    }
}

void DeviceConnectionManager::shutdown() {
    // Out of the map first, so that status readers never wait behind a device
    // that takes its time to stop, and nothing hands the stopped ones out.
    std::unordered_map<std::string, std::shared_ptr<IDeviceConnection>> stopping;
    {
        std::unique_lock lock(lock_);
        stopping.swap(connections_);
    }
    // A second call finds the map empty and ends here.
    if (stopping.empty()) return;
    spdlog::info("[DeviceConnectionManager] Disconnecting {} device(s) for shutdown.", stopping.size());
    for (auto& [name, connection] : stopping) {
        try {
            connection->disconnect();
        } catch (const std::exception& e) {
            spdlog::warn("[DeviceConnectionManager] Disconnect of '{}' threw: {}", name, e.what());
        }
    }
}

// Retunes running devices only; entries without a connection are passed over and not started.
// Holding the lock throughout keeps the stored defaults and the map in step.
void DeviceConnectionManager::applyConnectionDefaults(const nlohmann::json& document) {
    std::unique_lock lock(lock_);
    deviceSettings_ = sectionOf(document, "deviceSettings");
    opcuaDefaults_ = sectionOf(document, "opcua");
    const auto devices = document.find("deviceConnections");
    if (devices == document.end() || !devices->is_array()) return;
    for (const auto& entry : *devices) {
        const auto name = entry.value("name", std::string{});
        const auto it = connections_.find(name);
        if (it == connections_.end()) continue;
        // Merged again from the document's entry, so a value of the device's own still wins over a
        // changed default.
        const auto e = effectiveDeviceEntry(entry, deviceSettings_, opcuaDefaults_);
        if (auto* polled = dynamic_cast<PolledDeviceConnection*>(it->second.get())) {
            const auto timing = pollTimingOf(e);
            polled->setPollRateMs(timing.pollRateMs);
            polled->setReconnectDelayMs(timing.reconnectDelayMs);
        } else if (opcUa_.applySettings && resolveDriverKey(e) == "opc-ua") {
            opcUa_.applySettings(*it->second, e, credentialResolver_);
        }
    }
    spdlog::info("[DeviceConnectionManager] Connection defaults applied to {} running device(s).", connections_.size());
}

// The shared pointer keeps the connection alive for the caller even after removal, though it may
// be disconnected by then.
std::shared_ptr<IDeviceConnection> DeviceConnectionManager::find(const std::string& name) const {
    std::shared_lock lock(lock_);
    const auto it = connections_.find(name);
    return it == connections_.end() ? nullptr : it->second;
}

std::vector<std::string> DeviceConnectionManager::devicesMissingSecrets() const {
    std::shared_lock lock(lock_);
    return missingSecretDevices_;
}

std::vector<std::string> DeviceConnectionManager::unsettledDeviceNames() const {
    std::shared_lock lock(lock_);
    std::vector<std::string> names;
    for (const auto& [name, connection] : connections_)
        if (connection && !connection->hasSettled()) names.push_back(name);
    return names;
}

// Combines running connections and state rows. An offline device reports its last error, or a
// fixed text when it has none, so its detail is not empty.
std::vector<DeviceStatusRow> DeviceConnectionManager::statusList() const {
    std::shared_lock lock(lock_);
    std::vector<DeviceStatusRow> rows;
    rows.reserve(connections_.size() + entryStates_.size());
    for (const auto& [name, connection] : connections_) {
        if (!connection) continue;
        DeviceStatusRow row;
        row.name = name;
        row.driver = connection->driverName();
        row.online = connection->isOnline();
        row.status = row.online ? "connected" : "disconnected";
        if (!row.online) {
            row.detail = connection->lastError();
            if (row.detail.empty()) row.detail = "no valid data from device";
        }
        rows.push_back(std::move(row));
    }
    // Filled by position: name, no driver, the state as status, offline, no detail. A new field in
    // the middle of DeviceStatusRow would shift these values.
    for (const auto& [name, state] : entryStates_) rows.push_back({name, {}, state, false, {}});
    // The connection map has no fixed order, so sorting keeps the rows from moving about between
    // calls.
    std::sort(rows.begin(), rows.end(), [](const DeviceStatusRow& a, const DeviceStatusRow& b) { return a.name < b.name; });
    return rows;
}

// Covers connections only, without the state rows, and in map order, so it can hold fewer devices
// than statusList.
nlohmann::json DeviceConnectionManager::statusJson() const {
    std::shared_lock lock(lock_);
    auto array = nlohmann::json::array();
    for (const auto& [name, connection] : connections_)
        if (connection) array.push_back(connection->statusJson());
    return array;
}

// Returns devices first, connected second. [{"connected":true},{"connected":1},5] gives {2, 1}:
// the 5 is not an object and is not counted, and the number 1 is not a boolean true.
std::pair<std::uint32_t, std::uint32_t> countConnectedDevices(const nlohmann::json& statusArray) {
    std::uint32_t devices = 0;
    std::uint32_t connected = 0;
    if (!statusArray.is_array()) return {0, 0};
    for (const auto& element : statusArray) {
        if (!element.is_object()) continue;
        ++devices;
        const auto it = element.find("connected");
        if (it != element.end() && it->is_boolean() && it->get<bool>()) ++connected;
    }
    return {devices, connected};
}

}  // namespace arvane::drivers
