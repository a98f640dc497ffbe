/*
 * Turns a JSON device entry into a configured DeviceConnection and hands the device connection
 * manager two hooks for that work. The create hook builds the connection, parses its security
 * settings, applies timing and then attaches the tag registry and group manager. The applySettings
 * hook runs the same parsing on an existing connection. Both hooks log settings errors instead of
 * passing them on: create then returns an empty result, while applySettings leaves the connection
 * as it was when parsing fails.
 */
#include "drivers/opcua/OpcUaConnections.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "drivers/opcua/DeviceConnection.h"

namespace arvane::drivers {

namespace {

// The returned lookup holds its own copy of the resolver, so it does not depend on the argument's
// lifetime. An empty resolver gives an empty lookup, which the parser tests for; a secret that
// resolves to an empty string counts as not found.
OpcUaSecretLookup lookupOf(const CredentialResolver& resolver) {
    if (!resolver) return {};
    return [resolver](std::string_view name) -> std::optional<std::string> {
        auto value = resolver(std::string(name));
        if (value.empty()) return std::nullopt;
        return value;
    };
}

void readTiming(DeviceConnection& connection, const nlohmann::json& entry) {
    if (!entry.is_object()) return;
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = entry.find(key);
        if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
        // Values above the int64 maximum are capped before the cast, since they would otherwise
        // turn negative: 18446744073709551615 becomes 9223372036854775807, which clamp32 then cuts
        // to 2147483647.
        return it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                        : it->get<std::int64_t>();
    };
    auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
    };
    if (const auto v = integer("sessionTimeoutMs")) connection.setSessionTimeoutMs(clamp32(*v));
    if (const auto v = integer("timeoutMs")) connection.setTimeoutMs(clamp32(*v));
    // Zero and negative intervals are ignored and the connection keeps its current one, whereas
    // the two timeouts above turn a negative value into 0.
    if (const auto v = integer("publishingIntervalMs"); v && *v > 0) connection.setPublishingIntervalMs(*v);
}

}  // namespace

void applyOpcUaDeviceSettings(DeviceConnection& connection, const nlohmann::json& entry,
                              const OpcUaSecretLookup& resolver) {
    // Parsing finishes before the first setter runs, so an entry that throws changes neither
    // security nor timing.
    connection.setSecurityConfig(parseOpcUaSecurityConfig(entry, resolver));
    readTiming(connection, entry);
}

OpcUaConnectionHooks opcUaConnectionHooks(OpcUaWiring wiring) {
    OpcUaConnectionHooks hooks;
    // The wiring is captured by value, but its registry and group manager are raw pointers, so
    // both objects must outlive every use of this hook.
    hooks.create = [wiring](const std::string& name, const OpcUaEndpointParts& endpoint, const nlohmann::json& entry,
                            const CredentialResolver& resolver) -> OpcUaConnectionHooks::Built {
        const auto lookup = lookupOf(resolver);
        OpcUaSecurityConfig security;
        auto connection = std::make_shared<DeviceConnection>(name, endpoint.host, endpoint.port, endpoint.scheme,
                                                             wiring.factory, wiring.certificatesDir);
        try {
            security = parseOpcUaSecurityConfig(entry, lookup);
            connection->setSecurityConfig(security);
            readTiming(*connection, entry);
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnectionManager] OPC UA device '{}' has unusable security settings ({}) — skipping "
                          "device.",
                          name, e.what());
            return {};
        }
        connection->setTagRegistry(wiring.tagRegistry);
        connection->setTagGroupManager(wiring.tagGroups);
        return {connection, security.passwordSecretMissing, security.mode};
    };
    hooks.applySettings = [](IDeviceConnection& connection, const nlohmann::json& entry,
                             const CredentialResolver& resolver) {
        // A connection of another driver fails the cast and is left alone.
        auto* opcua = dynamic_cast<DeviceConnection*>(&connection);
        if (!opcua) return;
        try {
            applyOpcUaDeviceSettings(*opcua, entry, lookupOf(resolver));
        } catch (const std::exception& e) {
            spdlog::error("[DeviceConnectionManager] OPC UA device '{}' keeps its settings: the new ones are unusable "
                          "({}).",
                          connection.name(), e.what());
        }
    };
    return hooks;
}

}  // namespace arvane::drivers
