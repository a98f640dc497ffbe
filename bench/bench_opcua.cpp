// Our OPC UA client beside node-opcua's client, both against the same
// node-opcua server on loopback: write round trips per second (one Double
// written and confirmed at a time) and monitored-item notifications per
// second (200 items changing every 10 ms, publishing interval 10 ms).
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "opcua/Client.h"
#include "opcua/OpcUaTestServer.h"

using namespace arvane::opcua;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFastItems = 200;
constexpr int kSeconds = 3;

struct Shared {
    Shared() {
        kordo::test::OpcUaServerOptions options;
        server = std::make_unique<kordo::test::OpcUaTestServer>(options, std::vector<std::string>{
                                                                             "--fast", std::to_string(kFastItems)});
    }
    std::unique_ptr<kordo::test::OpcUaTestServer> server;
    double kordoWrites = 0;
    double kordoNotifications = 0;
};

Shared& shared() {
    static Shared s;
    return s;
}

double nodeRate(const std::string& what) {
    auto& s = shared();
    kordo::test::ChildProcess child({"/usr/bin/node", std::string(KORDO_SOURCE_DIR) + "/bench/bench_opcua_client.js",
                                     s.server->url(), std::to_string(s.server->namespaceIndex()), what,
                                     std::to_string(kSeconds), std::to_string(kFastItems)});
    const auto line = child.waitForLine("{\"rate\"", std::chrono::seconds(90));
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"rate\":([0-9.eE+-]+)"))) return 0;
    return std::stod(m[1]);
}

void BM_OpcUaWriteRoundTrips_Kordo(benchmark::State& state) {
    auto& s = shared();
    Client client(ClientConfig{});
    if (client.connect(s.server->url()) != status::Good) {
        state.SkipWithError("connect failed");
        return;
    }
    const auto node = s.server->node("Scalars.Double");
    double value = 0;
    std::int64_t count = 0;
    const auto started = Clock::now();
    for (auto _ : state) {
        if (client.writeValue(node, Variant(value += 1)) != status::Good) {
            state.SkipWithError("write failed");
            return;
        }
        ++count;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    s.kordoWrites = count / seconds;
    state.counters["writes_per_s"] = s.kordoWrites;
    client.disconnect();
}

void BM_OpcUaWriteRoundTrips_NodeOpcua(benchmark::State& state) {
    double rate = 0;
    for (auto _ : state) rate = nodeRate("writes");
    state.counters["writes_per_s"] = rate;
    if (rate > 0) state.counters["kordo_over_node"] = shared().kordoWrites / rate;
}

void BM_OpcUaNotifications_Kordo(benchmark::State& state) {
    auto& s = shared();
    Client client(ClientConfig{});
    if (client.connect(s.server->url()) != status::Good) {
        state.SkipWithError("connect failed");
        return;
    }
    std::int64_t count = 0;
    SubscriptionParameters params;
    params.publishingIntervalMs = 10;
    auto sub = client.createSubscription(params, {[&](std::uint32_t, std::uint32_t, const DataValue&) { ++count; }, {}});
    std::vector<MonitoredItemCreateRequest> items(kFastItems);
    for (int i = 0; i < kFastItems; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Fast.F%03d", i);
        items[i].itemToMonitor.nodeId = s.server->node(name);
        items[i].requestedParameters.clientHandle = static_cast<std::uint32_t>(i);
        items[i].requestedParameters.samplingInterval = 10;
    }
    if (!sub.ok() || !client.createMonitoredItems(sub.value.subscriptionId, items).ok()) {
        state.SkipWithError("subscription failed");
        return;
    }
    auto settle = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < settle) client.runIterate(10);
    double rate = 0;
    for (auto _ : state) {
        const auto before = count;
        const auto started = Clock::now();
        const auto end = started + std::chrono::seconds(kSeconds);
        while (Clock::now() < end) client.runIterate(10);
        rate = (count - before) / std::chrono::duration<double>(Clock::now() - started).count();
    }
    s.kordoNotifications = rate;
    state.counters["notifications_per_s"] = rate;
    client.disconnect();
}

void BM_OpcUaNotifications_NodeOpcua(benchmark::State& state) {
    double rate = 0;
    for (auto _ : state) rate = nodeRate("notifications");
    state.counters["notifications_per_s"] = rate;
    if (rate > 0) state.counters["kordo_over_node"] = shared().kordoNotifications / rate;
}

}  // namespace

BENCHMARK(BM_OpcUaWriteRoundTrips_Kordo)->UseRealTime()->MinTime(kSeconds);
BENCHMARK(BM_OpcUaWriteRoundTrips_NodeOpcua)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpcUaNotifications_Kordo)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpcUaNotifications_NodeOpcua)->UseRealTime()->Iterations(1);
