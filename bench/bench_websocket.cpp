// The tag channel's fan-out against a plain npm "ws" server doing the same
// work (bench/ws_baseline_server.js), both on loopback, both read by the
// same Beast clients in this process.
//
// FanOut: 100 clients each follow the same 1,000 tags; one round changes
// every tag once, 100,000 "tagUpdate" frames, and ends when the clients
// have read them all. `frames_per_s` is the gateway, `node_frames_per_s`
// the baseline, `ratio` gateway / baseline (above 1: the gateway is faster).
//
// WriteToFrame: one client follows one tag; a change of the tag (a tag
// write in the gateway, a "write" message in the baseline) until the
// client has read the frame, on the monotonic clock both processes share.
// `us` is the gateway's mean, `node_us` the baseline's, `ratio`
// baseline / gateway (above 1: the gateway is quicker); `p50_us` and
// `p99_us` (`node_p50_us`, `node_p99_us`) are the median and the 99th
// percentile of the same samples.
//
// Node and the npm "ws" package come from tests/peers (scripts/setup);
// without them only the gateway's figures are printed.

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "web/Application.h"
#include "websocket/WebSocketServer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using arvane::core::TagSample;
using arvane::core::TagQuality;

constexpr int kClients = 100;
constexpr int kTags = 1000;
const std::string kLatencyTag = "[DEFAULT]Bench/latency";

std::string tagPath(int i) { return "[DEFAULT]Bench/t" + std::to_string(i); }

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using Socket = beast::websocket::stream<tcp::socket>;

// Connects, upgrades and follows `paths`; returns once every first value has
// arrived (the answer to a ping sent after the subscribes comes after them).
std::unique_ptr<Socket> follow(asio::io_context& io, std::uint16_t port, const std::string& target,
                               const std::vector<std::string>& paths) {
    auto ws = std::make_unique<Socket>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->handshake("127.0.0.1:" + std::to_string(port), target);
    ws->text(true);
    for (const auto& p : paths) ws->write(asio::buffer(json{{"type", "subscribe"}, {"id", p}, {"path", p}}.dump()));
    ws->write(asio::buffer(std::string(R"({"type":"ping"})")));
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        ws->read(buffer);
        if (beast::buffers_to_string(buffer.data()).find("\"pong\"") != std::string::npos) break;
    }
    return ws;
}

