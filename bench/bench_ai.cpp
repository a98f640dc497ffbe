// The AI layer against the scriptable model server on loopback
// (tests/peers/model_stub.js, run with node).
//
// FirstDelta: time from the call to the first streamed text piece through
// the OpenAI-style client; `ratio` is over bare libcurl reading the same
// stream to its first data line, in the same run.
// CancelLatency: a stream that drips one piece a second is cancelled right
// after its first piece; the figure is the time from the cancel flag to the
// call's return.
// ConcurrentChats: 30 chats submitted at once to the service's model pool
// (4 workers, 16 queued) against a server that answers after 300 ms: the
// counters show how many were queued and refused, and how long a refusal took.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/AiService.h"
#include "ai/OpenAiProvider.h"
#include "ai/ProviderConfig.h"

// Measures the AI client and the chat service against a node child process that plays the model
// server on loopback. The shared Stub starts the script on first use, learns its port from the
// JSON line it prints and ends it at exit. Each benchmark sets the server's default reply before
// its loop, since that reply is shared state and the previous benchmark's would otherwise still
// apply. The results are in the counters, because the library's own time per iteration also covers
// work outside the measured span.
extern char** environ;

using namespace arvane::ai;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

class Stub {
public:
    Stub() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end, which is how its port line
        // gets here.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string script = KORDO_SOURCE_DIR "/tests/peers/model_stub.js";
        char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
        posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        pollfd fd{fds[0], POLLIN, 0};
        // The line may come in pieces, so they are joined until a newline appears. The 10 second
        // limit holds for each wait, not for the whole loop; end of file or a read error also ends
        // it.
        while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 10000) > 0) {
            char b[128];
            const ssize_t n = ::read(fds[0], b, sizeof b);
            if (n <= 0) break;
            line.append(b, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        // A line such as {"port":40123} sets port_ to 40123. If nothing was read, json::parse
        // throws.
        port_ = json::parse(line).at("port").get<int>();
    }
    ~Stub() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setDefault(const json& reply) const { post("/_stub/default", reply.dump()); }

    void post(const std::string& path, const std::string& body) const {
        CURL* c = curl_easy_init();
        const std::string url = base() + path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // libcurl keeps only the pointer to the body, so the string has to live until
        // curl_easy_perform() returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        // The plus sign turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt() needs. Returning s * n reports the reply as consumed; without a
        // callback libcurl would print it to standard output.
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

Stub& stub() {
    static Stub s;
    return s;
}

// Retries are 0, so a failed request is not repeated inside a measured time. curlFirstDataMs()
// builds its own URL from the same stub base and must keep the same /v1 prefix.
ProviderConfig config() {
    ProviderConfig c;
    c.id = "stub";
    c.name = "Stub";
    c.baseUrl = stub().base() + "/v1";
    c.model = "m";
    c.timeoutMs = 10000;
    c.maxRetries = 0;
    return c;
}

ChatRequest question() {
    ChatRequest r;
    r.messages.push_back({"user", "How is tank 4?", {}, {}, nullptr});
    return r;
}

// Bare libcurl: the same streamed POST, stopped at its first data line.
double curlFirstDataMs() {
    // The provider's own body builder is used, so both sides of the ratio post the same question
    // in the same form.
    const json body = OpenAiProvider::buildBody(config(), question(), true);
    const std::string text = body.dump();
    CURL* c = curl_easy_init();
    const std::string url = stub().base() + "/v1/chat/completions";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    struct Seen {
        std::string data;
        bool first = false;
    } seen;
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &seen);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* seen = static_cast<Seen*>(u);
        // Data is collected across calls because libcurl may split the stream anywhere, even
        // inside the text searched for.
        seen->data.append(p, s * n);
        // The first data line that carries text (the role line comes first).
        if (seen->data.find("\"content\":\"a") != std::string::npos) {
            seen->first = true;
            // Taking fewer bytes than were delivered makes libcurl abort the transfer, so
            // curl_easy_perform() returns here instead of reading the stream to its end.
            return 0;
        }
        return s * n;
    });
    // The handle is new on each call and already set up, so the time covers connecting, sending
    // and waiting, but not the preparation.
    const auto start = Clock::now();
    curl_easy_perform(c);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return ms;
}

