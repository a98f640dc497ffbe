// What the gateway adds to a streamed chat: the scriptable model server
// (tests/peers/model_stub.js) stamps each piece with the time it leaves it;
// the client reads the pieces as they arrive and measures how long each
// took. `gatewayMs` is that time through POST /api/ai/chat (event stream),
// `directMs` the same stream read straight from the model server in the same
// run, `addedMs` their difference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/AiService.h"
#include "api/ControllerProviders.h"
#include "api/ai/VyraAiController.h"
#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"

// Measures how late streamed chat pieces arrive on three paths: over HTTP through the gateway,
// straight from the model server, and through the AI service in this process. Gateway starts the
// model server, builds the security and AI services in a scratch directory and runs a REST server
// on its own thread. PieceDelay then sends the same question down each path, one after the other,
// in every iteration. Each delay is the arrival time less a wall-clock stamp carried in the
// piece's text, so sender and reader must share one system clock.
extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Milliseconds since the epoch, with fractions. The stamps come from another process, so the
// system clock is needed here; a clock adjustment during a run would shift the delays.
double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns a connected loopback socket that the caller must close, or -1 if the connection fails.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and, until the connection closes, the mean time from a
// piece's stamp to its arrival here.
double meanPieceDelayMs(int port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Keeps the whole response, since a stamp may be split between two reads.
    std::string seen;
    // Text before this position has been dealt with; the next search for a stamp starts here.
    std::size_t scanned = 0;
    std::set<std::string> stamps;
    double total = 0;
    int pieces = 0;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // Read once, right after the data arrives, so parsing adds nothing to the delay. Stamps
        // that arrive in one read share this time.
        const double now = wallMs();
        seen.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at; (at = seen.find('@', scanned)) != std::string::npos;) {
            // A stamp runs from '@' to the next space. In "@1700.5 x" the marks are at 0 and 7, so
            // the six characters between them give 1700.5, and an arrival at 1703.0 adds 2.5 ms.
            const std::size_t end = seen.find(' ', at);
            // The end of the stamp has not arrived yet. `scanned` stays put, so the same '@' is
            // found again after the next read.
            if (end == std::string::npos) break;
            // The final event repeats the whole answer: each stamp counts once, when first seen.
            if (stamps.insert(seen.substr(at + 1, end - at - 1)).second) {
                total += now - std::stod(seen.substr(at + 1, end - at - 1));
                ++pieces;
            }
            // Moves on for repeated stamps too; otherwise the search would find the same '@' for
            // ever.
            scanned = end;
        }
    }
    ::close(fd);
    // -1 means that the response held no complete stamp; it is also the result when no connection
    // was made.
    return pieces == 0 ? -1 : total / pieces;
}

