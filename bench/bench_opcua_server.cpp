// The gateway's OPC UA server beside a plain node-opcua server exposing the
// same tags (bench/opcua_baseline_server.js), both on loopback, security
// None, anonymous, both driven by the same client of our stack in this
// process:
//   Reads: one Read of one tag value at a time; `reads_per_s`.
//   Handshakes: channel, session, activation and close, one after another;
//     `handshakes_per_s`.
//   WriteToNotification: one client follows one tag (publishing 10 ms,
//     sampling 0) and writes it; from the write until the client has the
//     notification with the new value; `p50_us`, `p99_us`, and of the write's
//     own reply `reply_p50_us`, `reply_p99_us`. The gateway's
//     write goes through its write pipeline with its durable audit row.
//   ConcurrentWrites: kWriters sessions, each on its own channel and thread,
//     each writing its own tag one write after another; `writes_per_s` in
//     all. Each of the gateway's writes is answered once its audit row is
//     durable.
//   Samples: 10,000 tags, each changed every 100 ms, each followed at 100 ms
//     (two subscriptions of 5,000 items); notifications the client gets per
//     second, `samples_per_s`, beside the changes made, `changes_per_s`,
//     and the cores this process used meanwhile, `cpu_cores` (server,
//     client and changer; the baseline's own process is not counted).
// `ratio` is always the gateway's figure over the baseline's, turned so
// that above 1 means the gateway is better. Node and node-opcua come from
// tests/peers; without them only the gateway's figures are printed.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "opcua/Client.h"
#include "opcua_server/OpcUaServerEngine.h"
#include "opcua_server/TagNodes.h"
#include "security/AuditLogger.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/NodeChild.h"

namespace {

using namespace arvane;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kTags = 10000;
constexpr int kChangeMs = 100;
constexpr auto kRun = std::chrono::seconds(3);
constexpr int kWriters = 8;

std::string tagName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%04d", i);
    return name;
}

// A target server: where it listens and how its tags are named.
struct Target {
    std::string url;
    std::function<opcua::NodeId(const std::string& name)> node;  // "t0001", "latency"
};

