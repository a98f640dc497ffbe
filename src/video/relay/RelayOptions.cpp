/*
 * Maps a JSON settings object to RelayOptions and back. Numbers go through clampedNumber, and when
 * it returns false the struct's default stays in place; the transport and the server list are read
 * separately. Fields without a JSON key here, such as openTimeoutMs, keep their defaults and are
 * not written out.
 */
#include "video/relay/RelayOptions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace arvane::video {

using nlohmann::json;

namespace {

// The clamped, truncated value of a numeric member, or nothing when the member is missing or not a number.
bool clampedNumber(const json& settings, const char* key, double low, double high, double& out) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_number()) return false;
    // Clamping comes before the callers' integer casts, so a value like 1e30 cannot overflow them.
    // Truncation turns 2.9 into 2.
    out = std::trunc(std::clamp(it->get<double>(), low, high));
    return true;
}

}  // namespace

RelayOptions parseRelayOptions(const json& settings) {
    RelayOptions options;
    // A null or an array gives plain defaults; value() further down would throw on anything but an
    // object.
    if (!settings.is_object()) return options;
    double value = 0;
    if (clampedNumber(settings, "maxCameras", 1, 64, value)) options.maxCameras = static_cast<std::uint64_t>(value);
    if (clampedNumber(settings, "maxViewersPerCamera", 1, 256, value))
        options.maxViewersPerCamera = static_cast<std::uint64_t>(value);
    if (clampedNumber(settings, "maxSessions", 1, 1024, value)) options.maxSessions = static_cast<std::uint64_t>(value);
    if (clampedNumber(settings, "idleSeconds", 1, 3600, value)) options.idleMs = static_cast<std::int64_t>(value) * 1000;
    if (clampedNumber(settings, "reconnectMinMs", 100, 60000, value))
        options.reconnectMinMs = static_cast<std::int64_t>(value);
    if (clampedNumber(settings, "reconnectMaxMs", 1000, 600000, value))
        options.reconnectMaxMs = static_cast<std::int64_t>(value);
    // Has to follow both reads: a minimum of 45000 with the default maximum of 30000 raises the
    // maximum to 45000.
    options.reconnectMaxMs = std::max(options.reconnectMaxMs, options.reconnectMinMs);
    if (clampedNumber(settings, "icePort", 0, 65535, value)) options.icePort = static_cast<std::uint16_t>(value);
    const std::string transport = settings.value("rtspTransport", std::string());
    // Anything but exactly "udp", a missing key included, selects tcp.
    options.rtspTransport = transport == "udp" ? "udp" : "tcp";
    if (const auto servers = settings.find("iceServers"); servers != settings.end() && servers->is_array())
        for (const auto& server : *servers)
            if (server.is_string() && !server.get_ref<const std::string&>().empty())
                options.iceServers.push_back(server.get<std::string>());
    return options;
}

json relayOptionsToJson(const RelayOptions& options) {
    // idleMs goes back to whole seconds, so 1500 would be written as 1.
    return json{{"maxCameras", options.maxCameras},
                {"maxViewersPerCamera", options.maxViewersPerCamera},
                {"maxSessions", options.maxSessions},
                {"idleSeconds", options.idleMs / 1000},
                {"reconnectMinMs", options.reconnectMinMs},
                {"reconnectMaxMs", options.reconnectMaxMs},
                {"rtspTransport", options.rtspTransport},
                {"iceServers", options.iceServers},
                {"icePort", options.icePort}};
}

}  // namespace arvane::video
