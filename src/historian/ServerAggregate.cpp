/*
 * Builds one GROUP BY statement that makes the server compute the statistics of a bucket, and
 * turns a returned row of text cells into an AggregatedBucket. The two halves are tied by
 * position: bucketFromRow reads cells 0 to 9 in the order of the SELECT list, so both must change
 * together.
 */
#include "historian/ServerAggregate.h"

#include <fmt/format.h>

#include "core/base/ValueText.h"

namespace arvane::historian {
namespace {

std::int64_t intCell(const std::optional<std::string>& cell) {
    if (!cell || cell->empty()) return 0;
    // MariaDB answers SUM over integers as a decimal text.
    const std::string_view text(*cell);
    // "42.0000" is cut at the dot and gives 42; without a dot, find returns npos and substr keeps
    // the whole text.
    const auto dot = text.find('.');
    return core::parseInt64Text(text.substr(0, dot)).value_or(0);
}

std::optional<double> doubleCell(const std::optional<std::string>& cell) {
    if (!cell || cell->empty()) return std::nullopt;
    return core::parseDoubleText(*cell);
}

// "offset|id|stored text": the number of the stored text.
std::optional<double> unpack(const std::optional<std::string>& cell) {
    if (!cell) return std::nullopt;
    const auto a = cell->find('|');
    if (a == std::string::npos) return std::nullopt;
    // Only the first two bars separate fields, so a stored text that itself holds '|' stays whole.
    const auto b = cell->find('|', a + 1);
    if (b == std::string::npos) return std::nullopt;
    return storedHistoryNumber(std::string_view(*cell).substr(b + 1));
}

}  // namespace

std::string buildServerAggregateSql(SqlDialect dialect) {
    const bool pg = dialect == SqlDialect::PostgreSql;
    const std::string from = pg ? "$1::bigint" : "?";
    const std::string width = pg ? "$2::bigint" : "?";
    const std::string tag = pg ? "$3" : "?";
    const std::string to = pg ? "$4::bigint" : "?";
    // The padding makes text order equal numeric order for MIN and MAX: unpadded, "10" would sort
    // before "9". The WHERE clause keeps the offset from going negative.
    const std::string packed =
        pg ? fmt::format("LPAD((timestamp - {})::text, 20, '0') || '|' || LPAD(id::text, 20, '0') || '|' || value", from)
           : fmt::format("CONCAT(LPAD(timestamp - {}, 20, '0'), '|', LPAD(id, 20, '0'), '|', value)", from);
    // Aggregates skip NULL, so bad or non-numeric rows stay out of the statistics.
    const std::string good = "CASE WHEN quality = 0 THEN n ELSE NULL END";
    const std::string goodPacked = "CASE WHEN quality = 0 AND n IS NOT NULL THEN p ELSE NULL END";
    return fmt::format(
        "SELECT bucket_idx, MIN({g}), MAX({g}), AVG({g}), COUNT({g}), COUNT(n), "
        "SUM(CASE WHEN quality = 0 THEN 1 ELSE 0 END), SUM(CASE WHEN quality <> 0 THEN 1 ELSE 0 END), "
        "MIN({gp}), MAX({gp}) FROM (SELECT (timestamp - {from}) {div} {width} AS bucket_idx, {packed} AS p, "
        "{n} AS n, quality FROM tag_history WHERE tag_path = {tag} AND timestamp BETWEEN {from} AND {to}) w "
        "GROUP BY bucket_idx ORDER BY bucket_idx ASC",
        fmt::arg("g", good), fmt::arg("gp", goodPacked), fmt::arg("from", from), fmt::arg("div", pg ? "/" : "DIV"),
        fmt::arg("width", width), fmt::arg("packed", packed), fmt::arg("n", buildValueDecodeSql(dialect, "value")),
        fmt::arg("tag", tag), fmt::arg("to", to));
}

// The second `from` belongs to the packed text and the third to BETWEEN.
std::vector<int> serverAggregateBindOrder() { return {0, 1, 0, 2, 0, 3}; }

std::optional<AggregatedBucket> bucketFromRow(const std::vector<std::optional<std::string>>& cells,
                                              const BucketLayout& layout) {
    if (cells.size() < 10 || intCell(cells[5]) <= 0) return std::nullopt;
    AggregatedBucket b;
    // With width 60 and fromSecond 1000, index 2 starts at second 1120.
    b.timestamp = (intCell(cells[0]) * layout.width + layout.fromSecond) * kNanosPerSecond;
    b.count = intCell(cells[4]);
    b.goodCount = intCell(cells[6]);
    b.badCount = intCell(cells[7]);
    // A bucket whose numeric rows are all bad is still returned, but without statistics.
    if (b.count > 0) {
        b.min = doubleCell(cells[1]);
        b.max = doubleCell(cells[2]);
        b.avg = doubleCell(cells[3]);
        b.first = unpack(cells[8]);
        b.last = unpack(cells[9]);
        b.quality = TagQuality::Good;
    } else {
        b.quality = TagQuality::Bad;
    }
    return b;
}

}  // namespace arvane::historian
