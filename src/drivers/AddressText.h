#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/Ascii.h"

namespace arvane::drivers {

// Point addresses of the object-style protocols ("AI3", "bo12"): a two-letter
// object prefix in either case, then the point number in decimal.

// Digits only, the value fitting 32 bits; anything else is empty. Callers
// refuse an empty text themselves, with their own message.
std::optional<std::uint32_t> parseDecimal32(std::string_view digits);

// The kind whose two-letter prefix starts `text`, letters compared without case.
template <typename Kind, std::size_t N>
std::optional<Kind> matchTwoLetterPrefix(std::string_view text,
                                         const std::array<std::pair<const char*, Kind>, N>& prefixes) {
    if (text.size() < 2) return std::nullopt;
    const char first = core::upperAsciiChar(text[0]);
    const char second = core::upperAsciiChar(text[1]);
    for (const auto& [prefix, kind] : prefixes) {
        if (prefix[0] == first && prefix[1] == second) return kind;
    }
    return std::nullopt;
}

}  // namespace arvane::drivers