// The clients of one server: each reads frames on two IO threads and counts them.
class Audience {
public:
    Audience(std::uint16_t port, const std::string& target) {
        std::vector<std::string> paths;
        for (int i = 0; i < kTags; ++i) paths.push_back(tagPath(i));
        for (int c = 0; c < kClients; ++c) sockets_.push_back(follow(io_, port, target, paths));
        buffers_.resize(sockets_.size());
        for (std::size_t c = 0; c < sockets_.size(); ++c) readNext(c);
        for (int t = 0; t < 2; ++t) threads_.emplace_back([this] { io_.run(); });
    }
    ~Audience() {
        for (auto& s : sockets_) {
            beast::error_code ec;
            s->next_layer().shutdown(tcp::socket::shutdown_both, ec);
        }
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    // Waits until `frames` more frames than at the last call were read.
    bool await(std::uint64_t frames, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        target_ += frames;
        return cv_.wait_for(lock, timeout, [&] { return read_.load() >= target_; });
    }

private:
    void readNext(std::size_t c) {
        sockets_[c]->async_read(buffers_[c], [this, c](beast::error_code ec, std::size_t) {
            if (ec) return;
            buffers_[c].clear();
            if (read_.fetch_add(1) + 1 >= target_.load()) {
                std::lock_guard lock(mutex_);
                cv_.notify_all();
            }
            readNext(c);
        });
    }

    asio::io_context io_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<beast::flat_buffer> buffers_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> target_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The gateway's tag channel on a real listener, over a real tag manager.
struct Gateway {
    Gateway() {
        spdlog::set_level(spdlog::level::warn);
        char pattern[] = "/tmp/kordo-bench-ws-XXXXXX";
        dir = ::mkdtemp(pattern);
        auto bus = std::make_unique<arvane::core::EventBus>();
        auto provider = std::make_unique<arvane::core::InternalProvider>("DEFAULT", dir + "/memory.db");
        auto* raw = bus.get();
        provider->setChangeListener([raw](const arvane::core::TagChangeEvent& e) { raw->publish(e); });
        tags = std::make_unique<arvane::core::TagManager>(std::move(provider), std::move(bus));
        for (int i = 0; i < kTags; ++i)
            tags->registerTagInProvider("DEFAULT", "Bench/t" + std::to_string(i), TagSample{0, TagQuality::Good, 0},
                                        false, "");
        tags->registerTagInProvider("DEFAULT", "Bench/latency", TagSample{0, TagQuality::Good, 0}, false, "");
        policy.apply(json{{"kordo", {{"anonymousRuntime", true}}}});
        tagService = std::make_unique<arvane::services::TagService>(
            arvane::services::TagServiceDeps{tags.get(), nullptr, nullptr, nullptr, {}}, policy, idempotency);
        server = std::make_unique<arvane::websocket::WebSocketServer>(
            arvane::websocket::WebSocketServerServices{nullptr, nullptr, nullptr, &policy, tagService.get()});
        subscription = tags->subscribeToAll([this](const arvane::core::TagChangeEvent& e) { server->onTagChange(e); });
        app.setThreadNum(4);  // as the gateway runs it
        app.addListener("127.0.0.1", 0);
        app.registerWebSocket("/ws/tags", server->handlers());
        std::promise<void> up;
        app.registerBeginningHook([&up] { up.set_value(); });
        thread = std::thread([this] { app.run(); });
        up.get_future().wait();
        port = app.boundPorts().at(0);
    }
    ~Gateway() {
        server->shutdown(std::chrono::milliseconds(500));
        app.stop();
        thread.join();
        tags->unsubscribe(subscription);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void write(const std::string& path, int value) {
        tags->writeTag(path, TagSample{value, TagQuality::Good, monotonicNs()});
    }

    std::string dir;
    std::unique_ptr<arvane::core::TagManager> tags;
    arvane::services::TagAccessPolicy policy;
    arvane::services::IdempotencyStore idempotency;
    std::unique_ptr<arvane::services::TagService> tagService;
    std::unique_ptr<arvane::websocket::WebSocketServer> server;
    arvane::core::SubscriptionId subscription{};
    arvane::web::Application app;
    std::thread thread;
    std::uint16_t port = 0;
};

// bench/ws_baseline_server.js as a child process.
class NodeBaseline {
public:
    static std::unique_ptr<NodeBaseline> start() {
        const std::string root = KORDO_SOURCE_DIR;
        if (!std::filesystem::exists(root + "/tests/peers/node_modules/ws")) return nullptr;
        // Everything the child needs is made before the fork: the gateway's
        // threads are running, and the child may only exec.
        std::string script = root + "/bench/ws_baseline_server.js";
        std::string nodePath = "NODE_PATH=" + root + "/tests/peers/node_modules";
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        env.push_back(nodePath.data());
        env.push_back(nullptr);
        char program[] = "node";
        char* argv[] = {program, script.data(), nullptr};
        int out[2];
        if (::pipe(out) != 0) return nullptr;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execvpe(program, argv, env.data());
            ::_exit(127);
        }
        ::close(out[1]);
        auto node = std::unique_ptr<NodeBaseline>(new NodeBaseline(pid));
        FILE* in = ::fdopen(out[0], "r");
        char line[128] = {};
        if (in == nullptr || std::fgets(line, sizeof line, in) == nullptr ||
            std::sscanf(line, "READY %hu", &node->port) != 1) {
            if (in) std::fclose(in);
            return nullptr;
        }
        std::fclose(in);
        return node;
    }
    ~NodeBaseline() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port = 0;

private:
    explicit NodeBaseline(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

struct Bench {
    Bench() : node(NodeBaseline::start()) {
        // Without it the figures carry no node_ counters; say why rather than leave them out silently.
        if (!node) std::fprintf(stderr, "bench_websocket: no Node ws baseline (tests/peers/node_modules missing or node failed; run scripts/setup)\n");
    }
    Gateway gateway;
    std::unique_ptr<NodeBaseline> node;
};

Bench& bench() {
    static Bench b;
    return b;
}

void FanOut(benchmark::State& state) {
    Bench& b = bench();
    Audience ours(b.gateway.port, "/ws/tags?protocol=1");
    std::optional<Audience> theirs;
    asio::io_context io;
    std::unique_ptr<Socket> control;
    json burst{{"type", "burst"}, {"paths", json::array()}};
    if (b.node) {
        theirs.emplace(b.node->port, "/");
        control = follow(io, b.node->port, "/", {});
        for (int i = 0; i < kTags; ++i) burst["paths"].push_back(tagPath(i));
    }
    const std::uint64_t frames = static_cast<std::uint64_t>(kClients) * kTags;
    double oursSeconds = 0;
    double theirSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const auto t0 = Clock::now();
        for (int i = 0; i < kTags; ++i) b.gateway.write(tagPath(i), round);
        if (!ours.await(frames, std::chrono::seconds(60))) return state.SkipWithError("the gateway lost frames");
        const auto t1 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        if (theirs) {
            burst["value"] = round;
            control->write(asio::buffer(burst.dump()));
            if (!theirs->await(frames, std::chrono::seconds(60))) return state.SkipWithError("the baseline lost frames");
            theirSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
        }
    }
    const double total = static_cast<double>(frames) * round;
    state.counters["frames_per_s"] = total / oursSeconds;
    if (theirSeconds > 0) {
        state.counters["node_frames_per_s"] = total / theirSeconds;
        state.counters["ratio"] = theirSeconds / oursSeconds;
    }
}
BENCHMARK(FanOut)->Unit(benchmark::kMillisecond)->Iterations(10);

// The value below which `share` of the samples lie, in microseconds.
double percentileUs(std::vector<double> samplesNs, double share) {
    if (samplesNs.empty()) return 0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(samplesNs.size() - 1));
    std::nth_element(samplesNs.begin(), samplesNs.begin() + static_cast<std::ptrdiff_t>(at), samplesNs.end());
    return samplesNs[at] / 1000.0;
}

void WriteToFrame(benchmark::State& state) {
    Bench& b = bench();
    asio::io_context io;
    auto ours = follow(io, b.gateway.port, "/ws/tags?protocol=1", {kLatencyTag});
    std::unique_ptr<Socket> theirs;
    if (b.node) theirs = follow(io, b.node->port, "/", {kLatencyTag});
    beast::flat_buffer buffer;
    double oursNs = 0;
    double theirNs = 0;
    std::vector<double> oursSamples;
    std::vector<double> theirSamples;
    std::int64_t n = 0;
    for (auto _ : state) {
        ++n;
        const std::int64_t t0 = monotonicNs();
        b.gateway.write(kLatencyTag, static_cast<int>(n));
        buffer.clear();
        ours->read(buffer);
        oursSamples.push_back(static_cast<double>(monotonicNs() - t0));
        oursNs += oursSamples.back();
        if (theirs) {
            state.PauseTiming();
            theirs->write(asio::buffer(
                json{{"type", "write"}, {"path", kLatencyTag}, {"value", n}}.dump()));
            buffer.clear();
            theirs->read(buffer);
            const std::int64_t arrived = monotonicNs();
            const json frame = json::parse(beast::buffers_to_string(buffer.data()));
            theirSamples.push_back(static_cast<double>(arrived - std::stoll(frame.at("t").get<std::string>())));
            theirNs += theirSamples.back();
            state.ResumeTiming();
        }
    }
    state.counters["us"] = oursNs / static_cast<double>(n) / 1000.0;
    state.counters["p50_us"] = percentileUs(oursSamples, 0.5);
    state.counters["p99_us"] = percentileUs(oursSamples, 0.99);
    if (theirs) {
        state.counters["node_us"] = theirNs / static_cast<double>(n) / 1000.0;
        state.counters["node_p50_us"] = percentileUs(theirSamples, 0.5);
        state.counters["node_p99_us"] = percentileUs(theirSamples, 0.99);
        state.counters["ratio"] = theirNs / oursNs;
    }
}
BENCHMARK(WriteToFrame)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
