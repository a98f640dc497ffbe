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

#include "drivers/s7/S7Driver.h"

extern char** environ;

using namespace arvane::drivers;

namespace {

const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";

int unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A node child with its stdout on a pipe; killed on destruction.
class NodeChild final {
public:
    explicit NodeChild(std::vector<std::string> argv) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        argv.insert(argv.begin(), "/usr/bin/node");
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::setenv("KORDO_PEERS", kPeers.c_str(), 1);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start node");
    }
    ~NodeChild() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    NodeChild(const NodeChild&) = delete;
    NodeChild& operator=(const NodeChild&) = delete;

    // The first line starting with prefix, or empty after the limit.
    std::string lineStartingWith(const std::string& prefix, int limitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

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
