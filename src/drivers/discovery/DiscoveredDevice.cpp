#include "drivers/discovery/DiscoveredDevice.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers::discovery {

using nlohmann::json;

namespace {

// Scheme gone, path and query cut; the part both endpoint readers look at.
std::string authorityOf(const std::string& text) {
    std::string rest = text;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    if (const auto cut = rest.find_first_of("/?"); cut != std::string::npos) rest = rest.substr(0, cut);
    return rest;
}

std::string textMember(const json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end()) return {};
    return it->get<std::string>();
}

// The address the device connection manager connects an entry to, read the
// way it reads it, so an entry counts as configured exactly when it would
// reach the device.
std::string configuredAddress(DiscoveryProtocol protocol, const json& element) {
    switch (protocol) {
        case DiscoveryProtocol::AbEip: return resolveGatewayAddress(element);
        case DiscoveryProtocol::BacnetIp: return resolveHostAddress(element);
        default: return textMember(element, "endpoint");
    }
}

bool matches(const DiscoveredDevice& device, const json& element) {
    if (!element.is_object()) return false;
    std::string driver = textMember(element, "driver");
    if (driver == "click") driver = "modbus-tcp";
    if (driver != protocolName(device.protocol)) return false;
    const std::string endpoint = configuredAddress(device.protocol, element);
    if (endpoint.empty() || endpointHost(endpoint) != endpointHost(device.address)) return false;
    switch (device.protocol) {
        case DiscoveryProtocol::ModbusTcp:
            return endpointPort(endpoint, 502) == device.port;
        case DiscoveryProtocol::BacnetIp: {
            const auto port = element.find("port");
            if (port != element.end() && port->is_number_integer()) {
                if (port->is_number_unsigned()) return port->get<std::uint64_t>() == device.port;
                return port->get<std::int64_t>() == device.port;
            }
            return endpointPort(endpoint, 47808) == device.port;
        }
        default:
            return true;
    }
}

}  // namespace

json discoveredDeviceToJson(const DiscoveredDevice& d) {
    return json{{"protocol", std::string(protocolName(d.protocol))},
                {"suggestedName", d.suggestedName},
                {"address", d.address},
                {"port", d.port},
                {"endpoint", d.endpoint},
                {"identity", d.identity},
                {"note", d.note},
                {"alreadyConfigured", d.alreadyConfigured},
                {"recommended", d.recommended},
                {"device", d.device}};
}

json discoveryResultToJson(const DiscoveryResult& r) {
    json devices = json::array();
    for (const auto& d : r.devices) devices.push_back(discoveredDeviceToJson(d));
    json failures = json::array();
    for (const auto& f : r.failures)
        failures.push_back({{"protocol", std::string(protocolName(f.protocol))}, {"error", f.error}});
    return json{{"devices", std::move(devices)},
                {"warnings", r.warnings},
                {"broadcastTargets", r.broadcastTargets},
                {"hostsScanned", r.hostsScanned},
                {"truncated", r.truncated},
                {"elapsedMs", r.elapsedMs},
                {"failures", std::move(failures)}};
}

void markAlreadyConfigured(DiscoveryResult& result, const json& deviceConnections) {
    if (!deviceConnections.is_array()) return;
    for (auto& device : result.devices) {
        for (const auto& element : deviceConnections) {
            if (matches(device, element)) {
                device.alreadyConfigured = true;
                break;
            }
        }
    }
}

std::string endpointHost(const std::string& text) {
    std::string rest = authorityOf(text);
    if (rest.empty()) return {};
    const auto last = rest.rfind(':');
    if (last != std::string::npos && last == rest.find(':')) rest = rest.substr(0, last);
    for (auto& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return rest;
}

std::int32_t endpointPort(const std::string& text, std::int32_t fallback) {
    const std::string rest = authorityOf(text);
    if (rest.empty()) return fallback;
    const auto first = rest.find(':');
    if (first == std::string::npos || first != rest.rfind(':')) return fallback;
    const std::string tail = rest.substr(first + 1);
    const char* begin = tail.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return fallback;
    return static_cast<std::int32_t>(value);
}

std::string discoverySummary(const DiscoveryRequest& request, std::size_t deviceCount) {
    std::string out = "protocols=";
    for (std::size_t i = 0; i < request.protocols.size(); ++i) {
        if (i > 0) out += ",";
        out += protocolName(request.protocols[i]);
    }
    if (request.cidr) out += " cidr=" + *request.cidr;
    if (request.broadcast) out += " broadcast=" + *request.broadcast;
    out += " results=" + std::to_string(deviceCount);
    return out;
}

}  // namespace arvane::drivers::discovery
