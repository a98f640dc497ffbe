/*
 * Defines the owning byte buffer and the borrowed view, with conversions from text.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::opcua::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Borrows the text's memory, so that memory must outlive the view; toBytes makes a copy instead.
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
    const auto view = asBytes(text);
    return {view.begin(), view.end()};
}

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hexLower(ByteView bytes);

}  // namespace arvane::opcua::crypto
