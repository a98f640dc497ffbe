/*
 * Lower-cases the letters 'A' to 'Z' regardless of locale and leaves other bytes, UTF-8 sequences
 * included, as they are.
 */
#pragma once

#include <string>
#include <string_view>

namespace arvane::expression {

inline char lowerAsciiChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lowerAsciiChar(c);
    return out;
}

}  // namespace arvane::expression
