// /health through the real gateway while project saves run, beside the same
// route on the same gateway with nothing else going on, in one run.
// BM_HealthIdle is the baseline; BM_HealthDuringSaves/N asks /health while N
// clients save a project of a few hundred screens as fast as the gateway
// answers them (each save changes one screen). Saves run off the web
// threads and write only what they changed, so the two figures should stay
// close: "vsIdle" is the time per request over the idle one's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Signs the token made in this process and is handed to the gateway through its environment. Both
// sides need the same value for the gateway to accept the bearer.
const std::string kJwtSecret = "bench-project-saves-0123456789abcdef0123456789abcdef0123456789";
constexpr int kScreens = 300;

// One request on a fresh connection; the status, or 0 when it failed.
int request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& bearer,
            const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    // "Connection: close" asks the server to hang up after its answer. The read loop below depends
    // on that, since it takes the end of the stream as the end of the reply and does not look at a
    // length.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!bearer.empty()) text += "Authorization: " + bearer + "\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    // send() may take part of the text, which is likely for a project of hundreds of screens, so
    // the loop carries on from the first unsent byte.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    // "HTTP/1.1 200 OK" yields 200. An empty reply or another protocol version matches nothing and
    // counts as a failed request.
    if (std::sscanf(reply.c_str(), "HTTP/1.1 %d", &status) != 1) return 0;
    return status;
}

// The revision is repeated in all 20 labels, so two revisions of one screen differ in every child
// while the ids and texts stay the same.
json screen(int i, int revision) {
    json children = json::array();
    for (int c = 0; c < 20; ++c)
        children.push_back({{"id", "c" + std::to_string(c)},
                            {"type", "label"},
                            {"props", {{"text", "Value " + std::to_string(c)}, {"revision", revision}}}});
    return {{"name", "Screen" + std::to_string(i)},
            {"root", {{"id", "root"}, {"type", "container"}, {"children", std::move(children)}}}};
}

json project(int revision, int changedScreen) {
    json screens = json::array();
    // One screen carries the revision and the others stay at 0. With changedScreen at -1 no index
    // matches, which gives the starting project written to disk.
    for (int i = 0; i < kScreens; ++i) screens.push_back(screen(i, i == changedScreen ? revision : 0));
    return {{"name", "Plant"}, {"screens", std::move(screens)}};
}

