/*
 * Turns one device entry into a finished Modbus endpoint, or refuses it at the first fault. The
 * endpoint text is parsed first, the CLICK defaults are laid over the result, and the entry's own
 * members come last, so an explicit setting wins over a default.
 */
#include "drivers/modbus/ModbusSettings.h"

#include "core/base/Ascii.h"

#include <nlohmann/json.hpp>

#include "drivers/DeviceEntry.h"
#include "drivers/modbus/ModbusDriver.h"

namespace arvane::drivers {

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
    // Catches a TCP endpoint under a serial key and the reverse, including a CLICK entry that
    // spelled out the wrong Modbus scheme.
    if (serialEndpoint != serialKey)
        return refuse(
            "[DeviceConnectionManager] Endpoint '{}' transport does not match driver '{}' — skipping device.", endpoint,
            key);
    if (click) {
        // Low word first is only the CLICK default. It is set before the entry is read, so
        // "wordOrder": "big" can still turn it back to 0.
        settings->wordOrder = 1;
        settings->clickAddressing = static_cast<std::int32_t>(ModbusDialect::Click);
    }
    if (entry.is_object()) {
        if (const auto unitId = intSetting(entry, "unitId")) {
            // The range is tested on the full integer, before narrowing to 8 bits would let 257
            // pass as 1.
            if (*unitId < 1 || *unitId > 247)
                return refuse(
                    "[DeviceConnectionManager] Modbus unitId {} out of range [1,247] for driver '{}' — skipping "
                    "device.",
                    *unitId, key);
            settings->unitId = static_cast<std::uint8_t>(*unitId);
        }
        if (const auto order = textChoice(entry, "wordOrder")) {
            const auto lowered = core::lowerAscii(*order);
            // The comparison ignores case, so "Little" is accepted, while the log line quotes the
            // text as it was written.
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

}  // namespace arvane::drivers
