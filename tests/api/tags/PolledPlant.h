/*
 * Puts a polled Modbus device behind a running TagApiServer, so that tag calls over HTTP reach a
 * live peer. plantProject builds the document that ties one tag to one connection on a local port,
 * and PolledPlant loads the connections into a manager that shares the server's tags and bindings.
 * Destroy the plant before its server, because it borrows the server's objects; holds then checks
 * a tag's current value.
 */
#pragma once
// A Modbus device behind the device connection manager, wired to a running
// tag API server the way the bootstrap wires them.

#include <memory>
#include <string>

#include "TagApiFixture.h"
#include "api/devices/DeviceManagerDirectory.h"
#include "drivers/DeviceConnectionManager.h"
#include "drivers/ModbusPeer.h"

namespace arvane::test {

// The device connection manager over a live peer, with the services the
// bootstrap hands it.
class PolledPlant {
public:
    PolledPlant(TagApiServer& gw, const std::string& configPath)
        : gw_(gw), tags_(&gw.tags(), [](core::TagManager*) {}), directory_(&manager_) {
        manager_.setDriverRegistry(kordo::test::modbusDrivers());
        manager_.setTagRegistry(&gw.deviceTags());
        manager_.setTagManager(tags_);
        // Loading comes after the three setters, so connections are built with drivers, bindings
        // and tags in place.
        manager_.loadFromConfig(configPath);
        gw_.useDevices(&directory_);
    }
    ~PolledPlant() {
        // The server lets go of the directory first, so later device requests don't reach a
        // manager that is shutting down.
        gw_.useDevices(nullptr);
        manager_.shutdown();
    }

private:
    TagApiServer& gw_;
    std::shared_ptr<core::TagManager> tags_;  // not owning: the server's tag manager
    drivers::DeviceConnectionManager manager_;
    // Declared after manager_, whose address it keeps, so it is destroyed first.
    api::DeviceManagerDirectory directory_;
};

inline nlohmann::json plantProject(int port) {
    using nlohmann::json;
    return json{
        {"tagGroups", json::array({json{{"name", "commanded"}, {"mode", "direct"}, {"rateMs", 100},
                                        {"optimisticWrites", false}}})},
        {"deviceConnections", json::array({json{{"name", "plc"},
                                                {"driver", "modbus-tcp"},
                                                {"pollRateMs", 100},
                                                {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}}})},
        {"providers", json::array({json{{"name", "DEFAULT"},
                                        {"tags", json::array({json{{"path", "Level"},
                                                                   {"type", "device"},
                                                                   {"device", "plc"},
                                                                   {"address", "HR5"},
                                                                   {"dataType", "int"},
                                                                   {"tagGroup", "commanded"}}})}}})}};
}

// False as well when the tag can't be read.
inline bool holds(core::TagManager& tags, const std::string& path, std::int32_t expected) {
    const auto s = tags.readTag(path);
    return s && s->value == core::TagValue{expected};
}

}  // namespace arvane::test
