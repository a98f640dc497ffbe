// How the REST API answers while reports render: the latency of a short
// request (the report list) on a gateway whose render workers hold ten PDF
// renders of 20,000 rows each, beside the same request on an idle gateway in
// the same run ("x_idle": how many times the idle latency it takes). The
// server is the real REST server with the real report controllers, a real
// SQLite history file and real tokens; the client speaks plain HTTP/1.1 over
// loopback, one connection per request.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ControllerProviders.h"
#include "api/reports/ReportControllers.h"
#include "api/reports/ReportListController.h"
#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr int kRows = 20000;
constexpr int kRenders = 10;

// One request on a fresh connection; the status, or 0 when the exchange failed.
int httpCall(std::uint16_t port, const std::string& method, const std::string& target, const std::string& bearer,
             const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The length is sent even for a GET with no body, where it is 0. "Connection: close" makes
        // the end of the stream mark the end of the reply.
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Authorization: " + bearer + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        // The request has to go out in a single send(); a short or failed one leaves the status at
        // 0.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string reply;
            char buffer[65536];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
            // "HTTP/1.1 " is nine characters, so the code starts at offset 9 and atoi stops at the
            // space after it. The length test makes sure all three digits have arrived.
            if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
        }
    }
    ::close(fd);
    return status;
}