class Gateway {
public:
    Gateway() {
        spdlog::set_level(spdlog::level::warn);
        std::string pattern = (std::filesystem::temp_directory_path() / "kordo-bench-opcua-server-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        auto bus = std::make_unique<core::EventBus>();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir_ / "memory.db").string());
        core::EventBus* raw = bus.get();
        provider->setChangeListener([raw](const core::TagChangeEvent& e) { raw->publish(e); });
        tags_ = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
        for (int i = 0; i < kTags; ++i)
            tags_->registerTagInProvider("DEFAULT", "Bench/" + tagName(i), core::TagSample{0.0, core::TagQuality::Good, 1},
                                         false, "");
        tags_->registerTagInProvider("DEFAULT", "Bench/latency", core::TagSample{0.0, core::TagQuality::Good, 1}, false,
                                     "");
        json writable = json::array({{{"path", "Bench/latency"}, {"publicWrite", true}}});
        for (int i = 0; i < kWriters; ++i) writable.push_back({{"path", "Bench/" + tagName(i)}, {"publicWrite", true}});
        policy_.apply(json{{"kordo", {{"anonymousRuntime", true}}},
                           {"providers", {{{"name", "DEFAULT"}, {"tags", writable}}}}});
        audit_ = std::make_unique<security::AuditLogger>((dir_ / "audit.db").string());
        service_ = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags_.get(), nullptr, audit_.get(), nullptr, {}}, policy_, idempotency_);
        engine_ = std::make_unique<opcua_server::OpcUaServerEngine>(service_.get(), audit_.get());
        engine_->setCertificateDirectory(dir_ / "certs");
        opcua_server::OpcUaServerConfig config;
        config.enabled = true;
        config.port = 0;
        config.bindAddress = "127.0.0.1";
        config.securityMode = opcua_server::SecurityMode::None;
        config.allowAnonymous = true;
        if (!engine_->start(config)) throw std::runtime_error("the gateway's OPC UA server did not start");
    }
    ~Gateway() {
        stopChanging();
        engine_->stop();
        engine_.reset();
        service_.reset();
        audit_.reset();
        tags_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Target target() const {
        return {"opc.tcp://127.0.0.1:" + std::to_string(engine_->boundPort()), [](const std::string& name) {
                    // The tag namespace is the first after the two every server has.
                    return opcua_server::tagNodeId(2, "[DEFAULT]Bench/" + name);
                }};
    }
    void startChanging() {
        changing_ = true;
        changer_ = std::thread([this] {
            double tick = 0;
            while (changing_.load()) {
                const auto next = Clock::now() + std::chrono::milliseconds(kChangeMs);
                tick += 1;
                for (int i = 0; i < kTags; ++i)
                    tags_->writeTag("[DEFAULT]Bench/" + tagName(i), core::TagSample{tick, core::TagQuality::Good, 1});
                changes_ += kTags;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Tag changes made so far.
    std::int64_t changes() const { return changes_.load(); }
    void stopChanging() {
        changing_ = false;
        if (changer_.joinable()) changer_.join();
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<core::TagManager> tags_;
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    std::unique_ptr<security::AuditLogger> audit_;
    std::unique_ptr<services::TagService> service_;
    std::unique_ptr<opcua_server::OpcUaServerEngine> engine_;
    std::atomic<bool> changing_{false};
    std::atomic<std::int64_t> changes_{0};
    std::thread changer_;
};

class Baseline {
public:
    explicit Baseline(int changeMs)
        : child_({std::string(KORDO_SOURCE_DIR) + "/bench/opcua_baseline_server.js", std::to_string(kTags),
                  std::to_string(changeMs)}) {
        const std::string line = child_.lineStartingWith("{", 60000);
        const json ready = json::parse("{" + line, nullptr, false);
        if (!ready.is_object() || !ready.contains("port")) return;
        port_ = ready["port"].get<int>();
        ns_ = ready["namespaceIndex"].get<std::uint16_t>();
    }
    bool up() const { return port_ != 0; }
    Target target() const {
        const std::uint16_t ns = ns_;
        return {"opc.tcp://127.0.0.1:" + std::to_string(port_),
                [ns](const std::string& name) { return opcua::NodeId(ns, "Bench/" + name); }};
    }

private:
    kordo_bench::NodeChild child_;
    int port_ = 0;
    std::uint16_t ns_ = 0;
};

bool nodeAvailable() {
    return std::filesystem::exists(std::string(KORDO_SOURCE_DIR) + "/tests/peers/node_modules/node-opcua");
}

double readsPerSecond(const Target& t) {
    opcua::Client client(opcua::ClientConfig{});
    if (client.connect(t.url) != opcua::status::Good) return 0;
    const opcua::NodeId node = t.node("t0001");
    std::int64_t reads = 0;
    const auto started = Clock::now();
    while (Clock::now() - started < kRun) {
        if (!client.readAttribute(node).ok()) return 0;
        ++reads;
    }
    client.disconnect();
    return reads / std::chrono::duration<double>(Clock::now() - started).count();
}

double handshakesPerSecond(const Target& t) {
    std::int64_t done = 0;
    const auto started = Clock::now();
    while (Clock::now() - started < kRun) {
        opcua::Client client(opcua::ClientConfig{});
        if (client.connect(t.url) != opcua::status::Good) return 0;
        client.disconnect();
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - started).count();
}

double percentileUs(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))] / 1000.0;
}

// p50 and p99 in microseconds, then the revised publishing and sampling
// intervals in ms, then p50 and p99 of the write's own reply in
// microseconds; empty when the target did not answer.
std::vector<double> writeToNotification(const Target& t, int writes) {
    opcua::Client client(opcua::ClientConfig{});
    if (client.connect(t.url) != opcua::status::Good) return {};
    double seen = -1;
    opcua::SubscriptionParameters params;
    params.publishingIntervalMs = 10;
    auto sub = client.createSubscription(params, {[&](std::uint32_t, std::uint32_t, const opcua::DataValue& v) {
                                                      if (v.value)
                                                          if (const double* d = v.value->get<double>()) seen = *d;
                                                  },
                                                  {}});
    std::vector<opcua::MonitoredItemCreateRequest> items(1);
    items[0].itemToMonitor.nodeId = t.node("latency");
    items[0].requestedParameters.clientHandle = 1;
    items[0].requestedParameters.samplingInterval = 0;
    if (!sub.ok()) return {};
    const auto created = client.createMonitoredItems(sub.value.subscriptionId, items);
    if (!created.ok() || created.value.empty()) return {};
    const double sampling = created.value[0].revisedSamplingInterval;
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < settle) client.runIterate(10);
    std::vector<double> samples;
    std::vector<double> replies;
    for (int i = 1; i <= writes; ++i) {
        const double value = 1000.0 + i;
        const auto started = Clock::now();
        if (client.writeValue(items[0].itemToMonitor.nodeId, opcua::Variant(value)) != opcua::status::Good) return {};
        replies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - started).count());
        const auto limit = started + std::chrono::seconds(5);
        while (seen != value && Clock::now() < limit) client.runIterate(1);
        if (seen != value) return {};
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - started).count());
    }
    client.disconnect();
    return {percentileUs(samples, 0.5), percentileUs(samples, 0.99), sub.value.revisedPublishingIntervalMs, sampling,
            percentileUs(replies, 0.5), percentileUs(replies, 0.99)};
}

