#pragma once
// Fresh, empty databases on the test servers that scripts/test starts
// (KORDO_TEST_PG, KORDO_TEST_MARIADB: "key=value ..." connection texts). Each
// call creates a database of its own, so tests running in parallel never
// share tables. Nothing when the variable is not set.

#include <optional>
#include <string>

#include "historian/ServerBackendSettings.h"

namespace kordo_test {

std::optional<arvane::historian::PostgreSqlSettings> freshPostgres();
std::optional<arvane::historian::MariaDbSettings> freshMariaDb();

// Runs administrative SQL (triggers, inspection) beside the backend under test.
void postgresExec(const arvane::historian::PostgreSqlSettings& db, const std::string& sql);
void mariadbExec(const arvane::historian::MariaDbSettings& db, const std::string& sql);
// The first column of the first row, or nothing.
std::optional<std::string> postgresScalar(const arvane::historian::PostgreSqlSettings& db, const std::string& sql);
std::optional<std::string> mariadbScalar(const arvane::historian::MariaDbSettings& db, const std::string& sql);

}  // namespace kordo_test
