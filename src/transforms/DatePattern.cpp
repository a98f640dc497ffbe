/*
 * Splits an epoch-millisecond instant into local calendar fields and renders them by a letter
 * pattern. The zone name is resolved to a time zone, its offset is added to the instant, and the
 * shifted value is split with plain integer arithmetic, so years far from the present work too.
 * Formatting gets all its fields from that one split and then walks the pattern once. An instant
 * that cannot be split gives an empty optional instead of an exception.
 */
#include "transforms/DatePattern.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <date/tz.h>

namespace arvane::transforms {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
// Must stay in step with the switch in formatDatePattern: a letter listed only here would vanish
// from the output, and one with only a case there would be copied as plain text.
constexpr std::string_view kPatternLetters = "yMdHhmsSaE";

// Checks length and characters only; whether the zone exists is left to locate_zone. "Etc/GMT+5"
// passes, while a name with a dot or a space does not.
bool plausibleZoneName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// Looked up once and kept, so a later change of the system's zone goes unnoticed. If even UTC
// cannot be loaded the result is null, and dateParts then works with offset 0.
const date::time_zone* machineZone() {
    static const date::time_zone* const zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            try {
                return date::locate_zone("UTC");
            } catch (const std::exception&) {
                return nullptr;
            }
        }
    }();
    return zone;
}

// A malformed or unknown name is no error: the machine's own zone is used in its place.
const date::time_zone* resolveZone(const std::string& name) {
    if (plausibleZoneName(name)) {
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
        }
    }
    return machineZone();
}

// Rounds toward negative infinity, where plain division rounds toward zero. Instants before 1970
// need this: second -1 belongs to day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Proleptic Gregorian date of a day count from 1970-01-01, for any int64 range we accept.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths follow one formula. Day 0 of 1970 becomes 719468, which is era 4, year 369 of it and
    // day 306, and ends up as 1970-01-01.
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year, so they belong to the next calendar year.
    if (m <= 2) ++y;
}

// Inverse of civilFromDays, with the same March-based years and 400-year eras of 146097 days.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The zone database holds explicit changes up to 2037 only; later instants
// follow the zone's latest rules. A rule names a weekday of a month ("last
// Sunday of March"), so the same UTC month, day and time in a recent year
// where that date falls on the same weekday has the same offset.
std::int64_t ruleEquivalentSecond(std::int64_t second) {
    constexpr std::int64_t kFirstUnlisted = 2145916800;  // 2038-01-01 00:00 UTC
    if (second < kFirstUnlisted) return second;
    const std::int64_t days = floorDiv(second, 86400);
    const std::int64_t secondOfDay = second - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    // Leap years are skipped below, so 29 February would have no counterpart. The weekday is still
    // taken from the real day.
    if (month == 2 && day == 29) day = 28;  // no zone changes its offset on the last days of February
    const std::int64_t weekday = ((days + 4) % 7 + 7) % 7;
    // The non-leap years from 2025 to 2037 put any given date on all seven weekdays, so a match is
    // found, the latest one first. 2038-01-01 is a Friday and maps to 2027-01-01.
    for (std::int64_t candidate = 2037; candidate >= 2025; --candidate) {
        const bool leap = candidate % 4 == 0;
        if (leap) continue;
        const std::int64_t candidateDays = daysFromCivil(candidate, month, day);
        if (((candidateDays + 4) % 7 + 7) % 7 == weekday) return candidateDays * 86400 + secondOfDay;
    }
    return second;
}

}  // namespace

