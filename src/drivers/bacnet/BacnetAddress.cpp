/*
 * Turns tag texts into BACnet object addresses and maps object types to and from their numbers.
 * parse() checks prefix, then instance, then range, and stops at the first fault with one log
 * line.
 */
#include "drivers/bacnet/BacnetAddress.h"

#include <array>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "drivers/AddressText.h"

namespace arvane::drivers {
namespace {

constexpr std::array<std::pair<const char*, BacnetObjectType>, 6> kPrefixes{{
    {"AI", BacnetObjectType::AnalogInput},
    {"AO", BacnetObjectType::AnalogOutput},
    {"AV", BacnetObjectType::AnalogValue},
    {"BI", BacnetObjectType::BinaryInput},
    {"BO", BacnetObjectType::BinaryOutput},
    {"BV", BacnetObjectType::BinaryValue},
}};

}  // namespace

// "AI3" matches AnalogInput, and the rest, "3", becomes instance 3. "AI" alone ends at the size
// check, which gives it a clearer message than the number parser would.
std::optional<BacnetAddress> BacnetAddress::parse(const std::string& text) {
    const auto type = matchTwoLetterPrefix(text, kPrefixes);
    if (!type) {
        spdlog::error("[BacnetAddress] Unrecognized object-type prefix in '{}' (expected AI/AO/AV/BI/BO/BV)",
                      text);
        return std::nullopt;
    }
    if (text.size() == 2) {
        spdlog::error("[BacnetAddress] Missing instance number in '{}'", text);
        return std::nullopt;
    }
    const auto instance = parseDecimal32(std::string_view(text).substr(2));
    if (!instance) {
        spdlog::error("[BacnetAddress] Malformed instance number in '{}'", text);
        return std::nullopt;
    }
    // The largest instance is 2^22 - 1, so "AV4194303" passes and "AV4194304" is refused.
    if (*instance > kBacnetMaxInstance) {
        spdlog::error("[BacnetAddress] Instance {} in '{}' exceeds the 22-bit maximum ({})", *instance, text,
                      kBacnetMaxInstance);
        return std::nullopt;
    }
    return BacnetAddress{*type, *instance};
}

bool isInputObject(BacnetObjectType type) {
    return type == BacnetObjectType::AnalogInput || type == BacnetObjectType::BinaryInput;
}

bool isAnalogObject(BacnetObjectType type) {
    // Relies on the enumerators' values: the analog types are 0 to 2 and the binary ones 3 to 5.
    // Renumbering the enum would break both tests.
    return static_cast<std::uint32_t>(type) <= 2;
}

bool isBinaryObject(BacnetObjectType type) {
    const auto n = static_cast<std::uint32_t>(type);
    return n >= 3 && n <= 5;
}

std::uint32_t objectTypeNumber(BacnetObjectType type) {
    const auto n = static_cast<std::uint32_t>(type);
    // AnalogInput takes the fallback branch and still gets its own number, 0.
    return (n >= 1 && n <= 5) ? n : 0;
}

std::optional<BacnetObjectType> objectTypeFromNumber(std::uint32_t number) {
    // The check must precede the cast, which would accept a number that has no enumerator.
    if (number > 5) return std::nullopt;
    return static_cast<BacnetObjectType>(number);
}

}  // namespace arvane::drivers
