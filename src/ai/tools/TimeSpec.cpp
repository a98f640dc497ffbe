/*
 * Turns the text of a time argument into a clock instant, trying "now", then an offset back from
 * now, then a UTC date and time. Text that fits none of these, or lies outside the span the clock
 * can count, gives nullopt. The caller supplies now, so several texts can be resolved against the
 * same instant.
 */
#include "ai/tools/TimeSpec.h"

#include <ctime>
#include <regex>
#include <string>

namespace arvane::ai::tools {

namespace {

using Clock = std::chrono::system_clock;
// Outside this span a nanosecond count would wrap.
constexpr std::int64_t kMaxSeconds = 9'000'000'000LL;

// Six digits at most keep the later arithmetic far from overflow: 999999 days is 86,399,913,600
// seconds.
const std::regex& relativePattern() {
    static const std::regex pattern(R"(^-(\d{1,6})([smhd])$)");
    return pattern;
}
const std::regex& absolutePattern() {
    static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?Z$)");
    return pattern;
}

std::optional<Clock::time_point> fromSeconds(std::int64_t seconds, std::int64_t millis) {
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                         std::chrono::milliseconds(millis)));
}

}  // namespace

std::optional<Clock::time_point> parseTimeSpec(std::string_view text, Clock::time_point now) {
    if (text == "now") return now;
    const std::string s(text);
    std::smatch m;
    if (std::regex_match(s, m, relativePattern())) {
        const std::int64_t n = std::stoll(m[1].str());
        const char unit = m[2].str()[0];
        const std::int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
        const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // Checked before the subtraction, which could otherwise wrap: "-999999d" fits the pattern
        // but reaches back far beyond kMaxSeconds.
        if (nowSeconds - n * scale < -kMaxSeconds) return std::nullopt;
        return now - std::chrono::seconds(n * scale);
    }
    if (!std::regex_match(s, m, absolutePattern())) return std::nullopt;
    const int year = std::stoi(m[1].str());
    const int month = std::stoi(m[2].str());
    const int day = std::stoi(m[3].str());
    const int hour = std::stoi(m[4].str());
    const int minute = std::stoi(m[5].str());
    const int second = std::stoi(m[6].str());
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the server's time zone.
    const std::time_t seconds = timegm(&tm);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    std::int64_t millis = 0;
    if (m[7].matched) {
        std::string digits = m[7].str().substr(1);
        // Pads or cuts the fraction to milliseconds: ".5" becomes "500", and ".123456" becomes
        // "123".
        digits.resize(3, '0');
        millis = std::stoll(digits);
    }
    return fromSeconds(static_cast<std::int64_t>(seconds), millis);
}

}  // namespace arvane::ai::tools
