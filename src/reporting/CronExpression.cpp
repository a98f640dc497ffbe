#include "reporting/CronExpression.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <spdlog/spdlog.h>

namespace arvane::reporting {
namespace {

std::optional<std::int32_t> parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t digitsFrom = text.front() == '-' ? 1 : 0;
    if (digitsFrom == text.size()) return std::nullopt;
    for (std::size_t i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void addItem(std::string_view item, std::int32_t minimum, std::int32_t maximum, std::vector<std::int32_t>& out) {
    std::string_view base = item;
    std::int32_t step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
        base = item.substr(0, slash);
        const auto parsed = parseInteger(item.substr(slash + 1));
        if (!parsed || *parsed < 1) throw CronParseError("[CronExpression] Invalid step value in '" + std::string(item) + "'");
        step = *parsed;
        stepped = true;
    }
    std::int32_t low = 0;
    std::int32_t high = 0;
    if (base == "*") {
        low = minimum;
        high = maximum;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
        const auto first = parseInteger(base.substr(0, dash));
        const auto last = parseInteger(base.substr(dash + 1));
        if (!first || !last) throw CronParseError("[CronExpression] Invalid range in '" + std::string(base) + "'");
        low = *first;
        high = *last;
    } else {
        const auto single = parseInteger(base);
        if (!single) throw CronParseError("[CronExpression] Invalid value '" + std::string(base) + "'");
        low = *single;
        high = stepped ? maximum : *single;
    }
    if (low < minimum || high > maximum || high < low) {
        throw CronParseError("[CronExpression] Range out of bounds in '" + std::string(base) + "' (field range " +
                             std::to_string(minimum) + "-" + std::to_string(maximum) + ")");
    }
    // The bounds above keep these additions far from overflow.
    for (std::int64_t v = low; v <= high; v += step) out.push_back(static_cast<std::int32_t>(v));
}

CronField parseField(std::string_view text, std::int32_t minimum, std::int32_t maximum) {
    CronField field;
    if (text == "*") {
        field.any = true;
        return field;
    }
    std::size_t from = 0;
    while (true) {
        const auto comma = text.find(',', from);
        addItem(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from), minimum,
                maximum, field.values);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    std::sort(field.values.begin(), field.values.end());
    field.values.erase(std::unique(field.values.begin(), field.values.end()), field.values.end());
    return field;
}

bool holds(const CronField& field, int value) {
    return field.any || std::binary_search(field.values.begin(), field.values.end(), value);
}

}  // namespace

CronExpression CronExpression::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto space = text.find(' ', from);
        if (space == std::string_view::npos) space = text.size();
        if (space > from) pieces.push_back(text.substr(from, space - from));
        from = space + 1;
    }
    if (pieces.size() != 5) {
        throw CronParseError("[CronExpression] Expected 5 fields, got " + std::to_string(pieces.size()) + " in '" +
                             std::string(text) + "'");
    }
    CronExpression expression;
    expression.minute = parseField(pieces[0], 0, 59);
    expression.hour = parseField(pieces[1], 0, 23);
    expression.dayOfMonth = parseField(pieces[2], 1, 31);
    expression.month = parseField(pieces[3], 1, 12);
    expression.dayOfWeek = parseField(pieces[4], 0, 6);
    expression.text = std::string(text);
    spdlog::debug("[CronExpression] Parsed expression '{}'", expression.text);
    return expression;
}

bool CronExpression::matches(const std::tm& time) const {
    return holds(minute, time.tm_min) && holds(hour, time.tm_hour) && holds(dayOfMonth, time.tm_mday) &&
           holds(month, time.tm_mon + 1) && holds(dayOfWeek, time.tm_wday);
}

}  // namespace arvane::reporting
