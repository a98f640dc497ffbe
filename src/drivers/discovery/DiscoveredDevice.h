#pragma once

// The candidate devices of one search and the result that carries them.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/discovery/DiscoveryRequest.h"

namespace arvane::drivers::discovery {

struct DiscoveredDevice {
    DiscoveryProtocol protocol = DiscoveryProtocol::AbEip;
    std::string suggestedName;
    std::string address;
    std::uint16_t port = 0;
    std::string endpoint;
    nlohmann::json identity = nlohmann::json::object();
    std::string note;
    bool alreadyConfigured = false;
    bool recommended = true;
    nlohmann::json device = nlohmann::json::object();
};

// A search that could not do its work: which one, and why.
struct SearchFailure {
    DiscoveryProtocol protocol = DiscoveryProtocol::AbEip;
    std::string error;
};

struct DiscoveryResult {
    std::vector<DiscoveredDevice> devices;
    std::vector<std::string> warnings;
    std::vector<std::string> broadcastTargets;
    std::uint64_t hostsScanned = 0;
    bool truncated = false;
    std::int64_t elapsedMs = 0;
    std::vector<SearchFailure> failures;
};

nlohmann::json discoveredDeviceToJson(const DiscoveredDevice& device);
nlohmann::json discoveryResultToJson(const DiscoveryResult& result);
// Throws the JSON library's type error when an entry's "driver", "endpoint"
// or "host" is present but not a text.
void markAlreadyConfigured(DiscoveryResult& result, const nlohmann::json& deviceConnections);
std::string endpointHost(const std::string& text);
std::int32_t endpointPort(const std::string& text, std::int32_t fallback);
std::string discoverySummary(const DiscoveryRequest& request, std::size_t deviceCount);

}  // namespace arvane::drivers::discovery
