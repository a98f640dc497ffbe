/*
 * Decodes UTF-8 strictly, one character at a time; validation repeats the decoder until the text
 * ends or a character fails.
 */
#include "core/base/Utf8.h"

namespace arvane::core {

Utf8CodePoint decodeUtf8CodePoint(std::size_t length, const char* text, std::size_t& pos) noexcept {
    if (text == nullptr || pos >= length) return {};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return {lead, true};
    }
    std::size_t count = 0;
    char32_t cp = 0;
    // The smallest value that needs this length; anything lower is an overlong form, such as C0 80
    // for zero.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        count = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {};  // continuation byte or 0xF8..0xFF in lead position
    }
    if (length - pos <= count) return {};
    for (std::size_t i = 1; i <= count; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    // Moved only after every check has passed, so a failure leaves pos unchanged.
    pos += count + 1;
    return {cp, true};
}

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decodeUtf8CodePoint(text, pos).valid) return false;
    }
    return true;
}

}  // namespace arvane::core
