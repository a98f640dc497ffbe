// Sustained history ingest on the database servers, beside each server's
// own bulk path on the same machine: PostgreSQL's COPY and MariaDB's
// multi-row INSERT of literal rows. Rows go through the connection registry
// and the backend, one transaction per batch (COPY data on PostgreSQL,
// 500-row parameterised INSERTs on MariaDB); `ratio` is the bulk path's time
// over ours, so 1 means as fast as the server's own bulk path.
//
// The servers are the ones scripts/test starts: KORDO_TEST_PG and
// KORDO_TEST_MARIADB ("key=value ..." texts). Without them the cases report
// that they were skipped.
#include <libpq-fe.h>
#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "historian/DatabaseConnectionRegistry.h"
#include "historian/HistoryValueCodec.h"
#include "historian/MariaDbBackend.h"
#include "historian/PostgreSqlBackend.h"
#include "historian/SqliteBackend.h"

using namespace arvane::historian;

namespace {

constexpr std::int64_t S = kNanosPerSecond;
constexpr int kBatch = 5000;
constexpr std::int64_t kStart = 1700000000;

// Splits on white space, then at the first '=', so "password=a=b" keeps "a=b" as its value. Words
// without '=' are skipped. An unset or blank variable gives an empty map, which the callers take
// as no server.
std::map<std::string, std::string> connectionText(const char* variable) {
    std::map<std::string, std::string> out;
    const char* text = std::getenv(variable);
    if (text == nullptr) return out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return out;
}

// Takes the map by value because operator[] adds missing keys as empty text. The port must be
// there and numeric, as std::stoi throws otherwise. The database comes from the argument, not from
// the map's dbname.
template <typename Settings>
Settings settingsFrom(std::map<std::string, std::string> kv, const std::string& database) {
    Settings s;
    s.host = kv["host"];
    s.port = std::stoi(kv["port"]);
    s.username = kv["user"];
    s.password = kv["password"];
    s.database = database;
    s.tls = DbTlsMode::Off;
    return s;
}

// Gives the same name throughout one process, so the database created is the one connected to
// later, while another run gets its own.
std::string benchDatabase() { return "kordo_bench_" + std::to_string(::getpid()); }

// Moves the caller's clock on, so batches follow each other without repeating a second: the first
// covers kStart to kStart + 4999, the next begins at kStart + 5000. Each of the 50 tags gets 100
// rows a batch; row 51 of the first batch goes to Line1 with the value 0.25 * 51 = 12.75.
std::vector<HistoryRecord> batch(std::int64_t& t) {
    std::vector<HistoryRecord> rows;
    rows.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i, ++t) {
        rows.push_back({"[PLANT]Line" + std::to_string(i % 50) + "/Flow", 0.25 * double(t % 1000), TagQuality::Good,
                        t * S, "plant"});
    }
    return rows;
}

std::string scratchDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = "/tmp/kordo-bench-servers-XXXXXX";
    return ::mkdtemp(pattern.data());
}

