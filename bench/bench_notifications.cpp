// Cost of alarm notifications on the thread that changes an alarm, and of one
// pipeline walk on the notification worker.
//
// EnqueueAlarmEvent: one alarm change handed to the running notification
// service (context copy, text clean-up, queue append) while its worker drains
// the queue. `ratio` is over a bare mutex-guarded deque append of the same
// record with a draining thread, measured in the same run.
//
// PipelineWalk/<n>: one walk of a new run through a pipeline of n log nodes in
// a line, start to end, on the worker side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmTypes.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/PipelineEngine.h"

using namespace arvane::core;
using namespace arvane::alarms;
using namespace arvane::core::notify;
using namespace arvane::notifications;

namespace {

AlarmRecord sampleRecord(int i) {
    AlarmRecord r;
    r.id = "0f8c2a4e-1b7d-4c3a-9e55-" + std::to_string(100000000000 + i);
    r.tagPath = "[DEFAULT]Plant/Area1/Tank" + std::to_string(i % 50) + "/Level";
    r.limitKey = "hi";
    r.message = "Tank level high";
    r.priority = 3;
    r.activeTime = 1'800'000'000'000'000'000;
    return r;
}

const std::vector<AlarmRecord>& records() {
    static const std::vector<AlarmRecord> all = [] {
        std::vector<AlarmRecord> out;
        for (int i = 0; i < 1024; ++i) out.push_back(sampleRecord(i));
        return out;
    }();
    return all;
}

double bareNsPerAppend(int count) {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<AlarmRecord> queue;
    std::atomic<bool> done{false};
    std::thread drain([&] {
        std::deque<AlarmRecord> local;
        while (!done) {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return !queue.empty() || done.load(); });
            local.swap(queue);
            lock.unlock();
            local.clear();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(records()[static_cast<std::size_t>(i) & 1023]);
        }
        cv.notify_one();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    done = true;
    cv.notify_one();
    drain.join();
    return ns / count;
}

void EnqueueAlarmEvent(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    const double bare = bareNsPerAppend(200000);
    AlarmNotificationService service;
    service.start();
    std::size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) service.enqueueAlarmEvent(records()[i++ & 1023]);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
    service.stop();
    state.counters["bare_ns"] = bare;
    state.counters["ratio"] = ns / bare;
    state.counters["dropped"] = static_cast<double>(service.droppedEventCount());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnqueueAlarmEvent)->UseRealTime();

void PipelineWalk(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    nlohmann::json pipeline = {{"id", "p"}, {"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
    pipeline["nodes"].push_back({{"id", "n0"}, {"type", "start"}});
    for (int n = 1; n <= nodes; ++n) {
        pipeline["nodes"].push_back({{"id", "n" + std::to_string(n)}, {"type", "log"}, {"props", {{"message", "x"}}}});
        pipeline["edges"].push_back({{"fromNode", "n" + std::to_string(n - 1)}, {"toNode", "n" + std::to_string(n)}});
    }
    const AlarmPipelineSet set =
        parseAlarmPipelines({{"alarmPipelines", {{"enabled", true}, {"pipelines", {pipeline}}}}}).set();
    for (auto _ : state) {
        const PipelineRunState first = startPipelineRun(set, "p", "A1");
        benchmark::DoNotOptimize(advancePipelineRun(set, first, 0, nullptr, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PipelineWalk)->Arg(10)->Arg(100);

}  // namespace
