#include "historian/HistoryTime.h"

#include <charconv>
#include <chrono>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>

namespace arvane::historian {
namespace {

using Seconds = std::chrono::seconds;
using date::days;
using date::local_seconds;
using date::sys_seconds;

constexpr std::int64_t kMaxMillis = 9223372036854LL;

TimePoint toTimePoint(sys_seconds s) { return s.time_since_epoch().count() * kNanosPerSecond; }

// Midnight of `localDay` in the zone as a system time: the earlier instant
// when it occurs twice, the end of the skipped interval's predecessor when it
// does not occur at all.
TimePoint midnightIn(const date::time_zone& zone, local_seconds localDay) {
    const date::local_info info = zone.get_info(localDay);
    if (info.result == date::local_info::nonexistent) return toTimePoint(info.first.end);
    return toTimePoint(sys_seconds{localDay.time_since_epoch() - info.first.offset});
}

template <class LocalStart>
TimePoint localStart(TimePoint time, bool* fellBack, const date::time_zone* zone, LocalStart localStartOf,
                     TimePoint utcFallback) {
    if (fellBack != nullptr) *fellBack = false;
    try {
        const date::time_zone* z = zone != nullptr ? zone : date::current_zone();
        const sys_seconds s{Seconds{secondOf(time)}};
        const local_seconds local{s.time_since_epoch() + z->get_info(s).offset};
        return midnightIn(*z, localStartOf(local));
    } catch (const std::exception&) {
        if (fellBack != nullptr) *fellBack = true;
        return utcFallback;
    }
}

}  // namespace

TimePoint startOfLocalDay(TimePoint time, bool* fellBack, const date::time_zone* zone) {
    const sys_seconds s{Seconds{secondOf(time)}};
    const TimePoint utc = toTimePoint(date::floor<days>(s));
    return localStart(
        time, fellBack, zone, [](local_seconds local) { return local_seconds{date::floor<days>(local)}; }, utc);
}

TimePoint startOfLocalMonth(TimePoint time, bool* fellBack, const date::time_zone* zone) {
    const sys_seconds s{Seconds{secondOf(time)}};
    const date::year_month_day utcDate{date::floor<days>(s)};
    const TimePoint utc = toTimePoint(date::sys_days{utcDate.year() / utcDate.month() / 1});
    return localStart(
        time, fellBack, zone,
        [](local_seconds local) {
            const date::year_month_day d{date::floor<days>(local)};
            return local_seconds{date::local_days{d.year() / d.month() / 1}};
        },
        utc);
}

std::optional<TimePoint> parseHistoryTime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    {
        std::string_view t = text;
        std::size_t i = 0;
        while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
        t.remove_prefix(i);
        bool negative = false;
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
            negative = t.front() == '-';
            t.remove_prefix(1);
        }
        std::uint64_t magnitude = 0;
        const auto res = std::from_chars(t.data(), t.data() + t.size(), magnitude, 10);
        if (!t.empty() && res.ec == std::errc{} && res.ptr == t.data() + t.size() &&
            magnitude <= (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) {
            const std::int64_t capped =
                static_cast<std::int64_t>(std::min<std::uint64_t>(magnitude, static_cast<std::uint64_t>(kMaxMillis)));
            return (negative ? -capped : capped) * 1000000;
        }
    }
    // A strict UTC time in whole seconds with a literal Z.
    const std::string_view head = text.substr(0, 20);
    if (head.size() != 20 || head[19] != 'Z') return std::nullopt;
    std::istringstream in{std::string(head.substr(0, 19))};
    sys_seconds tp;
    in >> date::parse("%Y-%m-%dT%H:%M:%S", tp);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return toTimePoint(tp);
}

}  // namespace arvane::historian
