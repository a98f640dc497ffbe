/*
 * Turns bytes into hexadecimal text with one table lookup per half byte: 0x2f becomes "2f".
 */
#include "opcua/crypto/Bytes.h"

namespace arvane::opcua::crypto {

std::string hexLower(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace arvane::opcua::crypto
