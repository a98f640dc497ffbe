#include "web/HttpTypes.h"

#include <array>

namespace arvane::web {

namespace {
constexpr std::array<std::string_view, 8> kMethodNames = {"GET",    "POST",    "HEAD",  "PUT",
                                                          "DELETE", "OPTIONS", "PATCH", "INVALID"};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string_view methodName(HttpMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

HttpMethod methodFromString(std::string_view text) {
    for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == text) return static_cast<HttpMethod>(i);
    }
    return HttpMethod::Invalid;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    percentDecodeInto(out, text, plusAsSpace);
    return out;
}

void percentDecodeInto(std::string& out, std::string_view text, bool plusAsSpace) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
}

}  // namespace arvane::web
