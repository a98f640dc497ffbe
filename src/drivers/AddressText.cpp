/*
 * Builds the number digit by digit in 64 bits and checks after each step, so "4294967296" is
 * refused before anything can wrap.
 */
#include "drivers/AddressText.h"

namespace arvane::drivers {

std::optional<std::uint32_t> parseDecimal32(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace arvane::drivers