void FirstDelta(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    // The first piece has to begin with "a", because curlFirstDataMs() recognises the first text
    // by that letter.
    stub().setDefault({{"text", "abcdefgh"}, {"chunks", {"a", "b", "c", "d"}}});
    const OpenAiProvider provider;
    const ProviderConfig c = config();
    double ours = 0, bare = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Zero stands for "no piece yet", so later pieces leave the time of the first one
        // unchanged.
        double first = 0;
        provider.chat(c, "", question(), {}, [&](std::string_view) {
            if (first == 0) first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return true;
        });
        ours += first;
        // The bare request follows in the same iteration, so load on the machine weighs on both
        // sums.
        bare += curlFirstDataMs();
        ++n;
    }
    state.counters["firstDeltaMs"] = ours / n;
    state.counters["curlFirstDataMs"] = bare / n;
    // A ratio of totals, not a mean of ratios: 60 ms against 45 ms over all iterations gives 1.33.
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(FirstDelta)->Iterations(30)->Unit(benchmark::kMillisecond);

void CancelLatency(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    // Five pieces a second apart take seconds to arrive, so a return within milliseconds can only
    // come from the cancel flag.
    stub().setDefault({{"chunks", {"a", "b", "c", "d", "e"}}, {"dripMs", 1000}});
    const OpenAiProvider provider;
    const ProviderConfig c = config();
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        std::atomic<bool> cancel{false};
        Clock::time_point cancelledAt;
        std::thread canceller;
        const CancelCheck check = [&] { return cancel.load(); };
        provider.chat(c, "", question(), check, [&](std::string_view) {
            // The thread is joinable from the first piece on, so just one canceller starts;
            // assigning over a joinable std::thread would terminate the program. A separate thread
            // lets the flag change while chat() is running on its own.
            if (!canceller.joinable())
                canceller = std::thread([&] {
                    // Stamped before the flag is set, so the figure includes all of the time in
                    // which chat() could notice it.
                    cancelledAt = Clock::now();
                    cancel = true;
                });
            return true;
        });
        // Taken before join(), so waiting for the canceller is not counted. The join then makes
        // its write to cancelledAt visible to the subtraction below.
        const auto returned = Clock::now();
        canceller.join();
        total += std::chrono::duration<double, std::milli>(returned - cancelledAt).count();
        ++n;
    }
    state.counters["cancelToReturnMs"] = total / n;
}
BENCHMARK(CancelLatency)->Iterations(10)->Unit(benchmark::kMillisecond);

void ConcurrentChats(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    stub().setDefault({{"text", "slow answer"}, {"delayMs", 300}});
    AiService::Options options;
    // Four running and 16 waiting make room for 20 of the 30 chats, so about 10 are refused while
    // the first ones wait for their delayed answers. The exact split depends on how soon the
    // workers take chats off the queue.
    options.modelThreads = 4;
    options.modelQueue = 16;
    AiService service(nullptr, nullptr, {}, options);
    AiSettings settings;
    ProviderSettings p = config();
    p.expectsKey = false;
    settings.providers = {p};
    // Must equal the id set in config(), the only provider in these settings.
    settings.defaultProviderId = "stub";
    settings.features.scriptAsk = true;
    settings.scriptBudget.requestsPerMinute = 0;
    settings.transcriptRetentionDays = 0;
    service.settings().save(settings);
    Principal script;
    script.kind = PrincipalKind::Script;
    script.name = "bench";
    script.role = "script";
    script.capabilities = {Capability::AiUse};
    double queued = 0, refused = 0, refusalUs = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        std::atomic<int> done{0};
        std::promise<void> allDone;
        int mine = 0;
        for (int i = 0; i < 30; ++i) {
            ChatInput input;
            input.feature = "scriptAsk";
            input.messages = {{"user", "q" + std::to_string(i), {}, {}, nullptr}};
            const auto start = Clock::now();
            auto immediate = service.chatAsync(script, input, {}, [&](ChatOutcome) {
                if (done.fetch_add(1) + 1 == mine) allDone.set_value();
            });
            // A result returned straight away counts as a refusal, and the clock covers just that
            // chatAsync() call.
            if (immediate) {
                refused += 1;
                refusalUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            } else {
                queued += 1;
                ++mine;
            }
        }
        allDone.get_future().wait();
        ++n;
    }
    state.counters["queued"] = queued / n;
    state.counters["refusedAtOnce"] = refused / n;
    // Per refusal, while the two counters above are per iteration: 200 µs over 10 refusals gives
    // 20. With no refusal it is 0, which avoids a division by zero.
    state.counters["refusalUs"] = refused > 0 ? refusalUs / refused : 0;
}
BENCHMARK(ConcurrentChats)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