// Alternates one batch through the registry with the same batch through the
// bulk path, timing each.
void ingestBesideBulk(benchmark::State& state, std::unique_ptr<IHistorianBackend> backend,
                      const std::function<void(const std::vector<HistoryRecord>&)>& bulk, const char* bulkName) {
    const std::string dir = scratchDir();
    DatabaseConnectionRegistry registry(std::make_unique<SqliteBackend>(dir + "/buffer.db"), 30000);
    registry.addConnection("plant", std::move(backend));
    registry.start();
    // Checked before the loop, so that no figures are given for a server that was never reached.
    if (!registry.connectionStatus().at("plant")) {
        state.SkipWithError("the server did not connect");
        return;
    }
    double oursSeconds = 0;
    double bulkSeconds = 0;
    std::int64_t t = kStart;
    for (auto _ : state) {
        // Made outside both timed spans, so building rows weighs on neither side. The time the
        // library itself reports does include it, along with both ingests; the counters are the
        // figures to compare.
        const auto rows = batch(t);
        const auto t0 = std::chrono::steady_clock::now();
        registry.store("plant", rows);
        const auto t1 = std::chrono::steady_clock::now();
        bulk(rows);
        const auto t2 = std::chrono::steady_clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        bulkSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // Ten iterations are 50,000 rows; at 2 s for ours and 1 s for the bulk path that gives 25,000
    // and 50,000 rows per second and a ratio of 0.5.
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["historian_rows_per_s"] = n / oursSeconds;
    state.counters[std::string(bulkName) + "_rows_per_s"] = n / bulkSeconds;
    state.counters["ratio"] = bulkSeconds / oursSeconds;
    // Stopped before the directory with its buffer file is deleted.
    registry.stop();
    std::filesystem::remove_all(dir);
}

// ---- PostgreSQL ---------------------------------------------------------

PGconn* pgConnect(const PostgreSqlSettings& s) {
    // A named string, because the array below keeps only a pointer to its text until the connect
    // call returns.
    const std::string port = std::to_string(s.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {s.host.c_str(), port.c_str(), s.username.c_str(), s.password.c_str(), s.database.c_str(),
                            nullptr};
    // Keys and values pair up by position and end at the null key. The 0 has dbname taken as a
    // plain name, not as a connection string. The caller must close the connection with PQfinish.
    return PQconnectdbParams(keys, values, 0);
}

void pgExec(PGconn* c, const std::string& sql) { PQclear(PQexec(c, sql.c_str())); }

std::optional<PostgreSqlSettings> postgres() {
    auto kv = connectionText("KORDO_TEST_PG");
    if (kv.empty()) return std::nullopt;
    // The library may call a benchmark several times while it settles the iteration count, and
    // PostgreSQL has no CREATE DATABASE IF NOT EXISTS, so the static makes this run once. It
    // connects to the database named in the variable, as the new one doesn't exist yet.
    static const bool created = [&] {
        PGconn* admin = pgConnect(settingsFrom<PostgreSqlSettings>(kv, kv["dbname"]));
        pgExec(admin, "CREATE DATABASE " + benchDatabase());
        PQfinish(admin);
        return true;
    }();
    (void)created;
    return settingsFrom<PostgreSqlSettings>(kv, benchDatabase());
}

void BM_PostgresIngestBesideCopy(benchmark::State& state) {
    const auto s = postgres();
    if (!s) {
        state.SkipWithError("KORDO_TEST_PG is not set");
        return;
    }
    PGconn* c = pgConnect(*s);
    // Silences the "already exists, skipping" notices that the statements below raise when the
    // benchmark function is called again.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    pgExec(c, "CREATE TABLE IF NOT EXISTS copy_history (id BIGSERIAL PRIMARY KEY, tag_path VARCHAR(512) NOT NULL, "
              "timestamp BIGINT NOT NULL, value TEXT NOT NULL, quality INT NOT NULL)");
    pgExec(c, "CREATE INDEX IF NOT EXISTS idx_copy_history ON copy_history (tag_path, timestamp)");
    // The same rows, schema and transaction size through COPY.
    const auto copy = [c](const std::vector<HistoryRecord>& rows) {
        std::string data;
        for (const auto& r : rows) {
            // COPY's text format: tabs between columns, a newline after each row. Nothing is
            // escaped, so paths and encoded values must hold no tab, newline or backslash. Times
            // are stored in seconds.
            data += r.tagPath + '\t' + std::to_string(secondOf(r.timestamp)) + '\t' + *encodeHistoryValue(r.value) +
                    "\t0\n";
        }
        pgExec(c, "BEGIN");
        // Puts the connection into copy-in mode. Data may follow only now, and the end marker and
        // its result must come before COMMIT can be sent.
        PQclear(PQexec(c, "COPY copy_history (tag_path, timestamp, value, quality) FROM STDIN"));
        PQputCopyData(c, data.data(), static_cast<int>(data.size()));
        // A null message ends the copy normally; a text here would make the server fail it.
        PQputCopyEnd(c, nullptr);
        PQclear(PQgetResult(c));
        pgExec(c, "COMMIT");
    };
    ingestBesideBulk(state, std::make_unique<PostgreSqlBackend>(*s), copy, "copy");
    // The copy function uses this connection, so it is closed only after the ingest loop is over.
    PQfinish(c);
}

// ---- MariaDB ------------------------------------------------------------

MYSQL* myConnect(const ServerBackendSettings& s, const char* database) {
    // The handle from mysql_init has to be closed even when connecting fails; the caller then gets
    // null, and otherwise owns the connection.
    MYSQL* m = mysql_init(nullptr);
    if (mysql_real_connect(m, s.host.c_str(), s.username.c_str(), s.password.c_str(), database,
                           static_cast<unsigned>(s.port), nullptr, 0) == nullptr) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

std::optional<MariaDbSettings> mariadb() {
    auto kv = connectionText("KORDO_TEST_MARIADB");
    if (kv.empty()) return std::nullopt;
    // Done once per process, through the database named in the variable. If that connection fails,
    // nothing is created here and the benchmark's own connection attempt decides whether it is
    // skipped.
    static const bool created = [&] {
        auto admin = settingsFrom<MariaDbSettings>(kv, kv["dbname"]);
        if (MYSQL* m = myConnect(admin, admin.database.c_str())) {
            mysql_query(m, ("CREATE DATABASE IF NOT EXISTS " + benchDatabase()).c_str());
            mysql_close(m);
        }
        return true;
    }();
    (void)created;
    return settingsFrom<MariaDbSettings>(kv, benchDatabase());
}

void BM_MariaDbIngestBesideMultiRowInsert(benchmark::State& state) {
    const auto s = mariadb();
    if (!s) {
        state.SkipWithError("KORDO_TEST_MARIADB is not set");
        return;
    }
    MYSQL* m = myConnect(*s, s->database.c_str());
    if (m == nullptr) {
        state.SkipWithError("the server did not connect");
        return;
    }
    // The nopad binary collation compares paths byte by byte, with trailing spaces counting. 512
    // characters of up to 4 bytes make 2048 bytes, which fits InnoDB's 3072-byte limit for an
    // index key.
    mysql_query(m, "CREATE TABLE IF NOT EXISTS insert_history (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                   "tag_path VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, timestamp BIGINT "
                   "NOT NULL, value TEXT NOT NULL, quality INT NOT NULL, INDEX idx_insert_history (tag_path, "
                   "timestamp))");
    // The same rows, schema and transaction size as 500-row INSERTs of
    // escaped literals.
    const auto insert = [m](const std::vector<HistoryRecord>& rows) {
        // Escaping can need twice the length plus one byte, so 2048 bytes serve paths of up to
        // 1023 bytes. The buffer is reused for every row.
        std::string escaped(2048, '\0');
        mysql_query(m, "START TRANSACTION");
        // A batch of 5000 goes out as ten statements, starting at rows 0, 500 and so on to 4500,
        // all inside one transaction. The min() cuts the last statement short when the count is no
        // multiple of 500.
        for (std::size_t start = 0; start < rows.size(); start += 500) {
            std::string sql = "INSERT INTO insert_history (tag_path, timestamp, value, quality) VALUES ";
            for (std::size_t i = start; i < std::min(rows.size(), start + 500); ++i) {
                const auto& r = rows[i];
                if (i != start) sql += ',';
                sql += "('";
                // The escape call returns the escaped length, which tells append how much of the
                // buffer belongs to this row.
                sql.append(escaped.data(),
                           mysql_real_escape_string(m, escaped.data(), r.tagPath.data(), r.tagPath.size()));
                // Only the path is escaped; the encoded value goes in as it is, so it must hold no
                // quote or backslash.
                sql += "'," + std::to_string(secondOf(r.timestamp)) + ",'" + *encodeHistoryValue(r.value) + "',0)";
            }
            mysql_real_query(m, sql.data(), sql.size());
        }
        mysql_commit(m);
    };
    ingestBesideBulk(state, std::make_unique<MariaDbBackend>(*s), insert, "multi_row_insert");
    mysql_close(m);
}

// Set by a static initialiser, so the log level is in place before the benchmarks run and log
// output stays out of the timings.
const bool quiet = [] {
    spdlog::set_level(spdlog::level::warn);
    return true;
}();

}  // namespace

// At least three seconds a case, so the totals span many batches and a single slow commit counts
// for less.
BENCHMARK(BM_PostgresIngestBesideCopy)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_MariaDbIngestBesideMultiRowInsert)->Unit(benchmark::kMillisecond)->MinTime(3.0);
