// Poll cycle of the S7 driver reading 1,000 words from a local snap7
// controller, beside a bare snap7 client reading the same words.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "support/NodeChild.h"
#include "support/PollCycle.h"
#include "drivers/s7/S7Driver.h"

using namespace arvane::drivers;

namespace {

using kordo_bench::NodeChild;

// One controller for the whole program.
int controllerPort() {
    // Initialised on the first call only, so whichever benchmark asks first starts the server and
    // later calls get the same port.
    static const int port = [] {
        const int chosen = kordo_bench::unusedPort();
        // Static, so the child outlives this lambda; a plain local would be destroyed on return,
        // before a benchmark could connect.
        static NodeChild server({kordo_bench::peerScript("s7_server.js"), std::to_string(chosen)});
        kordo_bench::awaitReady(server, "the snap7 server");
        return chosen;
    }();
    return port;
}

std::vector<std::string> thousandWords() {
    std::vector<std::string> addresses;
    // A word takes two bytes, so offsets step by 2: i = 999 gives DB10.DBW1998.
    for (int i = 0; i < 1000; ++i) addresses.push_back("DB10.DBW" + std::to_string(2 * i));
    return addresses;
}

// By PDU size.
kordo_bench::CycleSeconds driverCycleSeconds;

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
    kordo_bench::runReadCycles(state, driver, thousandWords(), driverCycleSeconds);
    // Planned from the negotiated PDU size, since a controller may grant less than the
    // state.range(0) asked for.
    state.counters["requestsPerCycle"] = static_cast<double>(planReadBatches(1000, driver.negotiatedPduSize()).size());
}

void BM_Snap7ClientSameItems(benchmark::State& state) {
    const int cycles = 200;
    for (auto _ : state) {
        if (!kordo_bench::timeBaselineClient(state,
                                             {KORDO_SOURCE_DIR "/bench/bench_s7_snap7_client.js",
                                              std::to_string(controllerPort()), std::to_string(state.range(0)),
                                              std::to_string(cycles)},
                                             60000, "the snap7 client failed", driverCycleSeconds, "driver/snap7"))
            return;
    }
}

}  // namespace

// Registered ahead of the client benchmark, as Google Benchmark runs in registration order by
// default and both are handed driverCycleSeconds.
BENCHMARK(BM_S7DriverCycle1000Items)->Arg(240)->Arg(960)->Unit(benchmark::kMicrosecond);
// One iteration is a whole client run of 200 cycles, hence the fixed count of 1. With manual time
// the reported figure comes from SetIterationTime, not from the loop's elapsed time.
BENCHMARK(BM_Snap7ClientSameItems)->Arg(240)->Arg(960)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