class Gateway {
public:
    // Builds the gateway from the inside out: data files, configuration, accounts and stores
    // first, then the runner that points at them, then the server, and the routes last. Later
    // steps take pointers or references to earlier ones, so the order matters.
    Gateway() : dir_(fs::temp_directory_path() / ("kordo_bench_report_api_" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "web");
        fillHistory();
        // One detail band repeats for each row of the query with three bound text fields, so a
        // render places 60,000 fields.
        const json report{
            {"id", "big"},
            {"name", "Big"},
            {"dataSources", {{{"name", "rows"}, {"type", "query"}, {"definition", "SELECT ts, line, kg FROM batches ORDER BY id"}}}},
            {"layout",
             {{"bands",
               {{{"type", "detail"}, {"height", 14}, {"repeatDataSource", "rows"},
                 {"shapes", {{{"type", "textField"}, {"width", 140}, {"binding", "{row.ts}"}},
                             {{"type", "textField"}, {"x", 150}, {"width", 60}, {"binding", "{row.line}"}},
                             {{"type", "textField"}, {"x", 220}, {"width", 80}, {"binding", "{row.kg}"}}}}}}}}}};
        json document{{"schemaVersion", arvane::core::kCurrentSchemaVersion},
                      {"projects", {{{"name", "Plant"}, {"reporting", {{"reports", {report}}}}}}}};
        const auto configPath = dir_ / "arvane_project.json";
        std::ofstream(configPath) << document.dump();
        arvane::core::ConfigLoader loader(configPath.string());
        // The bundle is kept as a member because the runner below is given a raw pointer to its
        // tag manager.
        bundle_ = loader.load(store_);
        config_ = std::make_unique<arvane::core::ConfigService>(store_, configPath);
        auth_ = std::make_unique<arvane::security::auth::AuthManager>(std::string(48, 'k'), 3600, (dir_ / "users.json").string(),
                                                                      86400, (dir_ / "refresh.json").string());
        bearer_ = "Bearer " + auth_->issueTokenFor("bench", "Admin").value_or("");
        audit_ = std::make_unique<arvane::security::AuditLogger>((dir_ / "audit.db").string());
        runs_ = std::make_unique<arvane::reporting::ReportRunStore>((dir_ / "runs.db").string(), (dir_ / "runs").string(), 0);
        // The runner gets plain pointers to the tag manager and the run store, so both have to
        // stay alive for as long as it may render.
        runner_ = std::make_unique<arvane::reporting::ReportRunner>(arvane::reporting::ReportRunnerServices{
            bundle_.tagManager.get(), nullptr, (dir_ / "history.db").string(), runs_.get(), (dir_ / "assets").string()});

        arvane::api::RestServerOptions o;
        o.webRoot = (dir_ / "web").string();
        // Port 0 lets the system choose, so the real number is known after the server is
        // listening; port() asks the server for it.
        o.port = 0;
        o.bindAddress = "127.0.0.1";
        o.configPath = configPath.string();
        o.logPath = (dir_ / "kordo.log").string();
        o.uploadDir = (dir_ / "uploads").string();
        o.tlsCertPath = (dir_ / "kordo.crt").string();
        o.tlsKeyPath = (dir_ / "kordo.key").string();
        o.tlsDisable = true;
        o.routes = arvane::app::gatewayRouteTable();
        server_ = std::make_unique<arvane::api::RestServer>(o, gate_);
        // start() is given a thread of its own, and the constructor waits until the server is
        // listening before it goes on to the routes.
        thread_ = std::thread([this] { server_->start(); });
        server_->waitUntilListening();
        // The report routes, made as the gateway makes them.
        const auto deps = [this] {
            return arvane::api::ReportControllerDeps{.audit = *audit_,
                                                     .configService = *config_,
                                                     .runner = *runner_,
                                                     .runStore = *runs_,
                                                     .tagService = tags_};
        };
        arvane::api::ControllerProviders providers;
        // deps is copied into the factory because the local lambda is gone once the constructor
        // returns, while the server keeps the providers it was given.
        providers.add(arvane::api::kReportRunControllerRow, [deps](const arvane::api::ControllerConfig&) {
            return std::make_unique<arvane::api::ReportRunController>(deps());
        });
        providers.add(arvane::api::kReportRenderControllerRow, [deps](const arvane::api::ControllerConfig&) {
            return std::make_unique<arvane::api::ReportRenderController>(deps());
        });
        providers.add(arvane::api::kReportListControllerRow, [this](const arvane::api::ControllerConfig&) {
            return std::make_unique<arvane::api::ReportListController>(
                arvane::api::ReportListController::Deps{.config = *config_});
        });
        // The controllers are handed over first and the gate is opened after that, so the gate
        // does not open on a server still without its report routes.
        server_->activate(std::move(providers), {.authManager = auth_.get()});
        gate_.open();
    }
    ~Gateway() {
        // join() waits for start() to return, so the server has to be stopped first. It is
        // destroyed after the join, when the thread is no longer inside it, and before the stores
        // and services its controllers use.
        server_->stop();
        thread_.join();
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::uint16_t port() const { return server_->boundPlainPort(); }
    const std::string& bearer() const { return bearer_; }

private:
    void fillHistory() {
        SQLite::Database db((dir_ / "history.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE batches (id INTEGER PRIMARY KEY, ts TEXT, line TEXT, kg REAL)");
        // One transaction around all 20,000 inserts; without it SQLite would commit, and sync to
        // disk, for each row.
        SQLite::Transaction tx(db);
        SQLite::Statement ins(db, "INSERT INTO batches (ts, line, kg) VALUES (?, ?, ?)");
        for (int i = 0; i < kRows; ++i) {
            ins.bind(1, "2026-01-01T00:" + std::to_string(i % 60) + ":00Z");
            ins.bind(2, "L" + std::to_string(i % 7));
            ins.bind(3, 0.25 * i);
            ins.exec();
            // A stepped statement has to be reset before new values can be bound to it.
            ins.reset();
        }
        tx.commit();
    }

    // Members are destroyed in reverse order, so what is used stands before its user: the stores
    // before the runner, the gate before the server.
    fs::path dir_;
    arvane::core::ConfigStore store_;
    arvane::core::RuntimeBundle bundle_;
    std::unique_ptr<arvane::core::ConfigService> config_;
    std::unique_ptr<arvane::security::auth::AuthManager> auth_;
    std::string bearer_;
    std::unique_ptr<arvane::security::AuditLogger> audit_;
    arvane::services::TagAccessPolicy policy_;
    arvane::services::IdempotencyStore idempotency_;
    // Built from the two members above, which therefore have to be declared before it.
    arvane::services::TagService tags_{policy_, idempotency_};
    std::unique_ptr<arvane::reporting::ReportRunStore> runs_;
    std::unique_ptr<arvane::reporting::ReportRunner> runner_;
    arvane::api::StartupGate gate_;
    std::unique_ptr<arvane::api::RestServer> server_;
    std::thread thread_;
};

Gateway& gateway() {
    // The first caller pays for building the gateway and later calls get the same one, so the idle
    // and the loaded benchmark measure one server.
    static Gateway* g = [] {
        spdlog::set_level(spdlog::level::warn);
        return new Gateway();
    }();
    return *g;
}

// Seconds per request from the idle run, read by the loaded one. It stays 0 if the idle benchmark
// did not run, and x_idle is then left out.
std::atomic<double> idleSeconds{0};

// Both benchmarks time this same loop, so the difference between them comes from the load and not
// from the request.
void measureList(benchmark::State& state) {
    auto& gw = gateway();
    for (auto _ : state) {
        if (httpCall(gw.port(), "GET", "/api/reports/Plant", gw.bearer()) != 200) state.SkipWithError("list failed");
    }
}

void BM_ReportListIdle(benchmark::State& state) {
    auto& gw = gateway();  // made, and its threads warmed, before the clock starts
    // Fifty untimed requests, so that first-use costs do not land in the baseline.
    for (int i = 0; i < 50; ++i) httpCall(gw.port(), "GET", "/api/reports/Plant", gw.bearer());
    // A clock of its own, because the seconds per request are needed as a number for the other
    // benchmark: 200 requests in 0.1 s store 0.0005.
    const auto start = std::chrono::steady_clock::now();
    measureList(state);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) idleSeconds = seconds / static_cast<double>(state.iterations());
}

void BM_ReportListWhileTenRender(benchmark::State& state) {
    auto& gw = gateway();
    // Counts render requests that have returned, whatever their status, and is shared by the ten
    // threads.
    std::atomic<int> finished{0};
    std::vector<std::thread> renders;
    for (int i = 0; i < kRenders; ++i)
        renders.emplace_back([&] {
            httpCall(gw.port(), "POST", "/api/reports/Plant/Big/render", gw.bearer(), "{}");
            ++finished;
        });
    // Let the workers pick the renders up before the first timed request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    measureList(state);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read after the last timed request and before the joins. A value of 10 means all the renders
    // had ended by then, so part of the measurement may have run without load.
    state.counters["renders_done_during"] = finished.load();
    if (state.iterations() > 0 && idleSeconds > 0)
        state.counters["x_idle"] = seconds / static_cast<double>(state.iterations()) / idleSeconds;
    // The threads hold references to locals of this function, so it may not return before they
    // have ended.
    for (auto& t : renders) t.join();
}

}  // namespace

// Registered first so the baseline exists for the loaded run. The fixed count matters too:
// otherwise the library would call the function again with growing counts, and each call of the
// loaded one would start ten more renders.
BENCHMARK(BM_ReportListIdle)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_ReportListWhileTenRender)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
