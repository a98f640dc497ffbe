#include "drivers/DriverSettings.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

}  // namespace arvane::drivers
