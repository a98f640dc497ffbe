// Tag write and device-ingest throughput: items/s is writes (or readings) per
// second over all threads. Each thread writes its own non-persistent tag, so
// the figures show the write path itself, not SQLite.
//
// BM_WritePersistentTag: each thread writes its own persistent memory tag and
// is answered only once the row is committed; concurrent writers share
// commits. Baseline in the same run: BM_BareSqliteCommitPerRow, the bare
// sqlite3 insert of one row per commit on the same journal settings.
#include <stdlib.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

using namespace arvane::core;

namespace {

// Number of mem and dev tags made in Runtime. BM_WriteTag and BM_IngestReading index those paths
// by thread number, so neither may be registered with more threads than this.
constexpr int kMaxThreads = 4;
// The same bound for the saved tags; it must cover the largest Threads() value of
// BM_WritePersistentTag, now 32.
constexpr int kMaxSavingThreads = 32;

// One fixture shared by every benchmark and thread here. The path lists are filled in the
// constructor and only read afterwards, so threads index them without a lock.
struct Runtime {
    Runtime() {
        spdlog::set_level(spdlog::level::warn);
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kordo-bench-tags-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto bus = std::make_unique<EventBus>();
        auto provider = std::make_unique<InternalProvider>("DEFAULT", dir + "/arvane_memory_DEFAULT.db");
        // Taken before the bus is moved into the manager. Moving a unique_ptr leaves the object at
        // its address, so the listener's pointer stays good for as long as the bus lives.
        EventBus* raw = bus.get();
        provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
        tm = std::make_unique<TagManager>(std::move(provider), std::move(bus));
        for (int t = 0; t < kMaxThreads; ++t) {
            const auto n = std::to_string(t);
            memPaths.push_back("[DEFAULT]Bench/mem" + n);
            devPaths.push_back("[DEFAULT]Bench/dev" + n);
            tm->registerTagInProvider("DEFAULT", "Bench/mem" + n, TagSample{0.0, TagQuality::Good, 0}, false, "");
            tm->registerTagInProvider("DEFAULT", "Bench/dev" + n, TagSample{0.0, TagQuality::Good, 0}, false, "");
            // On a linear map from 4..20 to 0..100, one raw step is 100 / 16 = 6.25, far above the
            // 0.001 deadband, so successive readings differ by more than it.
            tm->applyPropertyChanges(devPaths.back(), {{"ScaleMode", std::string("Linear")},
                                                       {"RawLow", 4.0},
                                                       {"RawHigh", 20.0},
                                                       {"ScaledLow", 0.0},
                                                       {"ScaledHigh", 100.0},
                                                       {"Deadband", 0.001}});
        }
        for (int t = 0; t < kMaxSavingThreads; ++t) {
            const auto n = std::to_string(t);
            savedPaths.push_back("[DEFAULT]Bench/saved" + n);
            tm->registerTagInProvider("DEFAULT", "Bench/saved" + n, TagSample{0.0, TagQuality::Good, 0}, true, "");
        }
    }
    ~Runtime() {
        // The manager owns the provider, whose database path lies in dir, so it goes before the
        // directory is deleted.
        tm.reset();
        // With an error_code, remove_all reports a failed delete there instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Replaces the subscribers left by the previous run. The id list has no lock: only thread 0
    // calls this, before its timed loop, and the library holds all threads at the loop's start
    // until each has arrived.
    void setSubscribers(int n) {
        for (auto id : subscriptions) tm->unsubscribe(id);
        subscriptions.clear();
        for (int i = 0; i < n; ++i) {
            subscriptions.push_back(tm->subscribeToAll([](const TagChangeEvent& e) {
                // Kept per thread so that the subscribers add no contention of their own to the
                // multi-threaded figures.
                thread_local std::size_t seen = 0;
                seen += e.path.size();
                benchmark::DoNotOptimize(seen);
            }));
        }
    }
    std::string dir;
    std::unique_ptr<TagManager> tm;
    std::vector<std::string> memPaths;
    std::vector<std::string> devPaths;
    std::vector<std::string> savedPaths;
    std::vector<SubscriptionId> subscriptions;
};

Runtime& runtime() {
    // Initialisation of a local static is thread-safe: when several benchmark threads arrive first
    // together, one builds it and the others wait. Its destructor runs at exit.
    static Runtime r;
    return r;
}

void BM_WriteTag(benchmark::State& state) {
    auto& r = runtime();
    if (state.thread_index() == 0) r.setSubscribers(static_cast<int>(state.range(0)));
    const std::string& path = r.memPaths[state.thread_index()];
    double v = 0;
    for (auto _ : state) {
        r.tm->writeTag(path, TagSample{v, TagQuality::Good, 1});
        v += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
    // The library sums a plain counter over the threads, so only one sets it; 4 subscribers on 4
    // threads would otherwise show as 16.
    if (state.thread_index() == 0) state.counters["subscribers"] = static_cast<double>(state.range(0));
}

void BM_IngestReading(benchmark::State& state) {
    auto& r = runtime();
    if (state.thread_index() == 0) r.setSubscribers(static_cast<int>(state.range(0)));
    const std::string& path = r.devPaths[state.thread_index()];
    std::int32_t raw = 4;
    for (auto _ : state) {
        r.tm->ingestReading(path, TagSample{raw, TagQuality::Good, 1});
        // Cycles through 4, 5, ... 20 and back to 4, so no two successive readings are equal and
        // all stay within the raw range.
        raw = raw >= 20 ? 4 : raw + 1;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) state.counters["subscribers"] = static_cast<double>(state.range(0));
}

void BM_WritePersistentTag(benchmark::State& state) {
    auto& r = runtime();
    if (state.thread_index() == 0) r.setSubscribers(0);
    const std::string& path = r.savedPaths[state.thread_index()];
    double v = 0;
    std::int64_t failed = 0;
    for (auto _ : state) {
        // The comparison adds 1 for any result other than Saved.
        failed += r.tm->writeTag(path, TagSample{v, TagQuality::Good, 1}) != TagWriteResult::Saved;
        v += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
    // Set by each thread on purpose: the library's sum is the total of unsaved writes.
    state.counters["notSaved"] = static_cast<double>(failed);
}

void BM_BareSqliteCommitPerRow(benchmark::State& state) {
    auto& r = runtime();
    sqlite3* db = nullptr;
    sqlite3_open((r.dir + "/bare.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // The library may call this function several times while it settles the iteration count, and
    // bare.db stays in the directory between calls, hence IF NOT EXISTS.
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS memory_tags (path TEXT PRIMARY KEY, value TEXT NOT NULL, "
                 "quality INTEGER NOT NULL, timestamp INTEGER NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO memory_tags (path, value, quality, timestamp) VALUES (?, ?, ?, ?)",
                       -1, &st, nullptr);
    double v = 0;
    for (auto _ : state) {
        const std::string text = "d:" + std::to_string(v);
        sqlite3_bind_text(st, 1, "Bench/bare", -1, SQLITE_STATIC);
        // TRANSIENT makes SQLite copy the text, which is rebuilt each round; the literal path
        // above outlives the statement and can be STATIC.
        sqlite3_bind_text(st, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, 0);
        sqlite3_bind_int64(st, 4, 1);
        // No BEGIN is open, so each step is a transaction of its own. The path never changes, so
        // the table stays at one row.
        sqlite3_step(st);
        // A stepped statement must be reset before values can be bound to it again.
        sqlite3_reset(st);
        v += 1.0;
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WriteTag)->Arg(0)->Arg(1)->Arg(4)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_IngestReading)->Arg(0)->Arg(1)->Arg(4)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareSqliteCommitPerRow)->UseRealTime();
// Wall-clock time matters here: threads waiting for a commit use little CPU, and a rate per CPU
// second would look too high.
BENCHMARK(BM_WritePersistentTag)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace
