#include "reporting/DynamicParamResolver.h"

#include <date/date.h>
#include <date/tz.h>
#include <spdlog/spdlog.h>

namespace arvane::reporting::DynamicParamResolver {

namespace {

std::string dateText(date::local_days day) { return date::format("%Y-%m-%d", day); }

void replaceAll(std::string& text, std::string_view token, const std::string& replacement) {
    std::size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
        text.replace(pos, token.size(), replacement);
        pos += replacement.size();
    }
}

}  // namespace

std::string resolve(std::string_view value, std::chrono::system_clock::time_point moment, std::string_view zone) {
    if (value.empty()) return {};
    if (value.find('{') == std::string_view::npos) return std::string(value);
    const date::time_zone* tz = nullptr;
    try {
        tz = date::locate_zone(zone.empty() ? std::string_view("UTC") : zone);
    } catch (const std::exception&) {
        spdlog::warn("[DynamicParamResolver] Unknown time zone '{}'; returning value unchanged", zone);
        return std::string(value);
    }
    const auto local = tz->to_local(date::floor<std::chrono::seconds>(moment));
    const auto today = date::floor<date::days>(local);
    const date::year_month_day ymd(today);
    const date::weekday weekday(today);
    // Weeks begin on Monday.
    const auto weekStart = today - date::days((weekday.c_encoding() + 6) % 7);
    std::string out(value);
    replaceAll(out, "{now}", date::format("%Y-%m-%dT%H:%M:%S", local));
    replaceAll(out, "{today}", dateText(today));
    replaceAll(out, "{weekStart}", dateText(weekStart));
    replaceAll(out, "{monthStart}", dateText(date::local_days(ymd.year() / ymd.month() / 1)));
    replaceAll(out, "{yearStart}", dateText(date::local_days(ymd.year() / 1 / 1)));
    return out;
}

}  // namespace arvane::reporting::DynamicParamResolver
