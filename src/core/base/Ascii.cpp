/*
 * Folds whole strings and compares them byte by byte with the header's single-character helpers,
 * so the result never depends on the locale and the length never changes; the comparison builds no
 * folded copies.
 */
#include "core/base/Ascii.h"

namespace arvane::core {

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAsciiChar(c);
    return out;
}

std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAsciiChar(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && lowerAsciiChar(a[i]) != lowerAsciiChar(b[i])) return false;
    return true;
}

}  // namespace arvane::core
