/*
 * Reads an address text from left to right: the area prefix picks the memory area, and what
 * follows is either word.bit or a word with an optional type suffix. The result is built up in one
 * record that is returned only when every part was accepted. Each refusal logs one line with the
 * text as the caller wrote it, before upper-casing.
 */
#include "drivers/fins/OmronAddress.h"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "drivers/DriverSupport.h"

namespace arvane::drivers {

std::int32_t omronWordCount(OmronDataType type) {
    switch (type) {
        case OmronDataType::Bit:
        case OmronDataType::Int16:
        case OmronDataType::UInt16: return 1;
        case OmronDataType::Int32:
        case OmronDataType::UInt32:
        case OmronDataType::Float32: return 2;
    }
    // Reached only by a number cast to the enumeration that names none of its values, which can
    // happen because OmronAddress stores its type as a plain integer.
    return 0;
}

namespace {

std::optional<OmronAddress> reject(std::string_view address, std::string_view why) {
    spdlog::error("[OmronAddress] Rejected '{}' — {}", address, why);
    return std::nullopt;
}

// Leaves out untouched on failure.
bool parseWord(std::string_view text, int& out) {
    int value = 0;
    if (!parseNonNegativeInt(text, value) || value > kOmronMaxWord) return false;
    out = value;
    return true;
}

}  // namespace

std::optional<OmronAddress> OmronAddress::parse(std::string_view text) {
    if (text.empty()) {
        spdlog::error("[OmronAddress] Rejected empty address");
        return std::nullopt;
    }
    // The views main, suffix and offset all point into this string, so it has to live until parse
    // returns.
    const std::string upper = core::upperAscii(text);
    const std::string_view all(upper);
    const auto colon = all.find(':');
    const bool hasSuffix = colon != std::string_view::npos;
    const std::string_view main = hasSuffix ? all.substr(0, colon) : all;
    const std::string_view suffix = hasSuffix ? all.substr(colon + 1) : std::string_view{};

    // Longer prefixes must stay ahead of their one-letter forms, as the first match wins: were D
    // tried first, DM100 would leave M100 as its offset and be refused.
    static constexpr std::pair<std::string_view, OmronArea> kPrefixes[] = {
        {"DM", OmronArea::DM}, {"CIO", OmronArea::CIO}, {"WR", OmronArea::WR}, {"HR", OmronArea::HR},
        {"AR", OmronArea::AR}, {"D", OmronArea::DM},    {"W", OmronArea::WR},  {"H", OmronArea::HR},
        {"A", OmronArea::AR}};
    OmronAddress out;
    std::string_view offset;
    bool matched = false;
    for (const auto& [prefix, area] : kPrefixes) {
        if (main.starts_with(prefix)) {
            out.area = static_cast<std::int32_t>(area);
            offset = main.substr(prefix.size());
            matched = true;
            break;
        }
    }
    if (!matched) return reject(text, "unknown area prefix (expected D/DM/CIO/W/WR/H/HR/A/AR)");

    // A dot makes this a bit address, so the type is already settled and D100.5:INT16 is refused.
    // CIO12.3 gives word 12, bit 3.
    if (const auto dot = offset.find('.'); dot != std::string_view::npos) {
        if (hasSuffix) return reject(text, "a bit address does not accept a :type suffix");
        int bit = 0;
        if (!parseWord(offset.substr(0, dot), out.word) || !parseNonNegativeInt(offset.substr(dot + 1), bit) || bit > 15)
            return reject(text, "invalid word/bit offset (bit must be 0-15)");
        out.bit = bit;
        out.type = static_cast<std::int32_t>(OmronDataType::Bit);
        return out;
    }
    if (!parseWord(offset, out.word)) return reject(text, "invalid word offset");
    static constexpr std::pair<std::string_view, OmronDataType> kSuffixes[] = {
        {"INT16", OmronDataType::Int16}, {"UINT16", OmronDataType::UInt16}, {"INT32", OmronDataType::Int32},
        {"UINT32", OmronDataType::UInt32}, {"FLOAT32", OmronDataType::Float32}};
    // Without a suffix the value is a signed 16-bit word. A bare colon, as in D100:, still counts
    // as a suffix; it is empty, matches no name and is refused.
    out.type = static_cast<std::int32_t>(OmronDataType::Int16);
    if (!hasSuffix) return out;
    for (const auto& [name, type] : kSuffixes) {
        if (suffix == name) {
            out.type = static_cast<std::int32_t>(type);
            return out;
        }
    }
    return reject(text, fmt::format("unknown type suffix ':{}' (expected int16/uint16/int32/uint32/float32)", suffix));
}

}  // namespace arvane::drivers
