/*
 * Reads colour texts and date-times and formats dates for report elements. parseColor picks a
 * reader by the leading characters (hex, the rgb form, else the name table), and a text that
 * reader refuses ends in the caller's fallback. parseIsoDateTime walks its text from left to right
 * into epoch milliseconds, and formatDateValue hands those, or a number taken as it is, to the
 * pattern formatter.
 */
#include "reporting/ReportColors.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <date/date.h>

#include "core/base/Ascii.h"
#include "reporting/BindingValues.h"
#include "transforms/DatePattern.h"

namespace arvane::reporting {

namespace {

// Keys are lower-case, so a lookup has to lower its text first. Built once, on first use.
const std::map<std::string, Rgba, std::less<>>& namedColors() {
    static const std::map<std::string, Rgba, std::less<>> table{
        {"black", rgba(0, 0, 0)},           {"white", rgba(255, 255, 255)},    {"red", rgba(255, 0, 0)},
        {"green", rgba(0, 128, 0)},         {"blue", rgba(0, 0, 255)},         {"yellow", rgba(255, 255, 0)},
        {"cyan", rgba(0, 255, 255)},        {"magenta", rgba(255, 0, 255)},    {"orange", rgba(255, 165, 0)},
        {"purple", rgba(128, 0, 128)},      {"gray", rgba(128, 128, 128)},     {"grey", rgba(128, 128, 128)},
        {"lightgray", rgba(211, 211, 211)}, {"darkgray", rgba(169, 169, 169)}, {"none", rgba(0, 0, 0, 0)},
        {"transparent", rgba(0, 0, 0, 0)},
    };
    return table;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits are checked before any arithmetic, because hexDigit gives -1 for other characters, which
// would end up in a channel.
std::optional<Rgba> parseHex(std::string_view digits) {
    for (char c : digits)
        if (hexDigit(c) < 0) return std::nullopt;
    auto pair = [&](std::size_t i) { return static_cast<std::uint8_t>(hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])); };
    if (digits.size() == 3) {
        // A short digit stands for itself twice: d * 16 + d is d * 17, so "f80" gives 255, 136, 0.
        return rgba(static_cast<std::uint8_t>(hexDigit(digits[0]) * 17), static_cast<std::uint8_t>(hexDigit(digits[1]) * 17),
                    static_cast<std::uint8_t>(hexDigit(digits[2]) * 17));
    }
    if (digits.size() == 6) return rgba(pair(0), pair(2), pair(4));
    if (digits.size() == 8) return rgba(pair(0), pair(2), pair(4), pair(6));
    return std::nullopt;
}

// Takes what lies between the first "(" and the last ")". Commas and blanks both separate, so
// "rgb(1, 2 3)" reads like "rgb(1,2,3)".
std::optional<Rgba> parseRgbFunction(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::nullopt;
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text.substr(open + 1, close - open - 1)) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            // A run of separators leaves no empty piece. The clear is needed because a moved-from
            // string has no specified content.
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() < 3) return std::nullopt;
    std::uint8_t channel[3];
    for (int i = 0; i < 3; ++i) {
        const auto v = parseWholeInt(pieces[i]);
        if (!v) return std::nullopt;
        // Out-of-range channels are pulled in rather than refused: 300 becomes 255 and -5 becomes
        // 0.
        channel[i] = static_cast<std::uint8_t>(std::clamp(*v, 0, 255));
    }
    std::uint8_t alpha = 255;
    if (pieces.size() >= 4) {
        const auto o = parseWholeDouble(pieces[3]);
        if (!o) return std::nullopt;
        // Alpha is a fraction of 1: 0.5 gives 127.5, rounded to 128. NaN is turned to 0 first,
        // since clamp would pass it through and its cast to an integer is undefined.
        const double a = std::round(255.0 * *o);
        alpha = static_cast<std::uint8_t>(std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 255.0));
    }
    return rgba(channel[0], channel[1], channel[2], alpha);
}

