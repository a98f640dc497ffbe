#include "drivers/DeviceEntry.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace arvane::drivers {

namespace {

std::string firstNonEmptyString(const nlohmann::json& entry, std::initializer_list<const char*> members) {
    if (!entry.is_object()) return {};
    for (const char* member : members) {
        const auto it = entry.find(member);
        if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return {};
}

// Integer or fractional numbers, truncated toward zero into 32 bits.
std::int64_t int32Member(const nlohmann::json& entry, const char* member, std::int32_t fallback) {
    const auto it = entry.find(member);
    if (it == entry.end()) return fallback;
    return it->get<std::int32_t>();
}

}  // namespace

std::string resolveDriverKey(const nlohmann::json& entry) {
    if (entry.is_object()) {
        const auto it = entry.find("driver");
        if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    const auto endpoint = entry.value("endpoint", std::string{});
    if (endpoint.size() >= 4 && endpoint.compare(0, 4, "opc.") == 0) return "opc-ua";
    return {};
}

std::string resolveGatewayAddress(const nlohmann::json& entry) {
    return firstNonEmptyString(entry, {"gateway", "host", "endpoint"});
}

std::string resolveHostAddress(const nlohmann::json& entry) {
    return firstNonEmptyString(entry, {"host", "endpoint"});
}

std::string stringSetting(const nlohmann::json& entry, const std::string& member, const std::string& fallback) {
    const auto text = entry.value(member, std::string{});
    return text.empty() ? fallback : text;
}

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

std::string abDisplayProtocol(const nlohmann::json& entry) {
    static const std::string kProtocol = "ab_eip";
    const auto own = entry.value("protocol", std::string{});
    std::string normalised = own;
    std::transform(normalised.begin(), normalised.end(), normalised.begin(), [](unsigned char c) {
        return c == '-' ? '_' : static_cast<char>(std::tolower(c));
    });
    if (normalised != kProtocol && !own.empty())
        spdlog::debug("[DeviceConnectionManager] Ignoring display protocol '{}' for an ab-eip device; using '{}'.", own,
                      kProtocol);
    return kProtocol;
}

PollTiming pollTimingOf(const nlohmann::json& entry) {
    PollTiming timing;
    timing.pollRateMs = std::max(int32Member(entry, "pollRateMs", 1000), kMinPollRateMs);
    timing.reconnectDelayMs = std::max(int32Member(entry, "reconnectDelayMs", 3000), kMinReconnectDelayMs);
    return timing;
}

std::optional<EntryState> entryStateOf(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto name = entry.value("name", std::string{});
    if (name.empty()) return std::nullopt;
    const bool enabled = entry.value("enabled", true);
    return EntryState{std::move(name), enabled ? "invalid" : "disabled"};
}

}  // namespace arvane::drivers
