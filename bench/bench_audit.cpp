// Audit rows committed per second when many callers each wait for their own
// row to be durable (as a REST write does), beside the same rows committed one
// transaction per row with the same durability.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "security/AuditLogger.h"

namespace {

std::filesystem::path scratchFile(const char* name) {
    const auto dir = std::filesystem::temp_directory_path() / ("kordo_bench_audit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    return path;
}

std::unique_ptr<arvane::security::AuditLogger> gLogger;

void BM_AuditRowDurableBeforeReturn(benchmark::State& state) {
    if (state.thread_index() == 0) gLogger = std::make_unique<arvane::security::AuditLogger>(scratchFile("group.db").string());
    std::int64_t n = 0;
    const std::string user = "operator" + std::to_string(state.thread_index());
    for (auto _ : state) {
        gLogger->logChange(user, "Operator", "TAG_WRITE", "[DEFAULT]Line/Speed", "success", "127.0.0.1",
                           std::to_string(n), std::to_string(n + 1));
        ++n;
    }
    // The logger stays until the next run replaces it: other threads may
    // still be returning from their last call here.
    state.SetItemsProcessed(n);
}

// One transaction and one sync per row: what a writer without grouping pays.
void BM_BareSqliteRowPerCommit(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(scratchFile("bare.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT, username TEXT, role TEXT, "
                 "action TEXT, target TEXT, result TEXT, ip TEXT, old_value TEXT, new_value TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(timestamp,username,role,action,target,result,ip,old_value,new_value) "
                           "VALUES('2026-01-01T00:00:00Z','operator','Operator','TAG_WRITE','[DEFAULT]Line/Speed',"
                           "'success','127.0.0.1',?,?)",
                       -1, &insert, nullptr);
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string oldValue = std::to_string(n), newValue = std::to_string(n + 1);
        sqlite3_bind_text(insert, 1, oldValue.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, newValue.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        ++n;
    }
    state.SetItemsProcessed(n);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

}  // namespace

BENCHMARK(BM_AuditRowDurableBeforeReturn)->Threads(1)->Threads(8)->Threads(32)->Threads(128)->UseRealTime();
BENCHMARK(BM_BareSqliteRowPerCommit)->UseRealTime();