// Reads exactly n decimal digits and checks the length itself, so callers may ask beyond the end.
// After false, `out` may hold a partial number.
bool digitsAt(std::string_view t, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = t[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

}  // namespace

Rgba parseColor(std::string_view input, const Rgba& fallback) {
    const std::string text = trimSpaces(input);
    if (text.empty()) return fallback;
    if (text[0] == '#') return parseHex(std::string_view(text).substr(1)).value_or(fallback);
    // Once a text starts with "rgb" in any case, the name table is no longer tried.
    if (text.size() > 2 && (text[0] == 'r' || text[0] == 'R') && (text[1] == 'g' || text[1] == 'G') &&
        (text[2] == 'b' || text[2] == 'B')) {
        return parseRgbFunction(text).value_or(fallback);
    }
    const auto& table = namedColors();
    const auto it = table.find(core::lowerAscii(text));
    return it == table.end() ? fallback : it->second;
}

std::optional<IsoDateTime> parseIsoDateTime(std::string_view t) {
    if (t.size() < 10) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!digitsAt(t, 0, 4, year) || t[4] != '-' || !digitsAt(t, 5, 2, month) || t[7] != '-' || !digitsAt(t, 8, 2, day))
        return std::nullopt;
    // `pos` marks the first character not yet read; each optional part moves it on, and the text
    // is accepted only if it ends at the length.
    std::size_t pos = 10;
    bool hasZone = false;
    std::int64_t offsetMinutes = 0;
    if (t.size() > 10) {
        if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
        // The length test must come before t[13] is read; digitsAt has only vouched for positions
        // 11 and 12.
        if (!digitsAt(t, 11, 2, hour) || t.size() < 16 || t[13] != ':' || !digitsAt(t, 14, 2, minute))
            return std::nullopt;
        pos = 16;
        if (pos < t.size() && t[pos] == ':') {
            if (!digitsAt(t, pos + 1, 2, second)) return std::nullopt;
            pos += 3;
            if (pos < t.size() && t[pos] == '.') {
                ++pos;
                const std::size_t start = pos;
                while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
                if (pos == start) return std::nullopt;
                // The first three fraction digits weigh 100, 10 and 1, and later ones are dropped,
                // not rounded: ".5" is 500 ms and ".1239" is 123 ms.
                int scale = 100;
                for (std::size_t i = start; i < pos && i < start + 3; ++i, scale /= 10) millis += (t[i] - '0') * scale;
            }
        }
        if (pos < t.size()) {
            const char z = t[pos];
            if (z == 'Z' || z == 'z') {
                hasZone = true;
                ++pos;
            } else if (z == '+' || z == '-') {
                int hh = 0, mm = 0;
                if (!digitsAt(t, pos + 1, 2, hh)) return std::nullopt;
                pos += 3;
                if (pos == t.size() - 1 && t[pos] == ':') {
                    ++pos;
                } else if (pos < t.size()) {
                    if (t[pos] == ':') ++pos;
                    if (!digitsAt(t, pos, 2, mm)) return std::nullopt;
                    pos += 2;
                }
                // Minutes ahead of UTC: "+02:30" gives 150 and "-0500" gives -300.
                offsetMinutes = (hh * 60 + mm) * (z == '-' ? -1 : 1);
                hasZone = true;
            }
        }
        if (pos != t.size()) return std::nullopt;
    }
    // Second 60 is let through for leap seconds and runs into the next minute in the sum below.
    // The day is left to ymd.ok(), which knows month lengths and leap years.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    // The offset is subtracted to get from local time to UTC: "1970-01-02T01:00+01:00" is 86400000
    // + 3600000 - 3600000 = 86400000.
    const double ms = static_cast<double>(days) * 86400000.0 +
                      static_cast<double>((hour * 3600 + minute * 60 + second) * 1000LL + millis) -
                      static_cast<double>(offsetMinutes) * 60000.0;
    return IsoDateTime{ms, hasZone};
}

std::optional<std::string> formatDateValue(const nlohmann::json& value, std::string_view text,
                                           std::string_view pattern, std::string_view zone) {
    double ms = 0;
    std::string zoneUsed;
    if (value.is_number()) {
        ms = value.get<double>();
        zoneUsed = std::string(zone);
    } else {
        const auto parsed = parseIsoDateTime(text);
        if (!parsed) return std::nullopt;
        ms = parsed->epochMs;
        // Fields without a designator were read as UTC, so showing them in UTC gives the same
        // clock time back: "2024-05-01 08:00" stays 08:00 whatever `zone` says.
        zoneUsed = parsed->hasZone ? std::string(zone) : std::string("UTC");
    }
    return transforms::formatDatePattern(std::string(pattern), zoneUsed, ms);
}

}  // namespace arvane::reporting
