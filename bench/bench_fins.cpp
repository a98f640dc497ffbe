// Poll cycle of the Omron driver on a bit-heavy set (256 bits and 64 words)
// read from a local FINS controller simulator over FINS/TCP and FINS/UDP,
// beside the npm omron-fins client reading the same words, as many requests a
// cycle as the driver makes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/NodeChild.h"
#include "support/PollCycle.h"
#include "drivers/fins/FinsReadPlan.h"
#include "drivers/fins/OmronDriver.h"

using namespace arvane::drivers;

namespace {

using kordo_bench::NodeChild;
using kordo_bench::unusedPort;

// One controller for the whole program, on a port free for TCP and UDP.
int controllerPort() {
    static const int port = [] {
        int chosen = unusedPort();
        for (;;) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(chosen));
            const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(fd);
            if (free) break;
            chosen = unusedPort();
        }
        static NodeChild server({kordo_bench::peerScript("fins_server.js"), std::to_string(chosen)});
        kordo_bench::awaitReady(server, "the FINS simulator");
        return chosen;
    }();
    return port;
}

constexpr int kBits = 256;
constexpr int kWords = 64;

// CIO100.0 to CIO115.15, then D1000 to D1063.
std::vector<std::string> bitHeavySet() {
    std::vector<std::string> addresses;
    for (int i = 0; i < kBits; ++i) addresses.push_back(fmt::format("CIO{}.{}", 100 + i / 16, i % 16));
    for (int i = 0; i < kWords; ++i) addresses.push_back(fmt::format("D{}", 1000 + i));
    return addresses;
}

const char* transportName(std::int64_t transport) {
    return transport == 1 ? "udp" : "tcp";
}

// By transport.
kordo_bench::CycleSeconds driverCycleSeconds;

void BM_FinsDriverBitHeavyCycle(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    FinsOptions options;
    options.transport = static_cast<std::int32_t>(state.range(0));
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(controllerPort());
    options.localNode = 2;
    options.remoteNode = 1;
    OmronDriver driver(options);
    if (!driver.connect()) {
        state.SkipWithError("cannot connect to the FINS simulator");
        return;
    }
    const auto addresses = bitHeavySet();
    std::vector<OmronAddress> parsed;
    for (const auto& address : addresses) parsed.push_back(*OmronAddress::parse(address));
    kordo_bench::runReadCycles(state, driver, addresses, driverCycleSeconds);
    state.SetLabel(transportName(state.range(0)));
    state.counters["requestsPerCycle"] = static_cast<double>(planReadBlocks(parsed, 8, 990).size());
}

void BM_OmronFinsClientSameRequests(benchmark::State& state) {
    // Enough cycles that the client runs warm.
    const int cycles = 1000;
    for (auto _ : state) {
        if (!kordo_bench::timeBaselineClient(state,
                                             {KORDO_SOURCE_DIR "/bench/bench_fins_client.js",
                                              std::to_string(controllerPort()), transportName(state.range(0)),
                                              std::to_string(cycles), std::to_string(kBits), std::to_string(kWords)},
                                             120000, "the omron-fins client failed", driverCycleSeconds,
                                             "driver/omron-fins"))
            return;
        state.SetLabel(transportName(state.range(0)));
    }
}

}  // namespace

BENCHMARK(BM_FinsDriverBitHeavyCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OmronFinsClientSameRequests)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