std::optional<DateParts> dateParts(const std::string& timeZone, double epochMs) {
    // The limit is 100 million days on either side of 1970. NaN and infinities are refused too,
    // before the cast to an integer, and the years within the limit fit 32 bits.
    if (!std::isfinite(epochMs) || std::fabs(epochMs) > 8.64e15) return std::nullopt;
    const auto t = static_cast<std::int64_t>(std::floor(epochMs));
    std::int64_t offsetMs = 0;
    if (const date::time_zone* zone = resolveZone(timeZone)) {
        try {
            // The substitute second serves only to look up the offset; the date itself is computed
            // from the real instant.
            const date::sys_seconds at{std::chrono::seconds(ruleEquivalentSecond(floorDiv(t, 1000)))};
            offsetMs = static_cast<std::int64_t>(zone->get_info(at).offset.count()) * 1000;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const std::int64_t local = t + offsetMs;
    const std::int64_t days = floorDiv(local, 86400000);
    // Not negative, thanks to the floored day: -1 ms in UTC is day -1 with 86399999 ms, that is
    // 1969-12-31 23:59:59.999.
    const std::int64_t msOfDay = local - days * 86400000;
    DateParts parts;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    parts.year = static_cast<std::int32_t>(year);
    parts.month = static_cast<std::int32_t>(month);
    parts.day = static_cast<std::int32_t>(day);
    parts.hour = static_cast<std::int32_t>(msOfDay / 3600000);
    parts.minute = static_cast<std::int32_t>(msOfDay / 60000 % 60);
    parts.second = static_cast<std::int32_t>(msOfDay / 1000 % 60);
    parts.millisecond = static_cast<std::int32_t>(msOfDay % 1000);
    // Day 0 was a Thursday, index 4 with Sunday as 0, the order of kWeekdays. The second modulo
    // keeps days before 1970 in range.
    parts.weekday = static_cast<std::int32_t>(((days + 4) % 7 + 7) % 7);
    return parts;
}

// Width is a minimum and leaves out the sign: -5 at width 3 gives "-005", and longer numbers are
// not cut. Negating as unsigned keeps the smallest int64 well defined.
std::string padNumber(std::int64_t value, unsigned width) {
    const std::string digits = std::to_string(value < 0 ? -static_cast<unsigned long long>(value)
                                                        : static_cast<unsigned long long>(value));
    std::string out = value < 0 ? "-" : "";
    if (digits.size() < width) out.append(width - digits.size(), '0');
    return out + digits;
}

std::optional<std::string> formatDatePattern(const std::string& pattern, const std::string& timeZone,
                                             double epochMs) {
    const auto parts = dateParts(timeZone, epochMs);
    if (!parts) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    const std::size_t n = pattern.size();
    while (i < n) {
        const char c = pattern[i];
        // Quoted text is copied literally and a doubled quote stands for one quote, inside or
        // outside: h 'o''clock' gives 9 o'clock. A lone quote at the very end is dropped, and an
        // unclosed one makes the rest literal.
        if (c == '\'') {
            if (i + 1 == n) break;
            if (pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            ++i;
            while (i < n) {
                if (pattern[i] == '\'') {
                    if (i + 1 < n && pattern[i + 1] == '\'') {
                        out += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += pattern[i++];
            }
            continue;
        }
        // Copied byte by byte, which leaves multi-byte UTF-8 characters intact because the pattern
        // letters are all ASCII.
        if (kPatternLetters.find(c) == std::string_view::npos) {
            out += c;
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && pattern[i + run] == c) ++run;
        i += run;
        const auto w = static_cast<unsigned>(run);
        const DateParts& p = *parts;
        switch (c) {
            case 'y':
                // Two letters give the last two digits, and the added 100 keeps them positive for
                // years below zero: -5 gives 95. Other lengths are a minimum width.
                out += run == 2 ? padNumber(((p.year % 100) + 100) % 100, 2) : padNumber(p.year, w);
                break;
            case 'M': {
                const std::string_view name = kMonths[static_cast<std::size_t>(p.month - 1)];
                out += run >= 4 ? std::string(name) : run == 3 ? std::string(name.substr(0, 3)) : padNumber(p.month, w);
                break;
            }
            case 'd':
                out += padNumber(p.day, w);
                break;
            case 'H':
                out += padNumber(p.hour, w);
                break;
            case 'h':
                // Hours 0 and 12 both show as 12 on the twelve-hour clock, and 13 as 1.
                out += padNumber(p.hour % 12 == 0 ? 12 : p.hour % 12, w);
                break;
            case 'm':
                out += padNumber(p.minute, w);
                break;
            case 's':
                out += padNumber(p.second, w);
                break;
            case 'S':
                // A padded count of milliseconds, not a decimal fraction: 7 ms gives "7" for S and
                // "007" for SSS.
                out += padNumber(p.millisecond, w);
                break;
            case 'a':
                out += p.hour < 12 ? "AM" : "PM";
                break;
            case 'E': {
                const std::string_view name = kWeekdays[static_cast<std::size_t>(p.weekday)];
                out += run <= 3 ? std::string(name.substr(0, 3)) : std::string(name);
                break;
            }
            default:
                break;
        }
    }
    return out;
}

}  // namespace arvane::transforms
