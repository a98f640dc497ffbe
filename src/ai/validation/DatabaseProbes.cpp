/*
 * Builds the callables that ask a database whether it can plan a query and which tables it has.
 * The SQLite probes open the historian's file for each call, while the connection probe goes
 * through the registry under a deadline and a row limit. makeHistoryExplainProbe picks between the
 * two explain probes by database name. A name that a probe does not cover gives an unprobed answer
 * or nullopt, which is different from a failed plan.
 */
#include "ai/validation/DatabaseProbes.h"

#include <chrono>

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "historian/DatabaseConnectionRegistry.h"
#include "historian/StatementDeadline.h"
#include "reporting/QueryExecutor.h"

namespace arvane::ai::validation {

namespace {

constexpr int kBusyTimeoutMs = 250;
constexpr int kProgressOps = 1000;
constexpr const char* kTooLong = "The query plan took too long to produce.";

bool historianName(const std::string& database) { return database.empty() || database == "default"; }

// Planning happens inside sqlite3_prepare and sqlite3_step; the handler ends
// either one once the deadline passed, so the bound holds inside the engine.
struct PlanDeadline {
    // The moment must be set before the handler is installed, since stopPastDeadline compares
    // against it from the first call.
    std::chrono::steady_clock::time_point at;
    bool passed = false;
};

// SQLite calls this while it works; a result other than zero interrupts the running operation. The
// flag records that the deadline was the cause, which the error text alone would not tell.
int stopPastDeadline(void* context) {
    auto* deadline = static_cast<PlanDeadline*>(context);
    if (std::chrono::steady_clock::now() < deadline->at) return 0;
    deadline->passed = true;
    return 1;
}

// Doubles embedded quotes, so a table called a"b becomes "a""b" and stays a single identifier.
std::string quotedIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

ExplainProbe makeSqliteExplainProbe(std::string path, std::int64_t timeLimitMs) {
    return [path = std::move(path), timeLimitMs](const std::string& database, const std::string& sql) {
        ExplainProbeResult answer;
        if (path.empty() || !historianName(database)) return answer;
        // Declared outside the try and before the connection: the handler holds its address as
        // long as the connection is open, and the catch block reads passed after the connection is
        // gone.
        PlanDeadline deadline;
        try {
            // Read-only: the engine itself refuses any write, whatever the text.
            SQLite::Database db(path, SQLite::OPEN_READONLY);
            db.setBusyTimeout(kBusyTimeoutMs);
            deadline.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
            sqlite3_progress_handler(db.getHandle(), kProgressOps, stopPastDeadline, &deadline);
            // Set only once the file is open and configured. A failure before this point leaves
            // probed false with ok false, and a failure after it means that the statement could
            // not be planned.
            answer.probed = true;
            SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + sql);
            std::size_t rows = 0;
            while (plan.executeStep()) {
                // Reaching the row limit is no failure: the plan was produced, so ok stays true.
                if (++rows >= kMaxPlanRows) break;
                if (std::chrono::steady_clock::now() > deadline.at) {
                    answer.ok = false;
                    answer.message = kTooLong;
                    break;
                }
            }
            sqlite3_progress_handler(db.getHandle(), 0, nullptr, nullptr);
        } catch (const std::exception& e) {
            answer.ok = false;
            // An interrupted statement surfaces as an ordinary SQLite exception, so the flag
            // decides whether the time limit or the engine's own message is reported.
            answer.message = deadline.passed ? kTooLong : e.what();
        }
        return answer;
    };
}

ExplainProbe makeConnectionExplainProbe(const historian::DatabaseConnectionRegistry* registry, std::int64_t timeLimitMs) {
    return [registry, timeLimitMs](const std::string& database, const std::string& sql) {
        ExplainProbeResult answer;
        // Leaves probed false and ok true: the query was not found faulty, it was merely not
        // checked, and the message says why.
        const auto notProbed = [&](const std::string& why) {
            answer.message = "The SQL was not checked against the database (" + database + "): " + why;
            return answer;
        };
        if (registry == nullptr || historianName(database)) return answer;
        if (registry->backendType(database).empty()) return notProbed("no history connection has that name.");
        historian::SqlParams unbound;
        // A drafted query has parameter names but no values yet, so each one is bound to null for
        // the planning.
        for (const auto& name : reporting::QueryExecutor::parameterNames(sql)) unbound.emplace(name, nullptr);
        try {
            // Both limits are scope objects, in force until the try block is left, so explainQuery
            // has to be called while they are alive.
            const historian::StatementDeadlineScope deadline(historian::StatementClock::now() +
                                                             std::chrono::milliseconds(timeLimitMs));
            const historian::StatementRowLimitScope rows(kMaxPlanRows);
            if (!registry->explainQuery(database, sql, unbound)) return notProbed("this kind of database is not asked.");
            answer.probed = true;
        } catch (const historian::StatementDeadlineExceeded&) {
            answer.probed = true;
            answer.ok = false;
            answer.message = kTooLong;
        } catch (const historian::StatementRowLimitExceeded&) {
            // A plan this long was still produced.
            answer.probed = true;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // A connection that is down says nothing about the SQL, so it is reported as not
            // probed rather than as a bad query. The test depends on the wording of the exception
            // text.
            if (text.find("is unavailable") != std::string::npos) return notProbed("the connection is not available.");
            answer.probed = true;
            answer.ok = false;
            // Strips the leading "runQuery failed: ", which is 17 characters long, so that only
            // the database's own message is left. Change the number together with the prefix.
            answer.message = text.rfind("runQuery failed: ", 0) == 0 ? text.substr(17) : text;
        }
        return answer;
    };
}

ExplainProbe makeHistoryExplainProbe(ExplainProbe historian, ExplainProbe connections) {
    return [historian = std::move(historian), connections = std::move(connections)](const std::string& database,
                                                                                    const std::string& sql) {
        // An empty probe on the chosen side is allowed and gives the default answer, which is not
        // probed.
        const ExplainProbe& probe = historianName(database) ? historian : connections;
        return probe ? probe(database, sql) : ExplainProbeResult{};
    };
}

SchemaProbe makeSqliteSchemaProbe(std::string path) {
    return [path = std::move(path)](const std::string& database) -> std::optional<nlohmann::json> {
        if (path.empty() || !historianName(database)) return std::nullopt;
        try {
            SQLite::Database db(path, SQLite::OPEN_READONLY);
            db.setBusyTimeout(kBusyTimeoutMs);
            nlohmann::json tables = nlohmann::json::array();
            // Leaves out SQLite's internal tables; the order by name makes the cut at 500
            // repeatable.
            SQLite::Statement list(db,
                                   "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE "
                                   "'sqlite_%' ORDER BY name LIMIT 500");
            while (list.executeStep()) {
                const std::string name = list.getColumn(0).getString();
                nlohmann::json columns = nlohmann::json::array();
                SQLite::Statement info(db, "PRAGMA table_info(" + quotedIdentifier(name) + ")");
                while (info.executeStep())
                    columns.push_back({{"name", info.getColumn(1).getString()}, {"type", info.getColumn(2).getString()}});
                tables.push_back({{"name", name}, {"kind", list.getColumn(1).getString()}, {"columns", std::move(columns)}});
            }
            return nlohmann::json{{"database", "default"}, {"tables", std::move(tables)}};
        } catch (const std::exception& e) {
            // A failure at any table discards the whole description, so the caller never gets a
            // partial schema.
            spdlog::debug("[Vyra] Schema probe failed: {}", e.what());
            return std::nullopt;
        }
    };
}

}  // namespace arvane::ai::validation
