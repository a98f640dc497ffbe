// Alarm evaluation overhead on the tag write path and journal throughput.
//
// TagWrite/<n>: one memory-tag write through the real tag manager with the
// alarm manager attached and n alarmed tags configured (the written tag is
// alarmed when n > 0; its value stays normal, the common case). `ratio` is
// the same writes with no alarm manager attached, measured in the same run.
//
// OnTagValue/<n>: the evaluation alone for a tag with four enabled limits.
//
// JournalRows: alarm changes (trigger and clear) per second until the journal
// file holds them, beside a bare sqlite3 loop inserting the same number of
// rows with the same pragmas and transaction size; `ratio` is alarm journal
// over bare.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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

std::string scratchDir(const char* name) {
    std::string pattern = std::string("/tmp/kordo-bench-") + name + "-XXXXXX";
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
    const double bare = nsPerWrite(*tags, path, 20000);

    AlarmManager alarms(dir + "/arvane_alarms.db");
    alarms.loadConfig(alarmedTags(alarmed));
    tags->setAlarmManager(&alarms);
    std::int64_t i = 0;
    for (auto _ : state) tags->writeTag(path, TagSample{50.0 + (++i & 7), TagQuality::Good, i + 1});
    const double withAlarms = nsPerWrite(*tags, path, 20000);
    tags->setAlarmManager(nullptr);
    state.counters["bare_ns"] = bare;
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

double bareRowsPerSecond(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (id TEXT PRIMARY KEY, tag_path "
                 "TEXT, limit_key TEXT, message TEXT, priority TEXT, state TEXT, active INTEGER, active_time INTEGER, "
                 "ack_time INTEGER, acked_by TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
        if (i % 256 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        const std::string id = std::to_string(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "[DEFAULT]T0", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "hi", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "[DEFAULT]T0 hi alarm", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, "low", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "unacknowledged", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 7, 1);
        sqlite3_bind_int64(insert, 8, i);
        sqlite3_bind_int64(insert, 9, 0);
        sqlite3_bind_text(insert, 10, "", -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        if (i % 256 == 255 || i == kChanges - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return kChanges / seconds;
}

void JournalRows(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    double rowsPerSecond = 0;
    double bare = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = scratchDir("alarms-journal");
        bare = bareRowsPerSecond(dir + "/bare.db");
        auto alarms = std::make_unique<AlarmManager>(dir + "/arvane_alarms.db");
        alarms->loadConfig(alarmedTags(100));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Each value trips or clears the hi limit of one tag: one journal row each.
        for (int i = 0; i < kChanges; ++i) alarms->onTagValue("[DEFAULT]T" + std::to_string(i % 100), (i / 100) % 2 ? 50.0 : 85.0);
        alarms->flushJournal();
        rowsPerSecond = kChanges / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        alarms.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = rowsPerSecond;
    state.counters["bare_rows_per_s"] = bare;
    state.counters["ratio"] = rowsPerSecond / bare;
}
BENCHMARK(JournalRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
