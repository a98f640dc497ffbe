// Alarm evaluation overhead on the tag write path and journal throughput.
//
// TagWrite/<n>: one memory-tag write through the real tag manager with the
// alarm manager attached and n alarmed tags configured (the written tag is
// alarmed when n > 0; its value stays normal, the common case). `ratio` is
// alarmed over bare: the same writes with no alarm manager attached, in
// turns with the alarmed ones in the same run.
//
// OnTagValue/<n>: the evaluation alone for a tag with four enabled limits.
//
// JournalRows/<tags>: alarm changes (trigger, clear, re-trigger) spread over
// that many alarmed tags, per second until the journal file holds them,
// beside a bare sqlite3 loop running the same statements (one insert per
// alarm, then one update per later change) on the same table, indexes and
// pragmas, with random ids as the journal's, 256 statements per transaction
// (`ratio`, journal over bare) and again 1024, the journal's own batch
// (`ratio_same_batch`), totalled over alternating runs. With
// 100 tags the same alarms change again and again (a chattering flood);
// with 20,000 every change is the first of its alarm, an insert of its own.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmManager.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

using namespace arvane::core;
using namespace arvane::alarms;
using json = nlohmann::json;

namespace {

// KORDO_BENCH_TMPDIR (default /tmp) holds the scratch files: on a tmpfs the
// journal figures show the CPU's part alone, without the disk's.
std::string scratchDir(const char* name) {
    const char* base = std::getenv("KORDO_BENCH_TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kordo-bench-" + name + "-XXXXXX";
    return ::mkdtemp(pattern.data());
}

std::unique_ptr<TagManager> makeTags(const std::string& dir) {
    auto bus = std::make_unique<EventBus>();
    auto provider = std::make_unique<InternalProvider>("DEFAULT", dir + "/memory.db");
    EventBus* raw = bus.get();
    provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
    return std::make_unique<TagManager>(std::move(provider), std::move(bus));
}

json alarmedTags(int count) {
    const json limits = {{"hiHi", {{"enabled", true}, {"setpoint", 95}}},
                         {"hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 2}}},
                         {"lo", {{"enabled", true}, {"setpoint", 20}}},
                         {"loLo", {{"enabled", true}, {"setpoint", 5}}}};
    json tags = json::array();
    for (int i = 0; i < count; ++i) tags.push_back({{"path", "T" + std::to_string(i)}, {"alarms", limits}});
    // An unrelated tag keeps the document non-empty with no alarms configured.
    tags.push_back({{"path", "Other"}});
    return {{"providers", json::array({{{"name", "DEFAULT"}, {"tags", tags}}})}};
}

double nsPerWrite(TagManager& tags, const std::string& path, int writes) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < writes; ++i) tags.writeTag(path, TagSample{50.0 + (i & 7), TagQuality::Good, i + 1});
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / writes;
}

void TagWrite(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    const int alarmed = static_cast<int>(state.range(0));
    const std::string dir = scratchDir("alarms-write");
    auto tags = makeTags(dir);
    tags->createTag("DEFAULT", "T0", TagSample{50.0, TagQuality::Good, 1});
    const std::string path = "[DEFAULT]T0";

    AlarmManager alarms(dir + "/arvane_alarms.db");
    alarms.loadConfig(alarmedTags(alarmed));
    tags->setAlarmManager(&alarms);
    std::int64_t i = 0;
    for (auto _ : state) tags->writeTag(path, TagSample{50.0 + (++i & 7), TagQuality::Good, i + 1});
    // Bare and alarmed writes take turns, the alarm manager attached and
    // detached between them, so a burst of load on the machine weighs on
    // both sides alike; the ratio is of the totals.
    double bare = 0;
    double withAlarms = 0;
    constexpr int kTurns = 10;
    constexpr int kWritesPerTurn = 20000;
    for (int turn = 0; turn < kTurns; ++turn) {
        tags->setAlarmManager(nullptr);
        bare += nsPerWrite(*tags, path, kWritesPerTurn);
        tags->setAlarmManager(&alarms);
        withAlarms += nsPerWrite(*tags, path, kWritesPerTurn);
    }
    tags->setAlarmManager(nullptr);
    state.counters["bare_ns"] = bare / kTurns;
    state.counters["alarmed_ns"] = withAlarms / kTurns;
    state.counters["ratio"] = withAlarms / bare;
    std::filesystem::remove_all(dir);
}
BENCHMARK(TagWrite)->Arg(0)->Arg(1)->Arg(100);

void OnTagValue(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    const std::string dir = scratchDir("alarms-eval");
    AlarmManager alarms(dir + "/arvane_alarms.db");
    alarms.loadConfig(alarmedTags(static_cast<int>(state.range(0))));
    const std::string path = state.range(0) > 0 ? "[DEFAULT]T0" : "[DEFAULT]Other";
    std::int64_t i = 0;
    for (auto _ : state) alarms.onTagValue(path, 50.0 + (++i & 7));
    std::filesystem::remove_all(dir);
}
BENCHMARK(OnTagValue)->Arg(0)->Arg(1)->Arg(100);

constexpr int kChanges = 20000;
// The bare loop commits as often as the journal did before its batches grew
// (the baseline the journal's figures were first held to), and again with
// the journal's own batch.
constexpr int kBareBatch = 256;
constexpr int kJournalBatch = 1024;
constexpr int kJournalRuns = 16;

// The journal's own table and indexes, so the bare loop keeps the same
// indexes up to date as the journal does.
constexpr const char* kJournalSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS alarm_journal (id TEXT PRIMARY "
    "KEY, tag_path TEXT NOT NULL, limit_key TEXT NOT NULL, message TEXT NOT NULL, priority TEXT NOT NULL, state TEXT "
    "NOT NULL, active INTEGER NOT NULL DEFAULT 1, active_time INTEGER NOT NULL, ack_time INTEGER NOT NULL DEFAULT 0, "
    "acked_by TEXT NOT NULL DEFAULT ''); CREATE INDEX IF NOT EXISTS idx_alarm_active ON alarm_journal(active); "
    "CREATE INDEX IF NOT EXISTS idx_alarm_time ON alarm_journal(active_time DESC);";

// What the journal has to write for the changes the benchmark makes: the
// first change of each tag inserts its row, every later one (clear,
// re-trigger, clear, ...) updates that row, in transactions of `batch`
// statements. Ids have the journal's length.
double bareSeconds(const std::string& path, int tags, int batch) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, kJournalSchema, nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO alarm_journal (id,tag_path,limit_key,message,priority,state,active,active_time,"
                       "ack_time,acked_by) VALUES (?,?,?,?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db,
                       "UPDATE alarm_journal SET state=?,active=?,ack_time=?,acked_by=?,message=?,priority=? WHERE id=?",
                       -1, &update, nullptr);
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    std::vector<std::string> messages;
    // Random ids of the journal's shape, as the journal's own are: a row goes
    // to a random place of the primary key's index, not to its end.
    std::mt19937_64 random(20000);
    for (int t = 0; t < tags; ++t) {
        const std::uint64_t high = random();
        const std::uint64_t low = random();
        char id[40];
        std::snprintf(id, sizeof id, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                      static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                      static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
        ids.emplace_back(id);
        paths.push_back("[DEFAULT]T" + std::to_string(t));
        messages.push_back(paths.back() + " hi alarm");
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
        if (i % batch == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        const int tag = i % tags;
        const bool active = (i / tags) % 2 == 0;
        const std::string& message = messages[tag];
        if (i < tags) {
            sqlite3_bind_text(insert, 1, ids[tag].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, paths[tag].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, "hi", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, message.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, "low", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, "unacknowledged", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 7, 1);
            sqlite3_bind_int64(insert, 8, 1700000000000 + i);
            sqlite3_bind_int64(insert, 9, 0);
            sqlite3_bind_text(insert, 10, "", -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        } else {
            sqlite3_bind_text(update, 1, "unacknowledged", -1, SQLITE_STATIC);
            sqlite3_bind_int(update, 2, active ? 1 : 0);
            sqlite3_bind_int64(update, 3, 0);
            sqlite3_bind_text(update, 4, "", -1, SQLITE_STATIC);
            sqlite3_bind_text(update, 5, message.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(update, 6, "low", -1, SQLITE_STATIC);
            sqlite3_bind_text(update, 7, ids[tag].c_str(), -1, SQLITE_STATIC);
            sqlite3_step(update);
            sqlite3_reset(update);
        }
        if (i % batch == batch - 1 || i == kChanges - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close(db);
    return seconds;
}

struct JournalRun {
    double seconds = 0;     // first change until the journal file holds the last
    double evaluating = 0;  // first change until the last one was evaluated
};

JournalRun journalRun(const std::string& path, int tags) {
    AlarmManager alarms(path);
    alarms.loadConfig(alarmedTags(tags));
    std::vector<std::string> paths;
    for (int t = 0; t < tags; ++t) paths.push_back("[DEFAULT]T" + std::to_string(t));
    JournalRun run;
    const auto start = std::chrono::steady_clock::now();
    // Each value trips or clears the hi limit of one tag: one journal row each.
    for (int i = 0; i < kChanges; ++i) alarms.onTagValue(paths[i % tags], (i / tags) % 2 ? 50.0 : 85.0);
    run.evaluating = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    alarms.flushJournal();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// Runs alternate which side goes first and the figures are totals over the
// runs, so a burst of load on the machine weighs on both sides alike.
void JournalRows(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    const int tags = static_cast<int>(state.range(0));
    double journal = 0;
    double evaluating = 0;
    double bare = 0;
    double bareSameBatch = 0;
    double worst = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::string dir = scratchDir("alarms-journal");
        double bareRun = 0;
        JournalRun run;
        if (runs % 2 == 0) {
            bareRun = bareSeconds(dir + "/bare.db", tags, kBareBatch);
            run = journalRun(dir + "/arvane_alarms.db", tags);
            bareSameBatch += bareSeconds(dir + "/bare-same-batch.db", tags, kJournalBatch);
        } else {
            bareSameBatch += bareSeconds(dir + "/bare-same-batch.db", tags, kJournalBatch);
            run = journalRun(dir + "/arvane_alarms.db", tags);
            bareRun = bareSeconds(dir + "/bare.db", tags, kBareBatch);
        }
        std::filesystem::remove_all(dir);
        journal += run.seconds;
        evaluating += run.evaluating;
        bare += bareRun;
        worst = std::max(worst, run.seconds / bareRun);
        ++runs;
    }
    state.counters["rows_per_s"] = runs * kChanges / journal;
    state.counters["bare_rows_per_s"] = runs * kChanges / bare;
    state.counters["ratio"] = bare / journal;
    state.counters["ratio_same_batch"] = bareSameBatch / journal;
    state.counters["worst_run_ratio"] = 1.0 / worst;
    state.counters["evaluating_share"] = evaluating / journal;
}
BENCHMARK(JournalRows)->Arg(100)->Arg(kChanges)->Unit(benchmark::kMillisecond)->Iterations(kJournalRuns);

}  // namespace
