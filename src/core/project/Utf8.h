#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace arvane::core::project_detail {

// Decodes the one UTF-8 character at `pos`, moving `pos` past it. Refuses
// overlong forms, surrogates, values above U+10FFFF, stray continuation bytes
// and truncated sequences, leaving `pos` unchanged.
std::optional<char32_t> decodeUtf8CodePoint(std::size_t length, const char* text, std::size_t& pos) noexcept;

// Appends the shortest UTF-8 form of `cp`.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace arvane::core::project_detail
