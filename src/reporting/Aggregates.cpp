/*
 * Computes count, sum, avg, min and max over the rows the report context holds for a data source.
 * When the context has a group scope for that source, only the rows of the group are used.
 * Arguments are checked first, then the context's cache is asked, and only on a miss are the data
 * source and its rows examined. Results are stored under a key that includes the scope, while
 * refusals are thrown as BindingEvaluationError and not cached.
 */
#include "reporting/Aggregates.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "reporting/BindingValues.h"

namespace arvane::reporting {

namespace {

// Being noreturn, it lets code after a check rely on it, and lets evaluateAggregate end without a
// return value.
[[noreturn]] void fail(const std::string& message) { throw BindingEvaluationError(message); }

}  // namespace

nlohmann::json evaluateAggregate(const ReportData& report, ReportContext& context, std::string_view function,
                                 const std::vector<nlohmann::json>& args) {
    const std::string fn(function);
    if (args.empty()) fail(fn + ": missing data source argument");
    const std::string source = toDisplayString(args[0]);
    if (source.empty()) fail(fn + ": empty data source name");
    const bool isCount = fn == "count";
    // Left without its closing bracket so that a column can follow: messages read "sum(orders):
    // ..." or "sum(orders,price): ...".
    const std::string prefixD = fn + "(" + source;
    std::string column;
    if (!isCount) {
        if (args.size() < 2) fail(prefixD + "): missing column-name argument");
        column = toDisplayString(args[1]);
        if (column.empty()) fail(prefixD + "): empty column-name argument");
    }
    const std::string prefixC = prefixD + "," + column;

    std::string key = isCount ? fn + "(" + source + ")" : fn + "(" + source + "," + column + ")";
    const auto scope = context.findGroupScope(source);
    // Keeps group results apart from each other and from the whole source: rows 10 to 25 give
    // "sum(orders,price)@10-25". Without the suffix, the first group's total would be returned for
    // the rest.
    if (scope) key += "@" + std::to_string(scope->first) + "-" + std::to_string(scope->second);
    // Numbers and texts are cached separately, and min or max may have left either, so both are
    // asked.
    if (const auto v = context.cachedAggregate(key)) return *v;
    if (auto t = context.cachedAggregateText(key)) return std::move(*t);

    const ReportDataSource* ds = findDataSource(report, source);
    if (ds == nullptr) fail(prefixD + "): unknown data source");
    if (!isTabularType(ds->type))
        fail(prefixD + "): aggregations require a query or namedQuery-type data source, got '" + ds->type + "'");
    // A source without rows loaded counts as 0, but has no column to aggregate, so the other
    // functions refuse.
    if (!context.hasDataset(source)) {
        if (isCount) {
            context.cacheAggregate(key, 0.0);
            return 0.0;
        }
        fail(prefixC + "): no rowset cached for data source");
    }
    const ReportRows& rows = context.dataset(source);
    std::size_t begin = 0, end = rows.size();
    if (scope) {
        // The scope is half-open and is cut to the rows present: 10 to 25 over 18 rows leaves 10
        // to 18, which is 8 rows. A reversed scope becomes empty, which keeps end - begin from
        // wrapping around.
        begin = static_cast<std::size_t>(std::min<std::uint64_t>(scope->first, rows.size()));
        end = static_cast<std::size_t>(std::min<std::uint64_t>(scope->second, rows.size()));
        if (end < begin) end = begin;
    }
    if (isCount) {
        // Counts rows whatever they contain, including those whose cells are null, while avg
        // divides by usable cells only.
        const double n = static_cast<double>(end - begin);
        context.cacheAggregate(key, n);
        return n;
    }
    // Gives null for a row that is not an object, a missing column or a null cell, and the loops
    // skip all three. The pointer refers into the rows and is not a copy.
    auto cell = [&](std::size_t i) -> const nlohmann::json* {
        const auto& row = rows[i];
        if (!row.is_object()) return nullptr;
        const auto it = row.find(column);
        if (it == row.end() || it->is_null()) return nullptr;
        return &*it;
    };

    if (fn == "sum" || fn == "avg") {
        double total = 0;
        std::size_t counted = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const nlohmann::json* c = cell(i);
            if (c == nullptr) continue;
            double v = 0;
            if (c->is_number()) v = c->get<double>();
            else if (c->is_boolean()) v = c->get<bool>() ? 1 : 0;
            else if (c->is_string()) {
                // Numeric text is added as a number, but one text that does not parse fails the
                // whole aggregate. For avg, the cells 4, null, "7" and true give 12 over 3 counted
                // cells, so 4.
                const auto d = parseWholeDouble(c->get_ref<const std::string&>());
                if (!d) fail(prefixC + "): non-numeric cell value '" + toDisplayString(*c) + "'");
                v = *d;
            } else {
                fail(prefixC + "): non-numeric cell value '" + toDisplayString(*c) + "'");
            }
            // A NaN or an infinity would poison every total of the column.
            if (!std::isfinite(v)) continue;
            total += v;
            ++counted;
        }
        // An average without usable cells is 0, which avoids dividing by zero.
        const double result = fn == "sum" ? total : (counted == 0 ? 0.0 : total / static_cast<double>(counted));
        context.cacheAggregate(key, result);
        return result;
    }
    if (fn == "min" || fn == "max") {
        const bool wantMin = fn == "min";
        // The first usable cell decides whether the column is compared as numbers or as text. Text
        // is compared byte by byte even when it looks numeric, so the minimum of "10" and "9" is
        // "10".
        enum class Kind { None, Number, Text } kind = Kind::None;
        double best = 0;
        std::string bestText;
        for (std::size_t i = begin; i < end; ++i) {
            const nlohmann::json* c = cell(i);
            if (c == nullptr) continue;
            if (c->is_number() || c->is_boolean()) {
                const double v = c->is_boolean() ? (c->get<bool>() ? 1.0 : 0.0) : c->get<double>();
                if (!std::isfinite(v)) continue;
                if (kind == Kind::Text) fail(prefixC + "): mixed-type column (some rows numeric, some string)");
                // The first value is taken without comparing, because best starts at 0 and would
                // otherwise win as the maximum of -5 and -2.
                if (kind == Kind::None || (wantMin ? v < best : v > best)) best = v;
                kind = Kind::Number;
            } else if (c->is_string()) {
                if (kind == Kind::Number) fail(prefixC + "): mixed-type column (some rows numeric, some string)");
                const auto& s = c->get_ref<const std::string&>();
                if (kind == Kind::None || (wantMin ? s < bestText : s > bestText)) bestText = s;
                kind = Kind::Text;
            } else {
                fail(prefixC + "): unsupported cell type for min/max");
            }
        }
        if (kind == Kind::Text) {
            context.cacheAggregateText(key, bestText);
            return bestText;
        }
        // With no usable cell, best still has its starting value and the result is 0.
        context.cacheAggregate(key, best);
        return best;
    }
    // Reached by any other function name, after the argument and data source checks; names are
    // case-sensitive, so "Sum" ends here.
    fail(fn + ": unsupported aggregation function");
}

}  // namespace arvane::reporting
