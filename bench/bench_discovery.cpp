// A Modbus TCP discovery scan of a /24 on loopback with the settings a real
// search uses (32 workers, 800 ms probe time-out, 10 s budget).
//
// Silent: every host accepts the connection and never answers, the worst a
// network can do to the scan; it must stop at its budget (plus the probes
// already started) and report how far it got. The figure is printed as a
// ratio to the budget. Refused: nothing listens, the baseline of a scan that
// only pays for its connects.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "drivers/discovery/DiscoveryRun.h"
#include "drivers/discovery/DiscoverySearches.h"
#include "drivers/discovery/ModbusScan.h"

namespace dd = arvane::drivers::discovery;

namespace {

class Listener {
public:
    Listener(const std::string& host, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd_, 4) == 0;
        socklen_t length = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A real search also checks its pool's stop flag before every host.
dd::ModbusScanOptions searchOptions(std::uint16_t port, const dd::DiscoverySearches& searches) {
    dd::ModbusScanOptions o;
    o.port = port;
    o.probeTimeoutMs = dd::kModbusProbeTimeoutCapMs;
    o.budgetMs = dd::kModbusBudgetMs;
    o.workers = dd::kMaxScanWorkers;
    o.stop = &searches.stopFlag();
    return o;
}

void runScan(benchmark::State& state, std::uint16_t port, const char* network) {
    const auto parsed = dd::parseCidr(std::string(network) + "/24");
    const auto range = std::get<dd::Ipv4Range>(parsed);
    const dd::DiscoverySearches searches;
    const auto options = searchOptions(port, searches);
    dd::ModbusScanOutcome outcome;
    double elapsedMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        outcome = dd::scanModbus(range, options, dd::tcpModbusConnector());
        elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["hostsTotal"] = static_cast<double>(outcome.hostsTotal);
    state.counters["hostsScanned"] = static_cast<double>(outcome.hostsScanned);
    state.counters["truncated"] = outcome.truncated ? 1 : 0;
    state.counters["elapsedMs"] = elapsedMs;
    state.counters["ratioToBudget"] = elapsedMs / static_cast<double>(options.budgetMs);
    // Probes already started may end up to two probe time-outs after the
    // budget (connect succeeded at once; the two requests wait).
    const double limitMs = static_cast<double>(options.budgetMs + 2 * options.probeTimeoutMs) + 250;
    state.counters["insideBudget"] = elapsedMs <= limitMs ? 1 : 0;
    if (elapsedMs > limitMs) state.SkipWithError("the scan overran its budget");
}

void BM_SilentSlash24(benchmark::State& state) {
    std::vector<std::unique_ptr<Listener>> hosts;
    std::uint16_t port = 0;
    for (int i = 1; i <= 254; ++i) {
        hosts.push_back(std::make_unique<Listener>("127.0.2." + std::to_string(i), port));
        if (!hosts.back()->ok()) {
            state.SkipWithError("could not open the silent hosts");
            return;
        }
        port = hosts.back()->port();
    }
    runScan(state, port, "127.0.2.0");
}

void BM_RefusedSlash24(benchmark::State& state) {
    Listener reserve("127.0.3.1", 0);  // holds a port number nobody listens on elsewhere
    runScan(state, reserve.port(), "127.0.4.0");
}

}  // namespace

BENCHMARK(BM_SilentSlash24)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefusedSlash24)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
