#pragma once
// The bucketed statistics statement shared by the server backends, and the
// reading of its rows. The server groups the rows; first and last are the
// stored texts of the earliest and latest good numeric row by (second, row
// id), so they match the local store's insertion order within a second and
// keep the exact stored number.

#include <optional>
#include <string>
#include <vector>

#include "historian/HistoryTypes.h"
#include "historian/HistoryValueCodec.h"

namespace arvane::historian {

// Placeholders: PostgreSQL numbers $1 from-second, $2 width, $3 tag path,
// $4 to-second; MariaDB takes "?" in the order of `serverAggregateBindOrder`.
std::string buildServerAggregateSql(SqlDialect dialect);
// 0 from-second, 1 width, 2 tag path, 3 to-second, in placeholder order.
std::vector<int> serverAggregateBindOrder();

// Columns: bucket index, min, max, avg, good numeric count, numeric count,
// good rows, bad rows, first packed, last packed. None for a bucket without
// a numeric value.
std::optional<AggregatedBucket> bucketFromRow(const std::vector<std::optional<std::string>>& cells,
                                              const BucketLayout& layout);

}  // namespace arvane::historian
