#include "drivers/s7/S7Settings.h"

#include "core/base/Ascii.h"

#include <nlohmann/json.hpp>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers {

std::optional<S7Options> readS7Settings(const std::string&, const nlohmann::json& entry) {
    S7Options options;
    options.host = resolveHostAddress(entry);
    if (options.host.empty())
        return refuse(
            "[DeviceConnectionManager] siemens-s7 device has no host address (set \"host\" or \"endpoint\") — "
            "skipping device.");
    if (const auto port = intSetting(entry, "port")) {
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] siemens-s7 port {} out of range [1,65535] — skipping device.", *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto rack = intSetting(entry, "rack")) {
        if (*rack < 0 || *rack > 7)
            return refuse("[DeviceConnectionManager] siemens-s7 rack {} out of range [0,7] — skipping device.", *rack);
        options.rack = *rack;
    }
    const std::string plcType = entry.value("plcType", std::string{});
    const std::string family = entry.value("family", plcType);
    const std::string lowered = core::lowerAscii(family);
    if (lowered.empty() || lowered == "s7-1200" || lowered == "s7_1200") options.family = 0;
    else if (lowered == "s7-1500" || lowered == "s7_1500") options.family = 1;
    else if (lowered == "s7-300" || lowered == "s7_300") options.family = 2;
    else if (lowered == "s7-400" || lowered == "s7_400") options.family = 3;
    else
        return refuse(
            "[DeviceConnectionManager] siemens-s7 unknown family '{}' (expected s7-1200/s7-1500/s7-300/s7-400) — "
            "skipping device.",
            family);
    if (const auto slot = intSetting(entry, "slot")) {
        if (*slot < 0 || *slot > 31)
            return refuse("[DeviceConnectionManager] siemens-s7 slot {} out of range [0,31] — skipping device.", *slot);
        options.slot = *slot;
    }
    if (const auto timeout = intSetting(entry, "timeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] siemens-s7 timeoutMs {} must be positive — skipping device.",
                          *timeout);
        options.timeoutMs = *timeout;
    }
    if (const auto pdu = intSetting(entry, "pduSize")) {
        if (*pdu < 1 || *pdu > 65535)
            return refuse("[DeviceConnectionManager] siemens-s7 pduSize {} out of range [1,65535] — skipping device.",
                          *pdu);
        options.pduSize = static_cast<std::uint16_t>(*pdu);
    }
    return options;
}

}  // namespace arvane::drivers
