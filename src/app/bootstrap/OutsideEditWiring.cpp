#include "app/bootstrap/OutsideEditWiring.h"

#include <algorithm>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/ConfigService.h"
#include "drivers/DeviceConnectionManager.h"

namespace arvane::app {

using nlohmann::json;

namespace {

// The named entries of the document's device list, in document order.
std::vector<std::pair<std::string, const json*>> namedDevices(const json& document) {
    std::vector<std::pair<std::string, const json*>> out;
    if (!document.is_object()) return out;
    const auto list = document.find("deviceConnections");
    if (list == document.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name != entry.end() && name->is_string() && !name->get<std::string>().empty())
            out.emplace_back(name->get<std::string>(), &entry);
    }
    return out;
}

void applyDeviceEdits(drivers::DeviceConnectionManager& devices, const json& before, const json& after) {
    const DeviceEdits edits = deviceEditsBetween(before, after);
    for (const auto& name : edits.removed) {
        if (!devices.removeDevice(name)) spdlog::warn("[DeviceConnectionManager] Device '{}' could not be removed.", name);
    }
    for (const auto& entry : edits.added) {
        if (!devices.addDevice(entry))
            spdlog::warn("[DeviceConnectionManager] Device '{}' could not be added.", entry.value("name", std::string()));
    }
    for (const auto& entry : edits.changed) {
        const std::string name = entry.value("name", std::string());
        if (!devices.replaceDevice(name, entry))
            spdlog::warn("[DeviceConnectionManager] Device '{}' could not be changed.", name);
    }
}

}  // namespace

DeviceEdits deviceEditsBetween(const json& before, const json& after) {
    DeviceEdits edits;
    std::map<std::string, const json*> old;
    for (const auto& [name, entry] : namedDevices(before)) old.emplace(name, entry);
    std::map<std::string, const json*> fresh;
    for (const auto& [name, entry] : namedDevices(after)) {
        if (!fresh.emplace(name, entry).second) continue;  // a second entry of one name is not run
        const auto it = old.find(name);
        if (it == old.end())
            edits.added.push_back(*entry);
        else if (*it->second != *entry)
            edits.changed.push_back(*entry);
    }
    for (const auto& [name, entry] : namedDevices(before))
        if (!fresh.count(name) && std::find(edits.removed.begin(), edits.removed.end(), name) == edits.removed.end())
            edits.removed.push_back(name);
    return edits;
}

std::uint64_t followOutsideEdits(core::ConfigService& config, drivers::DeviceConnectionManager* devices,
                                 std::function<void(const json& document)> reloadTags) {
    return config.subscribe([devices, reload = std::move(reloadTags)](const core::ConfigChange& change) {
        if (!change.outside || !change.document) return;
        const json& after = *change.document;
        spdlog::info("[ConfigService] Applying the outside edit of {} section(s).", change.sections.size());
        if (devices != nullptr) {
            if (change.touches("deviceConnections") && change.before)
                applyDeviceEdits(*devices, *change.before, after);
            if (change.touches("deviceSettings") || change.touches("opcua")) devices->applyConnectionDefaults(after);
        }
        if (reload && (change.touches("providers") || change.touches("tagGroups") || change.touches("udtInstances") ||
                       change.touches("projects"))) {
            try {
                reload(after);
            } catch (const std::exception& e) {
                spdlog::warn("[ConfigService] The outside edit's tag definitions were not all applied: {}", e.what());
            }
        }
    });
}

}  // namespace arvane::app
