#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <spdlog/spdlog.h>

namespace arvane::drivers {

// Readers of one element of the configuration's deviceConnections array. The
// readers with a fallback raise the JSON library's type error for a member of
// an unsuitable type; the address readers ignore such members.

// The driver key ("modbus-tcp", "opc-ua", ...) or empty when the entry names none.
std::string resolveDriverKey(const nlohmann::json& entry);
// Address of an Allen-Bradley device: gateway, host, then endpoint.
std::string resolveGatewayAddress(const nlohmann::json& entry);
// Address of an S7, FINS, BACnet/IP or DNP3 device: host, then endpoint.
std::string resolveHostAddress(const nlohmann::json& entry);
// A text member, or the fallback when it is missing or empty.
std::string stringSetting(const nlohmann::json& entry, const std::string& member, const std::string& fallback);
// Integer settings are taken only as JSON integers, cut to their low 32 bits;
// any other JSON type (or a missing member) gives nothing.
std::optional<std::int32_t> intSetting(const nlohmann::json& entry, const char* key);
// A text member of a JSON string; nothing for any other type.
std::optional<std::string> textChoice(const nlohmann::json& entry, const char* key);
// Sets the target from a JSON boolean; any other type leaves it as it was.
void boolSetting(const nlohmann::json& entry, const char* key, bool& target);

// Logs a settings reader's refusal as its one line; the reader returns no
// settings right after.
template <typename... Args>
std::nullopt_t refuse(fmt::format_string<Args...> format, Args&&... args) {
    spdlog::error(format, std::forward<Args>(args)...);
    return std::nullopt;
}

// The display protocol of an Allen-Bradley entry: always "ab_eip".
std::string abDisplayProtocol(const nlohmann::json& entry);

// Pauses of a polled connection. Values under the floors would spin the poll
// thread against the device, so they are raised to them.
struct PollTiming {
    std::int64_t pollRateMs = 1000;
    std::int64_t reconnectDelayMs = 3000;
};
inline constexpr std::int64_t kMinPollRateMs = 10;
inline constexpr std::int64_t kMinReconnectDelayMs = 100;
PollTiming pollTimingOf(const nlohmann::json& entry);

// The state text ("invalid" or "disabled") of an entry that produced no running
// connection, or nothing for an entry without a name (or that is not an object).
struct EntryState {
    std::string name;
    std::string state;
};
std::optional<EntryState> entryStateOf(const nlohmann::json& entry);

}  // namespace arvane::drivers
