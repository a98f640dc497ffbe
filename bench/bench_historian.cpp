// History ingest and query latency over real SQLite files.
//
// Ingest: rows per second through the historian (buffer, grouping, one
// transaction per flush) beside a bare sqlite3 loop that inserts the same rows
// into the same schema in the same-sized transactions, one row per insert;
// `ratio` is historian over bare. `ratio_multirow` is the same beside a bare
// loop that inserts 64 rows per statement, as the historian does. The rows
// belong to one tag (each lands at the end of the indexes) or are spread over
// 1,000 (each lands at its tag's place, as a plant's do).
//
// Queries over one tag with 1M rows (one per second): a one-day raw window
// (86400 rows), 500 database buckets and 500 time-weighted buckets over the
// whole range. The raw window runs beside a bare sqlite3 read of the same day
// that builds the same records; `ratio` is bare over historian.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/HistoryValueCodec.h"
#include "historian/SqliteBackend.h"

using namespace arvane::historian;

namespace {

constexpr std::int64_t S = kNanosPerSecond;
constexpr int kBatch = 5000;
constexpr std::int64_t kQueryRows = 1000000;
constexpr std::int64_t kStart = 1700000000;

std::string scratchDir(const char* name) {
    std::string pattern = std::string("/tmp/kordo-bench-") + name + "-XXXXXX";
    return ::mkdtemp(pattern.data());
}

std::unique_ptr<Historian> makeHistorian(const std::string& dir) {
    auto registry =
        std::make_unique<DatabaseConnectionRegistry>(std::make_unique<SqliteBackend>(dir + "/buffer.db"), 30000);
    registry->addConnection("plant", std::make_unique<SqliteBackend>(dir + "/plant.db"));
    HistorianOptions o;
    o.maxBufferedRecords = 1000000;
    auto h = std::make_unique<Historian>(std::move(registry), o);
    h->registry()->start();
    return h;
}

// One tag, or that many tags whose rows interleave, as a plant's do.
std::vector<std::string> tagPaths(std::int64_t count) {
    if (count <= 1) return {"[DEFAULT]Line/Speed"};
    std::vector<std::string> paths;
    for (std::int64_t t = 0; t < count; ++t) paths.push_back("[DEFAULT]Line/T" + std::to_string(t));
    return paths;
}

void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The same schema, pragmas and transaction size as the historian, in C.
struct BareSqlite {
    explicit BareSqlite(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        exec(db,
             "CREATE TABLE IF NOT EXISTS tag_history (id INTEGER PRIMARY KEY AUTOINCREMENT, tag_path TEXT NOT NULL, "
             "timestamp INTEGER NOT NULL, value TEXT NOT NULL, quality INTEGER NOT NULL, connection_name TEXT NOT NULL "
             "DEFAULT ''); CREATE INDEX IF NOT EXISTS idx_tag_history_path_time ON tag_history (tag_path, timestamp); "
             "CREATE INDEX IF NOT EXISTS idx_tag_history_conn_path_time ON tag_history (connection_name, tag_path, "
             "timestamp);");
        sqlite3_prepare_v2(db,
                           "INSERT INTO tag_history (tag_path, timestamp, value, quality, connection_name) VALUES (?, "
                           "?, ?, ?, ?)",
                           -1, &insert, nullptr);
    }
    ~BareSqlite() {
        sqlite3_finalize(insert);
        sqlite3_finalize(insertMany);
        sqlite3_close(db);
    }
    void insertBatch(std::int64_t firstSecond, int count, const std::vector<std::string>& paths) {
        exec(db, "BEGIN");
        char text[64];
        for (int i = 0; i < count; ++i) {
            const int n = std::snprintf(text, sizeof text, "d:%d.5", i);
            sqlite3_reset(insert);
            sqlite3_bind_text(insert, 1, paths[i % paths.size()].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, firstSecond + i);
            sqlite3_bind_text(insert, 3, text, n, SQLITE_STATIC);
            sqlite3_bind_int(insert, 4, 0);
            sqlite3_bind_text(insert, 5, "plant", -1, SQLITE_STATIC);
            sqlite3_step(insert);
        }
        exec(db, "COMMIT");
    }
    // The same rows through one insert of kManyRows rows at a time (the rest
    // one by one): the best a bare client can do here.
    void insertBatchMany(std::int64_t firstSecond, int count, const std::vector<std::string>& paths) {
        if (insertMany == nullptr) {
            std::string sql = "INSERT INTO tag_history (tag_path, timestamp, value, quality, connection_name) VALUES ";
            for (int i = 0; i < kManyRows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
            sqlite3_prepare_v2(db, sql.c_str(), -1, &insertMany, nullptr);
        }
        exec(db, "BEGIN");
        char texts[kManyRows][32];
        int i = 0;
        for (; i + kManyRows <= count; i += kManyRows) {
            for (int k = 0; k < kManyRows; ++k) {
                const int n = std::snprintf(texts[k], sizeof texts[k], "d:%d.5", i + k);
                sqlite3_bind_text(insertMany, k * 5 + 1, paths[(i + k) % paths.size()].c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(insertMany, k * 5 + 2, firstSecond + i + k);
                sqlite3_bind_text(insertMany, k * 5 + 3, texts[k], n, SQLITE_STATIC);
                sqlite3_bind_int(insertMany, k * 5 + 4, 0);
                sqlite3_bind_text(insertMany, k * 5 + 5, "plant", -1, SQLITE_STATIC);
            }
            sqlite3_step(insertMany);
            sqlite3_reset(insertMany);
        }
        for (; i < count; ++i) {
            const int n = std::snprintf(texts[0], sizeof texts[0], "d:%d.5", i);
            sqlite3_reset(insert);
            sqlite3_bind_text(insert, 1, paths[i % paths.size()].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, firstSecond + i);
            sqlite3_bind_text(insert, 3, texts[0], n, SQLITE_STATIC);
            sqlite3_bind_int(insert, 4, 0);
            sqlite3_bind_text(insert, 5, "plant", -1, SQLITE_STATIC);
            sqlite3_step(insert);
        }
        exec(db, "COMMIT");
    }
    static constexpr int kManyRows = 64;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* insertMany = nullptr;
};

void BM_IngestBesideBareSqlite(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const std::string dir = scratchDir("ingest");
    auto historian = makeHistorian(dir);
    BareSqlite bare(dir + "/bare.db");
    BareSqlite bareMany(dir + "/bare-many.db");
    double historianSeconds = 0;
    double bareSeconds = 0;
    double bareManySeconds = 0;
    std::int64_t second = kStart;
    const std::vector<std::string> paths = tagPaths(state.range(0));
    arvane::core::TagChangeEvent event;
    event.fullPath = paths.front();
    event.quality = TagQuality::Good;
    event.historyConnection = "plant";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (paths.size() > 1) event.fullPath = paths[i % paths.size()];
            event.value = i + 0.5;
            event.timestamp = (second + i) * S;
            historian->onTagChange(event);
        }
        historian->flush();
        auto t1 = std::chrono::steady_clock::now();
        bare.insertBatch(second, kBatch, paths);
        auto t2 = std::chrono::steady_clock::now();
        bareMany.insertBatchMany(second, kBatch, paths);
        auto t3 = std::chrono::steady_clock::now();
        historianSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        bareManySeconds += std::chrono::duration<double>(t3 - t2).count();
        second += kBatch;
    }
    const double rows = static_cast<double>(state.iterations()) * kBatch;
    state.counters["historian_rows_per_s"] = rows / historianSeconds;
    state.counters["bare_sqlite_rows_per_s"] = rows / bareSeconds;
    state.counters["ratio"] = bareSeconds / historianSeconds;
    state.counters["bare_multirow_rows_per_s"] = rows / bareManySeconds;
    state.counters["ratio_multirow"] = bareManySeconds / historianSeconds;
    historian.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IngestBesideBareSqlite)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct QueryFixture {
    QueryFixture() {
        spdlog::set_level(spdlog::level::warn);
        dir = scratchDir("query");
        BareSqlite bare(dir + "/plant.db");
        const std::vector<std::string> paths = tagPaths(1);
        for (std::int64_t done = 0; done < kQueryRows; done += kBatch) bare.insertBatch(kStart + done, kBatch, paths);
        historian = makeHistorian(dir);
        sqlite3_open_v2((dir + "/plant.db").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_prepare_v2(db,
                           "SELECT timestamp, value, quality, connection_name FROM tag_history WHERE tag_path = ? AND "
                           "timestamp BETWEEN ? AND ? ORDER BY timestamp ASC, id ASC",
                           -1, &select, nullptr);
    }
    ~QueryFixture() {
        sqlite3_finalize(select);
        sqlite3_close(db);
        historian.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<Historian> historian;
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
};

QueryFixture& fixture() {
    static QueryFixture f;
    return f;
}

const std::int64_t kDayFrom = (kStart + 400000) * S;
const std::int64_t kDayTo = (kStart + 400000 + 86399) * S;

constexpr const char* kQueryPath = "[DEFAULT]Line/Speed";

// The bare side of a raw read: the same statement, and every row turned into
// the record a caller of the historian gets (tag path, time, decoded value,
// quality, connection name), kept in a list like the historian's answer.
std::vector<HistoryRecord> bareRecords(QueryFixture& f) {
    std::vector<HistoryRecord> out;
    out.reserve(4096);
    const std::string path = kQueryPath;
    sqlite3_reset(f.select);
    sqlite3_bind_text(f.select, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(f.select, 2, kDayFrom / S);
    sqlite3_bind_int64(f.select, 3, kDayTo / S);
    while (sqlite3_step(f.select) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(f.select, 1));
        HistoryRecord& r = out.emplace_back();
        if (!decodeHistoryValueInto(std::string_view(text, sqlite3_column_bytes(f.select, 1)), r.value)) {
            out.pop_back();
            continue;
        }
        r.tagPath = path;
        r.timestamp = sqlite3_column_int64(f.select, 0) * S;
        r.quality = static_cast<TagQuality>(sqlite3_column_int(f.select, 2));
        const auto* connection = reinterpret_cast<const char*>(sqlite3_column_text(f.select, 3));
        r.connectionName.assign(connection, sqlite3_column_bytes(f.select, 3));
    }
    return out;
}

// The historian's read and the bare read take turns, and the figures are
// totals over the turns, so a burst of load on the machine weighs on both.
// Each answer is dropped inside its own timing, as a caller's would be.
void BM_RawOneDayWindow(benchmark::State& state) {
    auto& f = fixture();
    double historianSeconds = 0;
    double bareSeconds = 0;
    std::size_t rows = 0;
    std::size_t bareRows = 0;
    bool historianFirst = true;
    const auto timeHistorian = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        rows = f.historian->queryRange("plant", kQueryPath, kDayFrom, kDayTo).size();
        historianSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto timeBare = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        bareRows = bareRecords(f).size();
        bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        if (historianFirst) {
            timeHistorian();
            timeBare();
        } else {
            timeBare();
            timeHistorian();
        }
        historianFirst = !historianFirst;
    }
    const double turns = static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["bare_rows"] = static_cast<double>(bareRows);
    state.counters["historian_ms"] = historianSeconds * 1000 / turns;
    state.counters["bare_ms"] = bareSeconds * 1000 / turns;
    state.counters["ratio"] = bareSeconds / historianSeconds;
}
BENCHMARK(BM_RawOneDayWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same rows only read and decoded, nothing kept: the floor under any
// reader that has to hand its rows to someone.
void BM_RawOneDayWindowDecodeOnly(benchmark::State& state) {
    auto& f = fixture();
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        sqlite3_reset(f.select);
        sqlite3_bind_text(f.select, 1, kQueryPath, -1, SQLITE_STATIC);
        sqlite3_bind_int64(f.select, 2, kDayFrom / S);
        sqlite3_bind_int64(f.select, 3, kDayTo / S);
        while (sqlite3_step(f.select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(f.select, 0));
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(f.select, 1));
            benchmark::DoNotOptimize(decodeHistoryValue(text));
            benchmark::DoNotOptimize(sqlite3_column_int(f.select, 2));
            benchmark::DoNotOptimize(sqlite3_column_text(f.select, 3));
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RawOneDayWindowDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_Aggregated500BucketsOver1MRows(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.historian->queryAggregated("plant", "[DEFAULT]Line/Speed", kStart * S,
                                                              (kStart + kQueryRows) * S, 500, AggregationMode::Avg,
                                                              defaultTimeWeightedOptions()));
    }
}
BENCHMARK(BM_Aggregated500BucketsOver1MRows)->Unit(benchmark::kMillisecond);

void BM_TimeWeighted500BucketsOver1MRows(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            f.historian->queryAggregated("plant", "[DEFAULT]Line/Speed", kStart * S, (kStart + kQueryRows) * S, 500,
                                         AggregationMode::TimeWeightedAvg, defaultTimeWeightedOptions()));
    }
}
BENCHMARK(BM_TimeWeighted500BucketsOver1MRows)->Unit(benchmark::kMillisecond);

}  // namespace
