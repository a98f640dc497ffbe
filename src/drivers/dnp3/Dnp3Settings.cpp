/*
 * Turns the JSON entry of a DNP3 device into a Dnp3Options record. Settings are checked one after
 * another, and the first bad one ends the work through refuse, so a later fault in the same entry
 * goes unreported until the earlier one is corrected. Only the host is required: a setting that
 * the lookup helpers do not return keeps the default declared in Dnp3Options.
 */
#include "drivers/dnp3/Dnp3Settings.h"

#include <nlohmann/json.hpp>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers {

std::optional<Dnp3Options> readDnp3Settings(const std::string&, const nlohmann::json& entry) {
    Dnp3Options options;
    options.host = resolveHostAddress(entry);
    if (options.host.empty())
        return refuse(
            "[DeviceConnectionManager] dnp3 device has no host address (set \"host\" or \"endpoint\") — skipping "
            "device.");
    // The range check has to come before the cast: narrowed to 16 bits, 65536 would become port 0
    // and 70000 would become 4464.
    if (const auto port = intSetting(entry, "port")) {
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] dnp3 port {} out of range [1,65535] — skipping device.", *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
    // Zero is accepted here, unlike for the port, because the whole 16-bit range is allowed for
    // both addresses.
    if (const auto address = intSetting(entry, "masterAddress")) {
        if (*address < 0 || *address > 65535)
            return refuse("[DeviceConnectionManager] dnp3 masterAddress {} out of range [0,65535] — skipping device.",
                          *address);
        options.masterAddress = static_cast<std::uint16_t>(*address);
    }
    if (const auto address = intSetting(entry, "outstationAddress")) {
        if (*address < 0 || *address > 65535)
            return refuse(
                "[DeviceConnectionManager] dnp3 outstationAddress {} out of range [0,65535] — skipping device.",
                *address);
        options.outstationAddress = static_cast<std::uint16_t>(*address);
    }
    if (const auto timeout = intSetting(entry, "timeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] dnp3 timeoutMs {} must be positive — skipping device.", *timeout);
        options.timeoutMs = *timeout;
    }
    if (const auto timeout = intSetting(entry, "selectTimeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] dnp3 selectTimeoutMs {} must be positive — skipping device.",
                          *timeout);
        options.selectTimeoutMs = *timeout;
    }
    // The accepted texts map to the numbers documented at Dnp3Options::controlMode; without the
    // setting the mode stays 0, select-before-operate.
    if (const auto mode = textChoice(entry, "controlMode")) {
        if (*mode == "select-before-operate") options.controlMode = 0;
        else if (*mode == "direct-operate") options.controlMode = 1;
        else
            return refuse(
                "[DeviceConnectionManager] dnp3 controlMode '{}' unrecognized (expected \"select-before-operate\" or "
                "\"direct-operate\") — skipping device.",
                *mode);
    }
    boolSetting(entry, "pollClass1Events", options.pollClass1Events);
    boolSetting(entry, "pollClass2Events", options.pollClass2Events);
    boolSetting(entry, "pollClass3Events", options.pollClass3Events);
    // Zero is refused too, so a finished record has an interval of at least 1.
    if (const auto every = intSetting(entry, "eventPollEveryNCycles")) {
        if (*every < 1)
            return refuse("[DeviceConnectionManager] dnp3 eventPollEveryNCycles {} must be >= 1 — skipping device.",
                          *every);
        options.eventPollEveryNCycles = *every;
    }
    return options;
}

}  // namespace arvane::drivers