// Writes answered Good per second over all writers; 0 when one was refused.
double concurrentWritesPerSecond(const Target& t) {
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            opcua::Client client(opcua::ClientConfig{});
            const bool connected = client.connect(t.url) == opcua::status::Good;
            if (!connected) failed = true;
            ++ready;
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!connected) return;
            const opcua::NodeId node = t.node(tagName(w));
            const auto started = Clock::now();
            for (double v = 1; Clock::now() - started < kRun && !failed.load(); v += 1) {
                if (client.writeValue(node, opcua::Variant(v)) != opcua::status::Good) {
                    failed = true;
                    break;
                }
                ++done;
            }
            client.disconnect();
        });
    while (ready.load() < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto started = Clock::now();
    go = true;
    for (auto& w : writers) w.join();
    if (failed.load()) return 0;
    return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - started).count();
}

// The gateway takes at most 5,000 items a subscription, so the items are
// spread over two, on both servers alike. Notifications per second, or 0 when
// an item was refused.
double samplesPerSecond(const Target& t) {
    opcua::ClientConfig config;
    config.requestTimeoutMs = 30000;
    opcua::Client client(config);
    if (client.connect(t.url) != opcua::status::Good) return 0;
    std::atomic<std::int64_t> count{0};
    opcua::SubscriptionParameters params;
    params.publishingIntervalMs = kChangeMs;
    constexpr int kPerSubscription = 5000;
    constexpr int kBatch = 1000;
    for (int first = 0; first < kTags; first += kPerSubscription) {
        auto sub = client.createSubscription(
            params, {[&](std::uint32_t, std::uint32_t, const opcua::DataValue&) { ++count; }, {}});
        if (!sub.ok()) return 0;
        for (int from = first; from < std::min(kTags, first + kPerSubscription); from += kBatch) {
            std::vector<opcua::MonitoredItemCreateRequest> items(kBatch);
            for (int i = 0; i < kBatch; ++i) {
                items[i].itemToMonitor.nodeId = t.node(tagName(from + i));
                items[i].requestedParameters.clientHandle = static_cast<std::uint32_t>(from + i);
                items[i].requestedParameters.samplingInterval = kChangeMs;
            }
            const auto created = client.createMonitoredItems(sub.value.subscriptionId, items);
            if (!created.ok() || created.value.size() != items.size()) return 0;
            for (const auto& r : created.value)
                if (!r.statusCode.isGood()) return 0;
        }
    }
    const auto settle = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < settle) client.runIterate(10);
    const auto before = count.load();
    const auto started = Clock::now();
    while (Clock::now() - started < kRun) client.runIterate(10);
    const double rate = (count.load() - before) / std::chrono::duration<double>(Clock::now() - started).count();
    client.disconnect();
    return rate;
}

