#pragma once
// Finding ONVIF cameras with a WS-Discovery Probe by UDP multicast and
// reading their ProbeMatch replies into a de-duplicated, sorted list.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::video {

struct DiscoveredCamera {
    std::string endpoint;
    std::string address;
    std::string xaddr;
    std::string name;
    std::string hardware;
    std::string location;
};

// Sends the probe and returns the reply datagrams received within the time.
using ProbeTransport = std::function<std::vector<std::string>(const std::string& probe, int waitMs)>;

inline constexpr std::size_t kMaxProbeReplies = 512;

// The standard transport: one datagram to 239.255.255.250:3702 from every
// up, multicast-capable, non-loopback, non-link-local IPv4 interface. When
// `onlyAddresses` is not empty, only interfaces with one of those addresses
// are used.
ProbeTransport udpMulticastProbe(std::vector<std::string> onlyAddresses = {});

std::string probeEnvelope(const std::string& messageId);
// Only replies whose RelatesTo names `messageId` (the probe's, without its
// "uuid:" prefix) are read: a match nobody asked for is not a camera.
std::vector<DiscoveredCamera> parseProbeMatches(const std::vector<std::string>& replies, const std::string& messageId);
std::vector<DiscoveredCamera> discoverOnvif(const ProbeTransport& transport, int waitMs);
nlohmann::json discoveredCameraToJson(const DiscoveredCamera& camera);

}  // namespace arvane::video