// The kordo binary on a data folder of its own, with an administrator.
class Gateway {
public:
    Gateway() {
        // mkdtemp() replaces the X's in place, so this has to be a writable array and not a string
        // literal.
        char pattern[] = "/tmp/kordo-bench-saves-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const fs::path data = dir_ / "data";
        fs::create_directories(data);
        const int port = freePort();
        json document = {{"schemaVersion", 5},
                         {"kordo", {{"port", port}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
                         {"projects", json::array({project(0, -1)})}};
        std::ofstream(data / "arvane_project.json") << document.dump(2);
        {
            // The account is saved into the data folder the gateway is started on, so this block
            // has to finish before the fork for the child to find the user there.
            arvane::security::auth::AuthManager accounts(kJwtSecret, 1800, (data / "arvane_users.json").string(), 3600,
                                                         (data / "arvane_refresh_tokens.json").string());
            // Returning here leaves pid_ at -1 and ready_ false: the benchmarks report that the
            // gateway did not start, and the destructor has no process to stop.
            if (!accounts.addUser("bench", "Correct-Horse-Bench-42", "Admin") || !accounts.saveUsers()) return;
            bearer_ = "Bearer " + accounts.issueTokenFor("bench", "Admin").value_or("");
        }
        port_ = static_cast<std::uint16_t>(port);
        const std::string binary = KORDO_BINARY;
        const std::string dataArg = data.string();
        const std::string log = (dir_ / "kordo.log").string();
        pid_ = ::fork();
        // The child sends both output streams to the log and then becomes the gateway. If execl()
        // fails it leaves through _exit(), which skips the static destructors and exit handlers it
        // inherited from the benchmark.
        if (pid_ == 0) {
            ::setenv("ARVANE_JWT_SECRET", kJwtSecret.c_str(), 1);
            std::FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out != nullptr) ::dup2(::fileno(out), STDERR_FILENO);
            ::execl(binary.c_str(), binary.c_str(), "--data-dir", dataArg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once /health answers.
        for (int i = 0; i < 600 && request(port_, "GET", "/health", {}) != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The loop above ends either on a 200 or after 600 tries with 100 ms pauses, about a
        // minute at least, so one more request tells the two apart.
        ready_ = request(port_, "GET", "/health", {}) == 200;
    }
    ~Gateway() {
        // The test matters beyond tidiness: kill() with -1 would signal every process this user
        // may signal. Waiting for the child before removing the folder means the gateway is no
        // longer writing into it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    const std::string& bearer() const { return bearer_; }

private:
    // Binds to port 0 to have the kernel choose, reads the number and gives the socket up so the
    // gateway can bind it. The result is 0 when bind or getsockname fails.
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

    fs::path dir_;
    std::string bearer_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

Gateway& gateway() {
    // Started by the first benchmark that asks and shared by the later ones, so idle and loaded
    // runs meet the same process. It is stopped when the statics are destroyed at exit.
    static Gateway running;
    return running;
}

// Holds the value in the time unit of the run, microseconds as registered below. The ratio is
// right as long as both benchmarks use the same unit.
double idleNsPerRequest = 0;

void BM_HealthIdle(benchmark::State& state) {
    Gateway& g = gateway();
    if (!g.ready()) return state.SkipWithError("the gateway did not start");
    for (auto _ : state)
        if (request(g.port(), "GET", "/health", {}) != 200) return state.SkipWithError("/health failed");
}

void BM_HealthDuringSaves(benchmark::State& state) {
    Gateway& g = gateway();
    if (!g.ready()) return state.SkipWithError("the gateway did not start");
    const int savers = static_cast<int>(state.range(0));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> saves{0};
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < savers; ++s)
        threads.emplace_back([&, s] {
            for (int revision = 1; !stop.load(); ++revision) {
                // Multiplying by the number of savers keeps their revisions apart: with 8 savers,
                // saver 3 sends 11, 19, 27. Its changed screens are 10, 17, 24 and so on; 7 and
                // 300 share no factor, so a saver passes through all the screens before one
                // repeats.
                const std::string body = project(revision * savers + s, (revision * 7 + s) % kScreens).dump();
                if (request(g.port(), "POST", "/api/projects/Plant", g.bearer(), body) == 200)
                    saves.fetch_add(1);
                else
                    failed.fetch_add(1);
            }
        });
    // The savers are under way before the first measured request.
    while (saves.load() + failed.load() < static_cast<std::uint64_t>(savers)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto _ : state)
        if (request(g.port(), "GET", "/health", {}) != 200) {
            state.SkipWithError("/health failed");
            // Leaves the loop instead of the function, because the savers still have to be stopped
            // and joined. Destroying a joinable std::thread ends the program.
            break;
        }
    stop = true;
    for (auto& t : threads) t.join();
    state.counters["saves"] = static_cast<double>(saves.load());
    state.counters["failedSaves"] = static_cast<double>(failed.load());
}

}  // namespace

// The idle figure is kept for the comparison printed by the loaded runs.
class IdleReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The runs arrive as const, so the extra counter is added to a copy.
        std::vector<Run> copy = runs;
        for (auto& run : copy) {
            const double ns = run.GetAdjustedRealTime();
            // A prefix test is used because the reported name carries a suffix such as
            // "/real_time". Idle at 200 and loaded at 260 give a vsIdle of 1.3.
            if (run.benchmark_name().rfind("BM_HealthIdle", 0) == 0) idleNsPerRequest = ns;
            else if (idleNsPerRequest > 0) run.counters["vsIdle"] = ns / idleNsPerRequest;
        }
        benchmark::ConsoleReporter::ReportRuns(copy);
    }
};

// Registered first so that the idle figure exists when the loaded runs are reported. If a filter
// leaves it out, the figure stays 0 and vsIdle is not shown.
BENCHMARK(BM_HealthIdle)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthDuringSaves)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    IdleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
