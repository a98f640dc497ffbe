#include "drivers/DriverFactory.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "drivers/DeviceEntry.h"
#include "drivers/modbus/ModbusDriver.h"

namespace arvane::drivers {

namespace {

// Integer settings are taken only as JSON integers, cut to their low 32 bits;
// any other JSON type leaves the default.
std::optional<std::int32_t> intSetting(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>())));
}

std::optional<std::string> textChoice(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void boolSetting(const nlohmann::json& entry, const char* key, bool& target) {
    if (!entry.is_object()) return;
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_boolean()) target = it->get<bool>();
}

// Logs the refusal; the reader returns no settings right after.
template <typename... Args>
std::nullopt_t refuse(fmt::format_string<Args...> format, Args&&... args) {
    spdlog::error(format, std::forward<Args>(args)...);
    return std::nullopt;
}

}  // namespace

std::optional<ModbusEndpoint> readModbusSettings(const std::string& key, const nlohmann::json& entry) {
    const bool click = key == "click" || key == "click-rtu";
    const bool serialKey = key == "modbus-rtu" || key == "click-rtu";
    std::string endpoint = stringSetting(entry, "endpoint", "");
    if (click) {
        const std::string scheme = key == "click" ? "modbus-tcp://" : "modbus-rtu://";
        if (endpoint.rfind("click://", 0) == 0) endpoint = scheme + endpoint.substr(8);
        else if (endpoint.rfind("click-rtu://", 0) == 0) endpoint = scheme + endpoint.substr(12);
        else if (endpoint.find("://") == std::string::npos) endpoint = scheme + endpoint;
    }
    auto settings = ModbusDriver::parseEndpoint(endpoint);
    if (!settings)
        return refuse("[DeviceConnectionManager] Malformed Modbus endpoint '{}' for driver '{}' — skipping device.",
                      endpoint, key);
    const bool serialEndpoint = settings->transport == static_cast<std::int32_t>(ModbusTransport::Rtu);
    if (serialEndpoint != serialKey)
        return refuse(
            "[DeviceConnectionManager] Endpoint '{}' transport does not match driver '{}' — skipping device.", endpoint,
            key);
    if (click) {
        settings->wordOrder = 1;
        settings->clickAddressing = static_cast<std::int32_t>(ModbusDialect::Click);
    }
    if (entry.is_object()) {
        if (const auto unitId = intSetting(entry, "unitId")) {
            if (*unitId < 1 || *unitId > 247)
                return refuse(
                    "[DeviceConnectionManager] Modbus unitId {} out of range [1,247] for driver '{}' — skipping "
                    "device.",
                    *unitId, key);
            settings->unitId = static_cast<std::uint8_t>(*unitId);
        }
        if (const auto order = textChoice(entry, "wordOrder")) {
            const auto lowered = core::lowerAscii(*order);
            if (lowered != "big" && lowered != "little")
                return refuse(
                    "[DeviceConnectionManager] Modbus wordOrder '{}' must be \"big\" or \"little\" for driver '{}' — "
                    "skipping device.",
                    *order, key);
            settings->wordOrder = lowered == "little" ? 1 : 0;
        }
        if (const auto order = textChoice(entry, "byteOrder")) {
            const auto lowered = core::lowerAscii(*order);
            if (lowered != "big" && lowered != "little")
                return refuse(
                    "[DeviceConnectionManager] Modbus byteOrder '{}' must be \"big\" or \"little\" for driver '{}' — "
                    "skipping device.",
                    *order, key);
            settings->byteOrder = lowered == "little" ? 1 : 0;
        }
        if (const auto timeout = intSetting(entry, "timeoutMs")) {
            if (*timeout <= 0)
                return refuse(
                    "[DeviceConnectionManager] Modbus timeoutMs {} must be positive for driver '{}' — skipping device.",
                    *timeout, key);
            settings->timeoutMs = *timeout;
        }
    }
    return settings;
}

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
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] {} port {} out of range [1,65535] — skipping device.", key, *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto timeout = intSetting(entry, "timeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] {} timeoutMs {} must be positive — skipping device.", key, *timeout);
        options.timeoutMs = *timeout;
    }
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
        if (*words > kFinsMaxWordsPerRead) {
            spdlog::warn("[DeviceConnectionManager] {} maxWordsPerRead {} exceeds the FINS limit — clamped to {}.", key,
                         *words, kFinsMaxWordsPerRead);
            options.maxWordsPerRead = kFinsMaxWordsPerRead;
        }
    }
    return options;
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

std::optional<BacnetOptions> readBacnetSettings(const std::string&, const nlohmann::json& entry) {
    BacnetOptions options;
    options.host = resolveHostAddress(entry);
    if (options.host.empty())
        return refuse(
            "[DeviceConnectionManager] bacnet-ip device has no host address (set \"host\" or \"endpoint\") — skipping "
            "device.");
    if (const auto port = intSetting(entry, "port")) {
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] bacnet-ip port {} out of range [1,65535] — skipping device.", *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto timeout = intSetting(entry, "timeoutMs")) {
        if (*timeout <= 0)
            return refuse("[DeviceConnectionManager] bacnet-ip timeoutMs {} must be positive — skipping device.",
                          *timeout);
        options.timeoutMs = *timeout;
    }
    if (const auto objects = intSetting(entry, "maxObjectsPerRequest")) {
        if (*objects <= 0)
            return refuse(
                "[DeviceConnectionManager] bacnet-ip maxObjectsPerRequest {} must be positive — skipping device.",
                *objects);
        options.maxObjectsPerRequest = static_cast<std::uint64_t>(*objects);
    }
    if (const auto priority = intSetting(entry, "writePriority")) {
        if (*priority < 1 || *priority > 16)
            return refuse("[DeviceConnectionManager] bacnet-ip writePriority {} out of range [1,16] — skipping device.",
                          *priority);
        options.writePriority = static_cast<std::uint8_t>(*priority);
    }
    return options;
}

std::optional<Dnp3Options> readDnp3Settings(const std::string&, const nlohmann::json& entry) {
    Dnp3Options options;
    options.host = resolveHostAddress(entry);
    if (options.host.empty())
        return refuse(
            "[DeviceConnectionManager] dnp3 device has no host address (set \"host\" or \"endpoint\") — skipping "
            "device.");
    if (const auto port = intSetting(entry, "port")) {
        if (*port < 1 || *port > 65535)
            return refuse("[DeviceConnectionManager] dnp3 port {} out of range [1,65535] — skipping device.", *port);
        options.port = static_cast<std::uint16_t>(*port);
    }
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
    if (const auto every = intSetting(entry, "eventPollEveryNCycles")) {
        if (*every < 1)
            return refuse("[DeviceConnectionManager] dnp3 eventPollEveryNCycles {} must be >= 1 — skipping device.",
                          *every);
        options.eventPollEveryNCycles = *every;
    }
    return options;
}

}  // namespace arvane::drivers
