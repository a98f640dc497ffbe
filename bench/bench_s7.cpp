// Poll cycle of the S7 driver reading 1,000 words from a local snap7
// controller, beside a bare snap7 client reading the same words.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "support/NodeChild.h"
#include "drivers/s7/S7Driver.h"

using namespace arvane::drivers;

namespace {

const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";

using kordo_bench::NodeChild;
using kordo_bench::unusedPort;

// One controller for the whole program.
int controllerPort() {
    static const int port = [] {
        const int chosen = unusedPort();
        static NodeChild server({kPeers + "/s7_server.js", std::to_string(chosen)});
        if (server.lineStartingWith("READY", 10000).empty()) throw std::runtime_error("the snap7 server did not start");
        return chosen;
    }();
    return port;
}

std::vector<std::string> thousandWords() {
    std::vector<std::string> addresses;
    for (int i = 0; i < 1000; ++i) addresses.push_back("DB10.DBW" + std::to_string(2 * i));
    return addresses;
}

// Mean seconds per cycle of the latest driver run, by PDU size.
std::map<std::int64_t, double> driverCycleSeconds;

void BM_S7DriverCycle1000Items(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    S7Options options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(controllerPort());
    options.pduSize = static_cast<std::uint16_t>(state.range(0));
    S7Driver driver(options);
    if (!driver.connect()) {
        state.SkipWithError("cannot connect to the snap7 server");
        return;
    }
    const auto addresses = thousandWords();
    std::size_t good = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto rows = driver.readTagsTimestamped(addresses, 2000);
        for (const auto& row : rows) good += row.isGood() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    driverCycleSeconds[state.range(0)] = seconds / static_cast<double>(state.iterations());
    state.counters["requestsPerCycle"] = static_cast<double>(planReadBatches(1000, driver.negotiatedPduSize()).size());
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(good), benchmark::Counter::kIsRate);
}

void BM_Snap7ClientSameItems(benchmark::State& state) {
    const int cycles = 200;
    for (auto _ : state) {
        NodeChild client({KORDO_SOURCE_DIR "/bench/bench_s7_snap7_client.js", std::to_string(controllerPort()),
                          std::to_string(state.range(0)), std::to_string(cycles)});
        const auto micros = client.lineStartingWith("CYCLE_US ", 60000);
        if (micros.empty()) {
            state.SkipWithError("the snap7 client failed");
            return;
        }
        const double perCycle = std::stod(micros) / 1e6;
        state.SetIterationTime(perCycle);
        if (const auto it = driverCycleSeconds.find(state.range(0)); it != driverCycleSeconds.end())
            state.counters["driver/snap7"] = it->second / perCycle;
    }
}

}  // namespace

BENCHMARK(BM_S7DriverCycle1000Items)->Arg(240)->Arg(960)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snap7ClientSameItems)->Arg(240)->Arg(960)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
