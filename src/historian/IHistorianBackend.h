#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "historian/HistoryTypes.h"
#include "historian/SqlText.h"

namespace arvane::historian {

using TextRow = std::map<std::string, std::string>;
using JsonRow = std::map<std::string, nlohmann::json>;

// One history database. Every implementation keeps whole seconds, orders rows
// by (second, row id), treats both range bounds as inclusive, and reports
// failure as the operation says: `store` throws, reads log and return what
// they have, `queryPreceding` throws HistoryReadError, a page sets `failed`.
//
// The connection filter keeps only rows stored for that connection; it is how
// the shared local buffer is read per connection. A backend that keeps one
// connection's rows per database ignores it (`filtersByConnection` false).
//
// Implementations serialise their own use of the connection: any method may
// be called from any thread.
class IHistorianBackend {
public:
    virtual ~IHistorianBackend() = default;

    virtual std::string backendType() const = 0;
    // The database file, or "host:port (database)".
    virtual std::string describe() const = 0;
    virtual bool filtersByConnection() const { return true; }

    // Opens, configures and migrates; logs and answers false on failure.
    virtual bool connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual bool reconnect() = 0;

    // All rows in one transaction; throws std::runtime_error naming the
    // backend when nothing was stored. Rows without a value are skipped and
    // counted in `skippedEmptyValues`.
    virtual void store(std::span<const HistoryRecord> records) = 0;
    virtual std::uint64_t skippedEmptyValues() const { return 0; }

    // Rows with from <= second <= to, oldest first, at most `maxRows`.
    virtual std::vector<HistoryRecord> queryRange(const std::string& tagPath, TimePoint from, TimePoint to,
                                                  const std::string& connectionFilter,
                                                  std::size_t maxRows = kNoRowLimit) = 0;
    virtual std::optional<HistoryRecord> queryLatest(const std::string& tagPath,
                                                     const std::string& connectionFilter) = 0;
    virtual void pruneExpired(TimePoint cutoff) = 0;
    // Deletes at most `maxRows` rows older than the cutoff: among the lowest
    // row ids, or (with `fullScan`, when those hold none) anywhere.
    virtual std::uint64_t pruneExpiredBatch(TimePoint cutoff, std::uint64_t maxRows, bool fullScan) = 0;
    virtual std::vector<std::string> getAllPaths(const std::string& connectionFilter) = 0;
    // One bucket per non-empty bucket, min/max/avg/first/last of the Good
    // numeric values; first and last by (second, row id).
    virtual std::vector<AggregatedBucket> queryAggregated(const std::string& tagPath, TimePoint from, TimePoint to,
                                                          std::int32_t buckets,
                                                          const std::string& connectionFilter) = 0;
    // The newest row with second < second(before); throws HistoryReadError.
    virtual std::optional<HistoryRecord> queryPreceding(const std::string& tagPath, TimePoint before,
                                                        const std::string& connectionFilter);
    // Keyset page: rows with second <= second(to) after (cursorSecond, cursorId).
    virtual HistoryPage queryRangePage(const std::string& tagPath, TimePoint from, TimePoint to, std::size_t limit,
                                       std::int64_t cursorSecond, std::int64_t cursorId,
                                       const std::string& connectionFilter);
    virtual std::vector<HistoryRecord> queryAllForConnection(const std::string& connectionName, TimePoint from,
                                                             TimePoint to);
    virtual void pruneRangeForConnection(const std::string& connectionName, TimePoint upTo);

    // Ad-hoc statements: SELECT/WITH for queries, INSERT/UPDATE/DELETE for the
    // others; everything else is refused before it reaches the database.
    virtual std::vector<TextRow> runQuery(const std::string& sql) = 0;
    virtual std::vector<JsonRow> runQuery(const std::string& sql, const SqlParams& params) = 0;
    virtual std::int32_t runNonQuery(const std::string& sql) = 0;
    virtual std::int32_t runNonQuery(const std::string& sql, const SqlParams& params) = 0;
    // Asks the database for the plan of one SELECT/WITH without running it,
    // in a read-only transaction, bounded by the thread's statement deadline
    // and row limit; `params` names every :name the text uses (their values
    // are never read: the plan is for any value). The number of plan rows;
    // nothing when this kind of database is not asked; throws with the
    // database's own words when it refuses the statement.
    virtual std::optional<std::size_t> explainQuery(const std::string& sql, const SqlParams& params);
};

}  // namespace arvane::historian
