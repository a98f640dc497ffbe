#pragma once

#include <cstddef>
#include <string_view>

namespace arvane::core {

struct Utf8CodePoint {
    char32_t codePoint = 0;
    bool valid = false;
};

// Decodes the one UTF-8 character starting at `pos` in text[0, length). On
// success moves `pos` past it; on failure (stray continuation byte, truncated
// sequence, overlong form, surrogate, value above U+10FFFF) leaves `pos` alone
// and answers valid == false.
Utf8CodePoint decodeUtf8CodePoint(std::size_t length, const char* text, std::size_t& pos) noexcept;

inline Utf8CodePoint decodeUtf8CodePoint(std::string_view text, std::size_t& pos) noexcept {
    return decodeUtf8CodePoint(text.size(), text.data(), pos);
}

// True when the whole text is well-formed UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

}  // namespace arvane::core
