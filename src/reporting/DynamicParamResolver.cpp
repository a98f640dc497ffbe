#include "reporting/DynamicParamResolver.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include <spdlog/spdlog.h>

namespace arvane::reporting::DynamicParamResolver {

namespace {

std::string dateText(const std::tm& tm) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

void replaceAll(std::string& text, std::string_view token, const std::string& replacement) {
    std::size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
        text.replace(pos, token.size(), replacement);
        pos += replacement.size();
    }
}

}  // namespace

std::string resolve(std::string_view value, std::chrono::system_clock::time_point moment) {
    if (value.empty()) return {};
    if (value.find('{') == std::string_view::npos) return std::string(value);
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        spdlog::warn("[DynamicParamResolver] localtime_r failed; returning value unchanged");
        return std::string(value);
    }
    char now[40];
    std::snprintf(now, sizeof now, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::tm week = tm;
    week.tm_mday -= tm.tm_wday == 0 ? 6 : tm.tm_wday - 1;
    week.tm_isdst = -1;
    std::mktime(&week);
    std::tm month = tm;
    month.tm_mday = 1;
    std::tm year = tm;
    year.tm_mon = 0;
    year.tm_mday = 1;
    std::string out(value);
    replaceAll(out, "{now}", now);
    replaceAll(out, "{today}", dateText(tm));
    replaceAll(out, "{weekStart}", dateText(week));
    replaceAll(out, "{monthStart}", dateText(month));
    replaceAll(out, "{yearStart}", dateText(year));
    return out;
}

}  // namespace arvane::reporting::DynamicParamResolver
