/*
 * Converts between text, numbers and code points without relying on exceptions for bad input.
 * Number parsing is layered: a cheap character test leads to a full grammar check, which hands a
 * decimal without its sign to the routine that does the conversion. Malformed numbers are reported
 * by a false return, with the output argument left untouched, while broken UTF-8 leads are
 * replaced in the decoded result.
 */
#include "transforms/TextHelpers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace arvane::transforms {

namespace {

bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string trimWhitespace(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpaceByte(text[begin])) ++begin;
    while (end > begin && isSpaceByte(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

double decimalTextToDouble(std::string& text) {
    if (!text.empty() && text.front() == '.') text.insert(text.begin(), '0');
    const auto point = text.find('.');
    // A point needs a digit after it, even before an exponent: "1.e5" becomes "1.0e5", and a lone
    // "." has by now become "0." and ends as "0.0".
    if (point != std::string::npos && (point + 1 == text.size() || !isDigit(text[point + 1])))
        text.insert(point + 1, 1, '0');
    double value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0;
    // from_chars leaves the value unchanged here and reports both extremes alike: 1e400 must give
    // infinity and 1e-400 must give 0.
    if (ec == std::errc::result_out_of_range) {
        // strtod tells overflow from underflow on the same characters.
        const std::string span(first, ptr);
        const double probe = std::strtod(span.c_str(), nullptr);
        if (std::isinf(probe)) return probe;
        return 0;
    }
    return value;
}

bool parseNumberText(std::string_view text, double& out) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpaceByte(text[begin])) ++begin;
    while (end > begin && isSpaceByte(text[end - 1])) --end;
    std::string_view s = text.substr(begin, end - begin);
    if (s.empty()) return false;
    // Hexadecimal is tested before the sign is removed, so "-0x10" fails later at the x. A bare
    // "0x" is too short for this branch and fails the same way. Summing in a double means long
    // input loses precision instead of wrapping; "0xFF" gives 15 * 16 + 15 = 255.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        double v = 0;
        for (std::size_t i = 2; i < s.size(); ++i) {
            const int d = hexDigit(s[i]);
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out = v;
        return true;
    }
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty()) return false;
    }
    if (s == "Infinity") {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "e5" do
    // not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    // Anything left over rejects the text. The conversion below stops at the first character it
    // cannot use, so without this check "12abc" would read as 12.
    if (i != s.size()) return false;
    // The conversion edits its argument in place, so it gets a copy. The sign is applied
    // afterwards because from_chars does not accept a leading plus.
    std::string copy(s);
    const double v = decimalTextToDouble(copy);
    out = negative ? -v : v;
    return true;
}

bool looksNumeric(std::string_view text, double& out) {
    if (text.empty()) return false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') i = 1;
    if (i >= text.size()) return false;
    // Requiring a digit, or a point followed by one, turns away words made of hex letters such as
    // "face", and also "Infinity", which the full parser would accept.
    if (!isDigit(text[i]) && !(text[i] == '.' && i + 1 < text.size() && isDigit(text[i + 1]))) return false;
    for (std::size_t j = i; j < text.size(); ++j) {
        const char c = text[j];
        if (isDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E' || c == 'x' || c == 'X' ||
            hexDigit(c) >= 0)
            continue;
        return false;
    }
    return parseNumberText(text, out);
}

std::vector<std::uint32_t> decodeUtf8(std::string_view text) {
    std::vector<std::uint32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t need = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            need = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            need = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            need = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            need = 4;
            cp = lead & 0x07;
        }
        // An invalid lead byte or a sequence cut off by the end of the text yields one U+FFFD and
        // advances one byte, so decoding picks up again at the very next byte.
        if (need == 0 || i + need > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Each following byte adds six bits: E2 86 92 starts as 2, becomes 0x86, then 0x2192.
        for (std::size_t k = 1; k < need; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += need;
    }
    return out;
}

std::string encodeUtf8(const std::vector<std::uint32_t>& codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (const std::uint32_t cp : codePoints) {
        if (cp <= 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp <= 0x7FF) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp <= 0xFFFF) {
            // Three bytes carry 4, 6 and 6 bits, so U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

double shortestFloatAsDouble(float value) {
    if (value == 0 || !std::isfinite(value)) return static_cast<double>(value);
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float.
    // Parsing that as a double avoids the widened tail a plain cast would show,
    // 0.10000000149011612 for 0.1f.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (written.ec != std::errc()) return static_cast<double>(value);
    double result = 0;
    const auto read = std::from_chars(buffer, written.ptr, result, std::chars_format::general);
    if (read.ec != std::errc()) return static_cast<double>(value);
    return result;
}

}  // namespace arvane::transforms
