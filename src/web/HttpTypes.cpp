/*
 * Turns method tokens into enum values and back through one name table, and decodes
 * percent-escaped text; percentDecode is a wrapper that hands percentDecodeInto a fresh string.
 */
#include "web/HttpTypes.h"

#include <array>

#include "core/base/Ascii.h"

namespace arvane::web {

namespace {
// Indexed by the enum value, so the order must match HttpMethod, with INVALID last.
constexpr std::array<std::string_view, 8> kMethodNames = {"GET",    "POST",    "HEAD",  "PUT",
                                                          "DELETE", "OPTIONS", "PATCH", "INVALID"};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string_view methodName(HttpMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

HttpMethod methodFromString(std::string_view text) {
    // The bound leaves out the last entry, so the text "INVALID" takes the fallback return like
    // any unknown token.
    for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == text) return static_cast<HttpMethod>(i);
    }
    return HttpMethod::Invalid;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return core::equalsIgnoreCase(a, b); }

std::string percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    percentDecodeInto(out, text, plusAsSpace);
    return out;
}

void percentDecodeInto(std::string& out, std::string_view text, bool plusAsSpace) {
    // Cleared before `text` is read, so `text` must not be a view into `out`.
    out.clear();
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The characters that stand for themselves go in as one run.
        std::size_t plain = i;
        while (plain < text.size() && text[plain] != '%' && !(plusAsSpace && text[plain] == '+')) ++plain;
        out.append(text.data() + i, plain - i);
        if (plain == text.size()) return;
        i = plain;
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a '+'. Stepping over all three characters keeps
                // plusAsSpace from turning that decoded '+' into a blank.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        // Reached for a '+' to be replaced or a '%' without two hex digits after it. Just this
        // character is consumed, so the '4' of a trailing "%4" goes out with the next run.
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
        ++i;
    }
}

}  // namespace arvane::web
