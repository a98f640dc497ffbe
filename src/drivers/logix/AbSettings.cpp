#include "drivers/logix/AbSettings.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "drivers/DeviceEntry.h"

namespace arvane::drivers {

ABPlcFamily abPlcFamily(const std::string& plcType) {
    const std::string t = core::lowerAscii(plcType);
    if (t == "clgx" || t == "controllogix" || t == "contrologix" || t == "compactlogix" || t == "lgx" || t == "logix")
        return ABPlcFamily::Logix;
    if (t == "mlgx800" || t == "micro800" || t == "micrologix800") return ABPlcFamily::Micro800;
    return ABPlcFamily::Other;
}

std::string abDefaultPath(const std::string& plcType) {
    return abPlcFamily(plcType) == ABPlcFamily::Logix ? "1,0" : "";
}

std::string abEffectivePath(const std::string& plcType, const std::string& configuredPath) {
    return abPlcFamily(plcType) == ABPlcFamily::Micro800 ? std::string{} : configuredPath;
}

std::string abConnectionAttributes(const std::string& protocol, const std::string& gateway, const std::string& path,
                                   const std::string& plcType) {
    const auto effective = abEffectivePath(plcType, path);
    if (effective.empty() && !path.empty())
        spdlog::warn("[ABDriver] {} takes no connection path; ignoring the stored path '{}' for {}", plcType, path,
                     gateway);
    if (effective.empty()) return fmt::format("protocol={}&gateway={}&plc={}", protocol, gateway, plcType);
    return fmt::format("protocol={}&gateway={}&path={}&plc={}", protocol, gateway, effective, plcType);
}

std::optional<ABDriverOptions> readAbSettings(const std::string&, const nlohmann::json& entry) {
    ABDriverOptions options;
    options.gateway = resolveGatewayAddress(entry);
    if (options.gateway.empty())
        return refuse(
            "[DeviceConnectionManager] ab-eip device has no gateway address (set \"gateway\" or \"endpoint\") — "
            "skipping device.");
    const std::string plcType = stringSetting(entry, "plcType", "controllogix");
    options.path = stringSetting(entry, "path", abDefaultPath(plcType));

    std::int64_t timeout = 0;
    if (const auto it = entry.find("timeoutMs"); it != entry.end()) {
        if (it->is_number_float()) {
            const double d = std::trunc(it->get<double>());
            timeout = std::isfinite(d) ? static_cast<std::int64_t>(std::clamp(d, -9.0e18, 9.0e18)) : 0;
        } else if (it->is_boolean()) {
            timeout = it->get<bool>() ? 1 : 0;
        } else {
            timeout = it->get<std::int64_t>();  // raises the type error for non-numbers
        }
    }

    if (const auto it = entry.find("maxConcurrentReads"); it != entry.end()) {
        if (!it->is_number_integer())
            return refuse("[DeviceConnectionManager] ab-eip maxConcurrentReads must be a whole number — skipping device.");
        const std::int64_t reads = it->is_number_unsigned()
                                       ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                             it->get<std::uint64_t>(),
                                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                                       : it->get<std::int64_t>();
        if (reads < 1 || reads > 1000)
            return refuse(
                "[DeviceConnectionManager] ab-eip maxConcurrentReads {} out of range [{},{}] — skipping device.", reads,
                1, 1000);
        options.maxConcurrentReads = static_cast<std::int32_t>(reads);
    }

    spdlog::info("[DeviceConnectionManager] ab-eip device at '{}': plcType '{}', path '{}', maxConcurrentReads {}.",
                 options.gateway, plcType, abEffectivePath(plcType, options.path), options.maxConcurrentReads);
    const std::string protocol = abDisplayProtocol(entry);
    options.attributes = abConnectionAttributes(protocol, options.gateway, options.path, plcType);
    options.timeoutMs = timeout > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(timeout, std::numeric_limits<std::int32_t>::max()))
                                    : 5000;
    return options;
}

}  // namespace arvane::drivers
