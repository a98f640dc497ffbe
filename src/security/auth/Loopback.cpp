#include "security/auth/Loopback.h"

#include <algorithm>
#include <string>

#include "core/base/Ascii.h"

namespace arvane::security::auth {
namespace {

bool isLoopbackQuad(std::string_view text) {
    std::uint32_t value = 0;
    return parseDottedQuad(text, value) && (value >> 24) == 127;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlank);
    return s.substr(first, last - first + 1);
}

}  // namespace

bool parseDottedQuad(std::string_view text, std::uint32_t& value) {
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        int digits = 0;
        std::uint32_t number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (++digits > 3) return false;
            number = number * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        if (digits == 0 || number > 255) return false;
        result = (result << 8) | number;
        ++parts;
        if (i == text.size()) break;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    if (parts != 4) return false;
    value = result;
    return true;
}

bool isLoopbackAddress(std::string_view address) {
    std::string_view text = trim(address);
    if (text.empty()) return false;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        text = text.substr(1, close - 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1 && text.find('.') != std::string_view::npos) {
        text = text.substr(0, text.find(':'));
        if (text.empty()) return false;
    }
    std::uint32_t quad = 0;
    if (parseDottedQuad(text, quad)) return (quad >> 24) == 127;

    std::string lower = core::lowerAscii(text);
    if (const auto zone = lower.find('%'); zone != std::string::npos) lower.resize(zone);
    if (lower == "::1" || lower == "0:0:0:0:0:0:0:1") return true;
    for (std::string_view prefix : {std::string_view("::ffff:"), std::string_view("0:0:0:0:0:ffff:")}) {
        if (lower.size() > prefix.size() && std::string_view(lower).substr(0, prefix.size()) == prefix)
            return isLoopbackQuad(std::string_view(lower).substr(prefix.size()));
    }
    return false;
}

}  // namespace arvane::security::auth
