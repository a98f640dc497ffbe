/*
 * Fills the gaps of a device entry from the two default sections. effectiveDeviceEntry first
 * reduces each section to an empty object unless it opts in, so the later lookups need no check of
 * the flag. The setting readers turn a missing, mistyped or out-of-range value into an empty
 * optional, and the setters write only where the entry lacks the member, so an entry's own value
 * wins even when it is null.
 */
#include "drivers/ConnectionDefaults.h"

#include <nlohmann/json.hpp>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers {

nlohmann::json inheritedConnectionDefaults(const nlohmann::json& section) {
    if (section.is_object()) {
        const auto it = section.find("inheritedByConnections");
        if (it != section.end() && it->is_boolean() && it->get<bool>()) return section;
    }
    return nlohmann::json::object();
}

std::optional<std::int64_t> positiveIntSetting(const nlohmann::json& section, const std::string& member) {
    if (!section.is_object()) return std::nullopt;
    const auto it = section.find(member);
    if (it == section.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values need their own path: one above INT64_MAX would come out negative if it were
    // read as signed.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v <= 0) return std::nullopt;
    return v;
}

std::optional<std::string> nonEmptyStringSetting(const nlohmann::json& section, const std::string& member) {
    if (!section.is_object()) return std::nullopt;
    const auto it = section.find(member);
    if (it == section.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

void setIntIfAbsent(nlohmann::json& entry, const std::string& member, const std::optional<std::int64_t>& value) {
    if (value && !entry.contains(member)) entry[member] = *value;
}

// Needs "security" to be absent or an object; indexing any other type by name throws.
void setSecurityFieldIfAbsent(nlohmann::json& entry, const std::string& member, const std::string& text) {
    if (!entry.contains("security")) entry["security"] = nlohmann::json::object();
    auto& security = entry["security"];
    if (!security.contains(member)) security[member] = text;
}

nlohmann::json effectiveDeviceEntry(const nlohmann::json& entry, const nlohmann::json& deviceSettings,
                                    const nlohmann::json& opcua) {
    const auto ds = inheritedConnectionDefaults(deviceSettings);
    const auto ou = inheritedConnectionDefaults(opcua);
    nlohmann::json e = entry;
    const auto key = resolveDriverKey(entry);
    if (key.empty() || !e.is_object()) return e;

    setIntIfAbsent(e, "timeoutMs", positiveIntSetting(ds, "connectionTimeoutMs"));
    // Only the connection timeout is shared. Other drivers take the reconnect delay and stop here;
    // OPC UA entries skip that delay and take the settings below.
    if (key != "opc-ua") {
        setIntIfAbsent(e, "reconnectDelayMs", positiveIntSetting(ds, "reconnectDelayMs"));
        return e;
    }
    setIntIfAbsent(e, "sessionTimeoutMs", positiveIntSetting(ou, "sessionTimeoutMs"));
    setIntIfAbsent(e, "publishingIntervalMs", positiveIntSetting(ou, "publishingIntervalMs"));
    // A "security" member that is not an object is left as it stands, since the setter below could
    // not write into it.
    if (e.contains("security") && !e["security"].is_object()) return e;

    if (const auto mode = nonEmptyStringSetting(ou, "securityMode")) setSecurityFieldIfAbsent(e, "mode", *mode);
    if (const auto policy = nonEmptyStringSetting(ou, "securityPolicy")) setSecurityFieldIfAbsent(e, "policy", *policy);

    const auto cert = nonEmptyStringSetting(ou, "certificatePath");
    const auto key2 = nonEmptyStringSetting(ou, "privateKeyPath");
    // Certificate and key belong together, so they are inherited as a pair or not at all. An entry
    // with only its own certPath gets no inherited keyPath, which would belong to another
    // certificate.
    if (cert && key2) {
        const bool hasOwn = e.contains("security") && (e["security"].contains("certPath") || e["security"].contains("keyPath"));
        if (!hasOwn) {
            setSecurityFieldIfAbsent(e, "certPath", *cert);
            setSecurityFieldIfAbsent(e, "keyPath", *key2);
        }
    }
    return e;
}

}  // namespace arvane::drivers
