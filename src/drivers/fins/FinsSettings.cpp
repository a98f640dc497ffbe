/*
 * Turns one JSON device entry into the record the driver runs on. The checks run in a fixed order
 * and the first bad setting ends them, so at most one fault is reported per device. A setting for
 * which intSetting yields nothing keeps the default from FinsOptions.
 */
#include "drivers/fins/FinsSettings.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers {

std::optional<FinsOptions> readFinsSettings(const std::string& key, const nlohmann::json& entry) {
    FinsOptions options;
    options.transport = key == "omron-fins-udp" ? 1 : 0;
    options.host = resolveHostAddress(entry);
    if (options.host.empty())
        return refuse(
            "[DeviceConnectionManager] {} device has no host address (set \"host\" or \"endpoint\") — skipping "
            "device.",
            key);
    if (const auto port = intSetting(entry, "port")) {
        // The range is tested before the narrowing cast; 65537 would otherwise turn into port 1.
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] {} port {} out of range [1,65535] — skipping device.", key, *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto timeout = intSetting(entry, "timeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] {} timeoutMs {} must be positive — skipping device.", key, *timeout);
        options.timeoutMs = *timeout;
    }
    // The default of -1 can only be kept by leaving the setting out: an explicit -1 fails the
    // range test and refuses the device. The same goes for remoteNode.
    if (const auto node = intSetting(entry, "localNode")) {
        if (*node < 0 || *node > 255)
            return refuse("[DeviceConnectionManager] {} localNode {} out of range [0,255] — skipping device.", key, *node);
        options.localNode = *node;
    }
    if (const auto node = intSetting(entry, "remoteNode")) {
        if (*node < 0 || *node > 255)
            return refuse("[DeviceConnectionManager] {} remoteNode {} out of range [0,255] — skipping device.", key,
                          *node);
        options.remoteNode = *node;
    }
    if (const auto words = intSetting(entry, "maxWordsPerRead")) {
        if (*words <= 0)
            return refuse("[DeviceConnectionManager] {} maxWordsPerRead {} must be positive — skipping device.", key,
                          *words);
        options.maxWordsPerRead = *words;
        // Too large a value is lowered, not refused: 2000 gives a warning and 990. This bound also
        // keeps block counts within the 16 bits readRows casts them to.
        if (*words > kFinsMaxWordsPerRead) {
            spdlog::warn("[DeviceConnectionManager] {} maxWordsPerRead {} exceeds the FINS limit — clamped to {}.", key,
                         *words, kFinsMaxWordsPerRead);
            options.maxWordsPerRead = kFinsMaxWordsPerRead;
        }
    }
    return options;
}

}  // namespace arvane::drivers
