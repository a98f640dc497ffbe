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

}  // namespace arvane::ai::validation
