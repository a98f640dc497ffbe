#pragma once
// Fresh, empty databases on the test servers that scripts/test starts
// (KORDO_TEST_PG, KORDO_TEST_MARIADB: "key=value ..." connection texts). Each
// call creates a database of its own, so tests running in parallel never
// share tables. Nothing when the variable is not set.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "historian/IHistorianBackend.h"
#include "historian/ServerBackendSettings.h"

namespace kordo::testsupport {

std::optional<arvane::historian::PostgreSqlSettings> freshPostgres();
std::optional<arvane::historian::MariaDbSettings> freshMariaDb();

// Runs administrative SQL (triggers, inspection) beside the backend under test.
void postgresExec(const arvane::historian::PostgreSqlSettings& db, const std::string& sql);
void mariadbExec(const arvane::historian::MariaDbSettings& db, const std::string& sql);
// The first column of the first row, or nothing.
std::optional<std::string> postgresScalar(const arvane::historian::PostgreSqlSettings& db, const std::string& sql);
std::optional<std::string> mariadbScalar(const arvane::historian::MariaDbSettings& db, const std::string& sql);

// One server kind for parameterised tests: a fresh database, a backend on
// given settings, plain SQL beside the backend, and the kind's own SQL for
// the cases whose text differs between the two.
struct ServerKind {
    std::string name;  // also the backend's type text
    std::function<std::optional<arvane::historian::ServerBackendSettings>()> fresh;
    std::function<std::unique_ptr<arvane::historian::IHistorianBackend>(
        const arvane::historian::ServerBackendSettings&)>
        backend;
    std::function<void(const arvane::historian::ServerBackendSettings&, const std::string&)> exec;
    std::function<std::optional<std::string>(const arvane::historian::ServerBackendSettings&, const std::string&)>
        scalar;
    std::string poisonTrigger;  // refuses rows whose value is "s:poison"
    std::string writingFunction;  // creates wipe(), which deletes every row
};
std::vector<ServerKind> serverKinds();
inline std::string serverKindName(const testing::TestParamInfo<ServerKind>& info) { return info.param.name; }
// What a failing case prints as its parameter: the server's name, not bytes.
inline void PrintTo(const ServerKind& kind, std::ostream* out) { *out << kind.name; }

}  // namespace kordo::testsupport
