#pragma once
// The database side of the SQL check: a probe asks a history database
// whether it can plan a drafted query, another describes its tables. Each
// call opens its own read-only connection and closes it before returning;
// the drafted statement itself is never run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace arvane::historian {
class DatabaseConnectionRegistry;
}

namespace arvane::ai::validation {

struct ExplainProbeResult {
    bool probed = false;  // the database was opened and configured
    bool ok = true;       // false when no plan could be produced
    std::string message;  // why not ok, or why not probed
};

// (database name, SQL text) -> answer; never throws.
using ExplainProbe = std::function<ExplainProbeResult(const std::string& database, const std::string& sql)>;
// database name -> {"database", "tables": [{"name", "kind", "columns": [{"name", "type"}]}]}.
using SchemaProbe = std::function<std::optional<nlohmann::json>(const std::string& database)>;

inline constexpr std::size_t kMaxPlanRows = 1000;
inline constexpr std::size_t kMaxSchemaTables = 500;

// Both answer only for "" and "default" (the historian's own file); making
// them touches no file. The time limit bounds the planning inside SQLite
// itself, not only between plan rows.
ExplainProbe makeSqliteExplainProbe(std::string path, std::int64_t timeLimitMs);
SchemaProbe makeSqliteSchemaProbe(std::string path);

// The history connections by name (PostgreSQL, MariaDB): the server plans
// the query in a read-only transaction under a statement time-out of the
// time limit, and at most kMaxPlanRows plan rows are read. Names the
// registry lacks, and kinds of database it cannot ask, are not probed.
ExplainProbe makeConnectionExplainProbe(const historian::DatabaseConnectionRegistry* registry, std::int64_t timeLimitMs);
// "" and "default" to the historian's own file, every other name to the connections.
ExplainProbe makeHistoryExplainProbe(ExplainProbe historian, ExplainProbe connections);

}  // namespace arvane::ai::validation