// Connection: close matters to the callers, which read until the server hangs up. `bearer` is the
// full header value, scheme included; when it is empty the Authorization line is left out.
std::string post(const std::string& target, const std::string& body, const std::string& bearer = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (bearer.empty() ? "" : "Authorization: " + bearer + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class Stub {
public:
    Stub() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string script = KORDO_SOURCE_DIR "/tests/peers/model_stub.js";
        char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
        posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        pollfd fd{fds[0], POLLIN, 0};
        // Each wait for more output may last 10 seconds. The loop ends at the first newline, at
        // end of file, on an error or when a wait runs out.
        while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 10000) > 0) {
            char b[128];
            const ssize_t n = ::read(fds[0], b, sizeof b);
            if (n <= 0) break;
            line.append(b, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        port_ = json::parse(line).at("port").get<int>();
    }
    ~Stub() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    // Waits for the server to answer and close the connection, so the new reply is acknowledged
    // before a measurement begins.
    void setDefault(const json& reply) const {
        const int fd = connectTo(port_);
        const std::string request = post("/_stub/default", reply.dump());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char b[512];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
        ::close(fd);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Member order counts: destruction runs backwards, so the server goes before the AI service and
// secrets its controller uses, and the AI service goes before the auth and audit objects it was
// given as raw pointers.
struct Gateway {
    // The process id keeps the directories of two runs at the same time apart.
    fs::path dir = fs::temp_directory_path() / ("kordo-bench-ai-" + std::to_string(::getpid()));
    Stub stub;
    std::unique_ptr<arvane::security::auth::AuthManager> auth;
    std::unique_ptr<arvane::security::AuditLogger> audit;
    std::unique_ptr<arvane::security::SecretsManager> secrets;
    std::unique_ptr<arvane::ai::AiService> ai;
    arvane::api::StartupGate gate;
    std::unique_ptr<arvane::api::RestServer> server;
    std::thread thread;
    std::string bearer;

    Gateway() {
        fs::create_directories(dir / "web");
        std::ofstream(dir / "project.json") << "{}";
        auth = std::make_unique<arvane::security::auth::AuthManager>(std::string(48, 'k'), 3600, (dir / "users.json").string(),
                                                                     86400, (dir / "refresh.json").string());
        audit = std::make_unique<arvane::security::AuditLogger>((dir / "audit.db").string());
        secrets = std::make_unique<arvane::security::SecretsManager>((dir / "secrets.json").string());
        arvane::ai::AiService::Options options;
        options.settingsPath = dir / "arvane_ai.json";
        options.databasePath = dir / "arvane_ai.db";
        ai = std::make_unique<arvane::ai::AiService>(auth.get(), audit.get(), [] { return false; }, options);
        arvane::ai::AiSettings settings;
        arvane::ai::ProviderSettings p;
        p.id = "stub";
        p.name = "Stub";
        p.baseUrl = "http://127.0.0.1:" + std::to_string(stub.port()) + "/v1";
        p.model = "m";
        p.expectsKey = false;
        p.maxRetries = 0;
        settings.providers = {p};
        settings.defaultProviderId = "stub";
        settings.features.operatorChat = true;
        settings.perPrincipal.requestsPerMinute = 0;
        settings.sessionRequestsPerMinute = 0;
        settings.sessionTokenCap = 0;
        settings.transcriptRetentionDays = 0;
        ai->settings().save(settings);
        arvane::api::RestServerOptions o;
        o.webRoot = (dir / "web").string();
        // Port 0 lets the system pick a free port, which PieceDelay asks for through
        // boundPlainPort().
        o.port = 0;
        o.bindAddress = "127.0.0.1";
        o.configPath = (dir / "project.json").string();
        o.logPath = (dir / "kordo.log").string();
        o.uploadDir = (dir / "uploads").string();
        o.tlsCertPath = (dir / "kordo.crt").string();
        o.tlsKeyPath = (dir / "kordo.key").string();
        // The client in this benchmark writes plain HTTP to a raw socket, so the server must not
        // expect TLS.
        o.tlsDisable = true;
        o.routes = arvane::app::gatewayRouteTable();
        server = std::make_unique<arvane::api::RestServer>(o, gate);
        // Serving gets its own thread so that the constructor can go on. The lambda holds `this`,
        // so a Gateway must stay at its address.
        thread = std::thread([this] { server->start(); });
        server->waitUntilListening();
        arvane::api::ControllerProviders providers;
        // The controller receives a pointer to `ai` and a reference to `secrets`, both owned here,
        // so neither may be replaced while the server runs.
        providers.add(arvane::api::kVyraAiControllerRow, [this](const arvane::api::ControllerConfig&) {
            return std::make_unique<arvane::api::VyraAiController>(
                arvane::api::VyraAiController::Deps{.ai = ai.get(), .secrets = *secrets});
        });
        server->activate(std::move(providers), {.authManager = auth.get()});
        // Opened last, after the controllers have been handed over by activate().
        gate.open();
        // The same name and role as the principal that PieceDelay passes to the AI service
        // directly, so both paths ask as the same user.
        bearer = "Bearer " + auth->issueTokenFor("dev", "Developer").value_or("");
    }
    ~Gateway() {
        // The services stop first, then the thread that ran start() is joined, since destroying a
        // joinable std::thread terminates the program. The files are deleted after that.
        ai->stop();
        server->stop();
        thread.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void PieceDelay(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    Gateway gw;
    // Twenty stamped pieces 10 ms apart make a stream of roughly 200 ms, so an iteration with its
    // three streams takes over half a second.
    gw.stub.setDefault({{"stampCount", 20}, {"dripMs", 10}, {"text", "x"}});
    const json chat{{"feature", "operatorChat"},
                    {"messages", json::array({{{"role", "user"}, {"content", "How is tank 4?"}}})},
                    {"stream", true}};
    // This body goes to the model server itself, so it names the model, which the gateway
    // otherwise takes from the provider settings.
    const json direct{{"model", "m"},
                      {"stream", true},
                      {"messages", json::array({{{"role", "user"}, {"content", "How is tank 4?"}}})}};
    double through = 0, bare = 0, service = 0;
    int n = 0;
    arvane::ai::Principal dev;
    dev.name = "dev";
    dev.role = "Developer";
    for (auto _ : state) {
        through += meanPieceDelayMs(gw.server->boundPlainPort(), post("/api/ai/chat", chat.dump(), gw.bearer));
        bare += meanPieceDelayMs(gw.stub.port(), post("/v1/chat/completions", direct.dump()));
        // The AI service alone, without the web layer: the same stamps seen by its event receiver.
        double total = 0;
        int pieces = 0;
        arvane::ai::ChatInput input;
        input.feature = "operatorChat";
        input.messages.push_back({"user", "How is tank 4?", {}, {}, nullptr});
        gw.ai->chat(dev, input, [&](const arvane::ai::ChatEvent& e) {
            // Only "delta" events carry new pieces; the others are passed over without ending the
            // chat.
            if (e.type != "delta") return true;
            const std::string text = e.data.value("text", "");
            if (const std::size_t at = text.find('@'); at != std::string::npos) {
                // std::stod stops at the first character that is not part of the number, so the
                // text after the stamp needs no cutting. Unlike the socket reader, this relies on
                // an event holding the whole stamp.
                total += wallMs() - std::stod(text.substr(at + 1));
                ++pieces;
            }
            return true;
        });
        service += pieces == 0 ? 0 : total / pieces;
        ++n;
    }
    state.counters["serviceMs"] = service / n;
    state.counters["gatewayMs"] = through / n;
    state.counters["directMs"] = bare / n;
    // The difference of the two means: totals of 60 ms and 40 ms over 20 iterations give 3 - 2 = 1
    // ms.
    state.counters["addedMs"] = (through - bare) / n;
}
BENCHMARK(PieceDelay)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