void report(benchmark::State& state, const char* name, double ours, double theirs) {
    state.counters[name] = ours;
    if (theirs > 0) {
        state.counters[std::string("node_") + name] = theirs;
        state.counters["ratio"] = ours / theirs;
    }
}

void Reads(benchmark::State& state) {
    Gateway gateway;
    std::unique_ptr<Baseline> node = nodeAvailable() ? std::make_unique<Baseline>(0) : nullptr;
    for (auto _ : state) {
        report(state, "reads_per_s", readsPerSecond(gateway.target()),
               node && node->up() ? readsPerSecond(node->target()) : 0);
    }
}
BENCHMARK(Reads)->Iterations(1)->Unit(benchmark::kMillisecond);

void Handshakes(benchmark::State& state) {
    Gateway gateway;
    std::unique_ptr<Baseline> node = nodeAvailable() ? std::make_unique<Baseline>(0) : nullptr;
    for (auto _ : state) {
        report(state, "handshakes_per_s", handshakesPerSecond(gateway.target()),
               node && node->up() ? handshakesPerSecond(node->target()) : 0);
    }
}
BENCHMARK(Handshakes)->Iterations(1)->Unit(benchmark::kMillisecond);

void WriteToNotification(benchmark::State& state) {
    Gateway gateway;
    std::unique_ptr<Baseline> node = nodeAvailable() ? std::make_unique<Baseline>(0) : nullptr;
    for (auto _ : state) {
        const auto ours = writeToNotification(gateway.target(), 300);
        const auto theirs = node && node->up() ? writeToNotification(node->target(), 300) : std::vector<double>{};
        if (ours.size() != 6) {
            state.SkipWithError("the gateway's server did not notify the write");
            return;
        }
        state.counters["p50_us"] = ours[0];
        state.counters["p99_us"] = ours[1];
        state.counters["publish_ms"] = ours[2];
        state.counters["sampling_ms"] = ours[3];
        state.counters["reply_p50_us"] = ours[4];
        state.counters["reply_p99_us"] = ours[5];
        if (theirs.size() == 6) {
            state.counters["node_p50_us"] = theirs[0];
            state.counters["node_p99_us"] = theirs[1];
            state.counters["node_publish_ms"] = theirs[2];
            state.counters["node_sampling_ms"] = theirs[3];
            state.counters["node_reply_p50_us"] = theirs[4];
            state.counters["node_reply_p99_us"] = theirs[5];
            state.counters["ratio"] = theirs[0] / ours[0];
        }
    }
}
BENCHMARK(WriteToNotification)->Iterations(1)->Unit(benchmark::kMillisecond);

void ConcurrentWrites(benchmark::State& state) {
    Gateway gateway;
    std::unique_ptr<Baseline> node = nodeAvailable() ? std::make_unique<Baseline>(0) : nullptr;
    for (auto _ : state) {
        const double ours = concurrentWritesPerSecond(gateway.target());
        if (ours <= 0) {
            state.SkipWithError("a write to the gateway's server was refused");
            return;
        }
        report(state, "writes_per_s", ours, node && node->up() ? concurrentWritesPerSecond(node->target()) : 0);
    }
}
BENCHMARK(ConcurrentWrites)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of this process (children such as the node baseline apart).
double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Samples(benchmark::State& state) {
    for (auto _ : state) {
        double ours = 0;
        {
            Gateway gateway;
            gateway.startChanging();
            const auto started = Clock::now();
            const std::int64_t before = gateway.changes();
            const double cpuBefore = processCpuSeconds();
            ours = samplesPerSecond(gateway.target());
            // The server, the client and the changer all run in this process;
            // only the server's share moves with how a sample is taken.
            state.counters["cpu_cores"] =
                (processCpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - started).count();
            // What the samples could at most be: the changes made meanwhile.
            state.counters["changes_per_s"] = static_cast<double>(gateway.changes() - before) /
                                              std::chrono::duration<double>(Clock::now() - started).count();
        }
        double theirs = 0;
        if (nodeAvailable()) {
            Baseline node(kChangeMs);
            if (node.up()) theirs = samplesPerSecond(node.target());
        }
        report(state, "samples_per_s", ours, theirs);
    }
}
BENCHMARK(Samples)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
