/*
 * Translates between tag address texts and DNP3 object groups. parse turns a text into an object
 * type and an index, staticGroupOf and eventGroupOf name the groups under which that point appears
 * in an answer, and dnp3PointName leads back from group and index to the text. These mappings have
 * to agree with each other and with the prefix table, or a value would be filed under another tag.
 */
#include "drivers/dnp3/Dnp3Address.h"

#include <array>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "drivers/AddressText.h"

namespace arvane::drivers {
namespace {

constexpr std::array<std::pair<const char*, Dnp3ObjectType>, 5> kPrefixes{{
    {"BI", Dnp3ObjectType::BinaryInput},
    {"BO", Dnp3ObjectType::BinaryOutput},
    {"AI", Dnp3ObjectType::AnalogInput},
    {"AO", Dnp3ObjectType::AnalogOutput},
    {"CT", Dnp3ObjectType::Counter},
}};

}  // namespace

std::optional<Dnp3Address> Dnp3Address::parse(const std::string& text) {
    const auto type = matchTwoLetterPrefix(text, kPrefixes);
    if (!type) {
        spdlog::error("[Dnp3Address] Unrecognized object-type prefix in '{}' (expected BI/BO/AI/AO/CT)", text);
        return std::nullopt;
    }
    // A bare prefix is caught apart from a malformed number, so that the log can say the index is
    // missing.
    if (text.size() == 2) {
        spdlog::error("[Dnp3Address] Missing point index in '{}'", text);
        return std::nullopt;
    }
    const auto index = parseDecimal32(std::string_view(text).substr(2));
    if (!index) {
        spdlog::error("[Dnp3Address] Malformed point index in '{}'", text);
        return std::nullopt;
    }
    // "AI255" is the last accepted index; "AI256" is a well-formed number but does not fit the one
    // octet a request has for it.
    if (*index > kDnp3MaxPointIndex) {
        spdlog::error("[Dnp3Address] Index {} in '{}' exceeds the 8-bit maximum this driver encodes ({})", *index, text,
                      kDnp3MaxPointIndex);
        return std::nullopt;
    }
    return Dnp3Address{*type, *index};
}

// Relies on the two binary types being numbered 0 and 1.
bool isBinary(Dnp3ObjectType type) {
    return static_cast<std::uint32_t>(type) < 2;
}

bool isAnalog(Dnp3ObjectType type) {
    const auto n = static_cast<std::uint32_t>(type);
    return n == 2 || n == 3;
}

// Inputs are even and outputs odd up to 3; the counter, 4, is neither binary, analog nor an
// output.
bool isOutput(Dnp3ObjectType type) {
    const auto n = static_cast<std::uint32_t>(type);
    return n == 1 || n == 3;
}

std::uint8_t staticGroupOf(Dnp3ObjectType type) {
    switch (type) {
        case Dnp3ObjectType::BinaryInput: return 1;
        case Dnp3ObjectType::BinaryOutput: return 10;
        case Dnp3ObjectType::AnalogInput: return 30;
        case Dnp3ObjectType::AnalogOutput: return 40;
        case Dnp3ObjectType::Counter: return 20;
    }
    return 0;
}

std::optional<std::uint8_t> eventGroupOf(Dnp3ObjectType type) {
    if (type == Dnp3ObjectType::BinaryInput) return 2;
    if (type == Dnp3ObjectType::AnalogInput) return 32;
    return std::nullopt;
}

// The static and the event group of a type give the same text: groups 1 and 2 with index 5 both
// become "BI5", so a change report reaches the same tag as a read.
std::string dnp3PointName(std::uint8_t group, std::uint32_t index) {
    const char* prefix = nullptr;
    switch (group) {
        case 1:
        case 2: prefix = "BI"; break;
        case 10: prefix = "BO"; break;
        case 20: prefix = "CT"; break;
        case 30:
        case 32: prefix = "AI"; break;
        case 40: prefix = "AO"; break;
        default: return {};
    }
    return prefix + std::to_string(index);
}

}  // namespace arvane::drivers
