/*
 * Checks, cuts and cleans byte strings as UTF-8, and renders tag values and their type names as
 * text. The cleaning step blanks control bytes first and then relies on the cutting step for the
 * length. The two value functions visit the TagValue variant, and numbers go through the
 * numberText overloads.
 */
#include "ai/proposals/ProposalText.h"

#include <sstream>
#include <variant>

namespace arvane::ai::proposals {

bool isValidUtf8(std::string_view bytes) noexcept {
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b >= 0xC0 && b <= 0xDF) {
            n = 2;
            cp = b & 0x1FU;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            cp = b & 0x0FU;
        } else if (b >= 0xF0 && b <= 0xF7) {
            n = 4;
            cp = b & 0x07U;
        } else {
            return false;
        }
        // Comparing with the bytes left catches a sequence cut off at the end before the loop
        // reads past it.
        if (n > size - i) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0U) != 0x80U) return false;
            // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
            // 0x20AC, the euro sign.
            cp = (cp << 6U) | (c & 0x3FU);
        }
        // Rejects characters written longer than needed: C0 AF decodes to 0x2F, which fits in one
        // byte.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

std::string truncateUtf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[n] is the first byte to be cut; while it continues a character, the cut moves back to
    // that character's start. For 61 E2 82 AC and limit 3, n goes from 3 to 1 and only "a"
    // remains.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) --n;
    text.resize(n);
    return text;
}

std::string sanitizeAuditText(std::string text, std::size_t limit) {
    for (char& c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare below 32
        // and be blanked.
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) c = ' ';
    }
    return truncateUtf8(std::move(text), limit);
}

namespace {

// Default stream formatting keeps six significant digits, so a float 0.1 widened to double still
// shows as 0.1.
template <class T>
std::string streamed(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::string numberText(std::int32_t value) { return std::to_string(value); }
std::string numberText(std::int64_t value) { return std::to_string(value); }
std::string numberText(float value) { return streamed(static_cast<double>(value)); }
std::string numberText(double value) { return streamed(value); }

std::string valueDisplayText(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Bool is handled first because numberText would take it as an integer and print 1 or
            // 0.
            if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>) return v;
            else return numberText(v);
        },
        value);
}

std::string dataTypeName(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return "bool";
            else if constexpr (std::is_same_v<T, std::int32_t>) return "int";
            else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
            else if constexpr (std::is_same_v<T, float>) return "float";
            else if constexpr (std::is_same_v<T, double>) return "double";
            else return "string";
        },
        value);
}

}  // namespace arvane::ai::proposals
