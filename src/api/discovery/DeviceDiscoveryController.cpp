#include "api/discovery/DeviceDiscoveryController.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "api/RequestAuth.h"
#include "core/config/ConfigService.h"
#include "drivers/discovery/DiscoveredDevice.h"
#include "drivers/discovery/DiscoveryRun.h"
#include "drivers/discovery/DiscoveryTransports.h"
#include "drivers/DeviceConnectionManager.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;
namespace dd = drivers::discovery;

namespace {

constexpr int kMaxRunningSearches = 2;
constexpr const char* kBusy = "Two searches are already running. Try again in a moment.";
constexpr const char* kStateFileName = "device_discovery_state.json";

struct SearchThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Everything the controller keeps lives here, shared by every request.
struct State {
    const AuthManager* auth = nullptr;
    std::string configPath;

    std::mutex servicesMutex;
    AuditLogger* audit = nullptr;
    drivers::DeviceConnectionManager* devices = nullptr;
    core::ConfigService* config = nullptr;

    std::mutex searchMutex;
    std::condition_variable searchDone;
    int running = 0;
    bool stopping = false;

    // Search threads are owned here and joined: finished ones when the next
    // search starts, all of them at shutdown.
    std::mutex threadsMutex;
    std::list<SearchThread> threads;

    std::mutex transportsMutex;
    std::unique_ptr<dd::DiscoveryTransports> transports;

    std::mutex stateFileMutex;
};

State& state() {
    static State s;
    return s;
}

dd::DiscoveryTransports& transportsLocked(State& s) {
    if (!s.transports) s.transports = std::make_unique<dd::DiscoveryTransports>(dd::defaultDiscoveryTransports());
    return *s.transports;
}

web::HttpResponsePtr jsonReply(const json& value, int status) {
    auto reply = web::HttpResponse::newJsonResponse(value, status);
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr errorReply(int status, const std::string& text) { return jsonReply(json{{"error", text}}, status); }

std::optional<json> parseJsonObjectBody(const web::HttpRequestPtr& req) {
    try {
        auto parsed = json::parse(req->body());
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void replyOnce(bool& replied, const web::ResponseCallback& cb, const web::HttpResponsePtr& reply) {
    if (replied) return;
    replied = true;
    cb(reply);
}

std::filesystem::path firstRunStatePath(const std::string& configPath) {
    if (configPath.empty()) return {};
    return std::filesystem::path(configPath).parent_path() / kStateFileName;
}

void searchFinished() {
    auto& s = state();
    {
        std::lock_guard lock(s.searchMutex);
        if (s.running > 0) --s.running;
    }
    s.searchDone.notify_all();
}

void writeFirstRunState(const std::string& configPath, const std::string& by, const std::string& how) {
    const auto path = firstRunStatePath(configPath);
    if (path.empty()) return;
    auto& s = state();
    try {
        std::lock_guard lock(s.stateFileMutex);
        const auto temporary = path.string() + ".tmp";
        bool ok = false;
        {
            std::ofstream out(temporary, std::ios::trunc);
            const json record{{"firstRunHandled", true}, {"by", by}, {"how", how},
                              {"at", static_cast<std::int64_t>(std::time(nullptr))}};
            out << record.dump();
            out.flush();
            ok = out.good();
            out.close();
            ok = ok && !out.fail();
        }
        if (ok) {
            std::filesystem::rename(temporary, path);
        } else {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            spdlog::warn("[DeviceDiscovery] could not write first-run state; the previous file is kept");
        }
    } catch (const std::exception& e) {
        spdlog::warn("[DeviceDiscovery] could not save first-run state: {}", e.what());
    }
}

// The project's device list: from the configuration service when the
// gateway has one, else from the project file itself.
json projectDocument(core::ConfigService* config, const std::string& configPath) {
    if (config) return *config->document();
    std::ifstream in(configPath);
    if (!in) throw std::runtime_error("cannot open " + configPath);
    return json::parse(in);
}

bool isFirstRunPending() {
    auto& s = state();
    const auto path = firstRunStatePath(s.configPath);
    if (path.empty()) return false;
    bool handled = false;
    {
        std::lock_guard lock(s.stateFileMutex);
        std::ifstream in(path);
        if (in) {
            const auto value = json::parse(in, nullptr, false);
            if (value.is_object()) {
                const auto it = value.find("firstRunHandled");
                handled = it != value.end() && it->is_boolean() && it->get<bool>();
            }
        }
    }
    if (handled) return false;
    std::size_t count = 0;
    {
        std::lock_guard lock(s.servicesMutex);
        try {
            if (s.devices) {
                count = s.devices->statusList().size();
            } else {
                const auto document = projectDocument(s.config, s.configPath);
                const auto it = document.is_object() ? document.find("deviceConnections") : document.end();
                if (!document.is_object() || it == document.end() || !it->is_array()) return true;
                count = it->size();
            }
        } catch (const std::exception& e) {
            spdlog::warn("[DeviceDiscovery] could not read the device list: {}", e.what());
            return true;
        }
    }
    if (count == 0) return true;
    writeFirstRunState(s.configPath, "system", "hasDevices");
    return false;
}

struct SearchContext {
    dd::DiscoveryRequest request;
    std::shared_ptr<web::ResponseCallback> reply;
    TokenClaims caller;
    web::HttpRequestPtr httpRequest;
    std::string configPath;
    bool replied = false;
};

void runSearch(SearchContext& ctx) {
    auto& s = state();
    try {
        dd::DiscoveryResult result;
        bool failed = false;
        try {
            dd::DiscoveryTransports transports;
            {
                std::lock_guard lock(s.transportsMutex);
                transports = transportsLocked(s);
            }
            result = dd::runDiscovery(ctx.request, transports);
            if (!ctx.configPath.empty()) {
                try {
                    core::ConfigService* config = nullptr;
                    {
                        std::lock_guard lock(s.servicesMutex);
                        config = s.config;
                    }
                    const auto document = projectDocument(config, ctx.configPath);
                    const auto it = document.find("deviceConnections");
                    dd::markAlreadyConfigured(result, it != document.end() ? *it : json::array());
                } catch (const std::exception& e) {
                    spdlog::warn("[DeviceDiscovery] could not read the device list: {}", e.what());
                }
            }
        } catch (const std::exception& e) {
            spdlog::warn("[DeviceDiscovery] scan failed: {}", e.what());
            failed = true;
            result = {};
        }
        const auto summary = dd::discoverySummary(ctx.request, result.devices.size());
        {
            std::lock_guard lock(s.servicesMutex);
            if (s.audit)
                s.audit->log(ctx.caller.username, ctx.caller.role, "DEVICE_DISCOVERY", summary,
                             failed ? "failure" : "success", ctx.httpRequest->peerAddress());
        }
        spdlog::info("[DeviceDiscovery] {} found {} device(s) ({})", ctx.caller.username, result.devices.size(),
                     summary);
        if (!failed) {
            writeFirstRunState(ctx.configPath, ctx.caller.username, "scan");
            replyOnce(ctx.replied, *ctx.reply, jsonReply(dd::discoveryResultToJson(result), 200));
        } else {
            replyOnce(ctx.replied, *ctx.reply, errorReply(500, "The search failed"));
        }
    } catch (const std::exception& e) {
        spdlog::error("[DeviceDiscovery] scan worker failed: {}", e.what());
        replyOnce(ctx.replied, *ctx.reply, errorReply(500, "The search failed"));
    } catch (...) {
        spdlog::error("[DeviceDiscovery] scan worker failed with an unknown error");
        replyOnce(ctx.replied, *ctx.reply, errorReply(500, "The search failed"));
    }
}

// Joins the search threads that have ended; the caller holds threadsMutex.
void reapFinishedLocked(State& s) {
    for (auto it = s.threads.begin(); it != s.threads.end();) {
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = s.threads.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void DeviceDiscoveryController::bind(ControllerHandlers& handlers) {
    handlers["discover"] = web::RouteHandler::member(this, &DeviceDiscoveryController::discover);
    handlers["getState"] = web::RouteHandler::member(this, &DeviceDiscoveryController::getState);
    handlers["putState"] = web::RouteHandler::member(this, &DeviceDiscoveryController::putState);
}

void DeviceDiscoveryController::discover(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    auto& s = state();
    TokenClaims caller;
    if (auto refused = requireCapability(s.auth, req, Capability::KordoConfig, &caller)) return cb(*refused);
    const auto body = parseJsonObjectBody(req);
    if (!body) return cb(errorReply(400, "Body must be a JSON object"));
    auto parsed = dd::parseDiscoveryRequest(*body);
    if (const auto* error = std::get_if<std::string>(&parsed)) return cb(errorReply(400, *error));
    {
        std::lock_guard lock(s.searchMutex);
        if (s.stopping || s.running >= kMaxRunningSearches) return cb(errorReply(503, kBusy));
        ++s.running;
    }
    auto ctx = std::make_shared<SearchContext>();
    ctx->request = std::move(std::get<dd::DiscoveryRequest>(parsed));
    ctx->caller = caller;
    ctx->httpRequest = req;
    ctx->configPath = s.configPath;
    ctx->reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    try {
        std::lock_guard lock(s.threadsMutex);
        reapFinishedLocked(s);
        auto& entry = s.threads.emplace_back();
        auto done = entry.done;
        try {
            entry.thread = std::thread([ctx, done] {
                runSearch(*ctx);
                done->store(true);
                searchFinished();
            });
        } catch (...) {
            s.threads.pop_back();
            throw;
        }
    } catch (const std::exception& e) {
        searchFinished();
        spdlog::error("[DeviceDiscovery] could not start the scan thread: {}", e.what());
        replyOnce(ctx->replied, *ctx->reply, errorReply(503, "The search could not start. Try again in a moment."));
    }
}

void DeviceDiscoveryController::getState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = requireCapability(state().auth, req, Capability::KordoConfig)) return cb(*refused);
    cb(jsonReply(json{{"firstRunPending", isFirstRunPending()}}, 200));
}

void DeviceDiscoveryController::putState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    auto& s = state();
    TokenClaims caller;
    if (auto refused = requireCapability(s.auth, req, Capability::KordoConfig, &caller)) return cb(*refused);
    const auto body = parseJsonObjectBody(req);
    const auto dismissed = body ? body->find("dismissed") : json::const_iterator();
    if (!body || dismissed == body->end() || !dismissed->is_boolean() || !dismissed->get<bool>())
        return cb(errorReply(400, "Body must be {\"dismissed\": true}"));
    writeFirstRunState(s.configPath, caller.username, "dismissed");
    cb(jsonReply(json{{"firstRunPending", isFirstRunPending()}}, 200));
}

void DeviceDiscoveryController::wire(const core::KordoServices& services, const ControllerConfig& config) {
    auto& s = state();
    s.auth = services.authManager;
    {
        std::lock_guard lock(s.servicesMutex);
        s.audit = services.auditLogger;
        s.devices = services.deviceConnectionManager;
        s.config = services.configService;
    }
    s.configPath = config.configPath;
    {
        std::lock_guard lock(s.searchMutex);
        s.stopping = false;
    }
    dd::clearDiscoveryShutdown();
}

void DeviceDiscoveryController::shutdown(std::int64_t waitMs) {
    auto& s = state();
    {
        std::lock_guard lock(s.searchMutex);
        s.stopping = true;
    }
    dd::requestDiscoveryShutdown();
    bool stillRunning = false;
    {
        std::unique_lock lock(s.searchMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        stillRunning = !s.searchDone.wait_until(lock, deadline, [&] { return s.running == 0; });
    }
    {
        std::lock_guard lock(s.servicesMutex);
        s.audit = nullptr;
        s.devices = nullptr;
        s.config = nullptr;
    }
    if (stillRunning) spdlog::warn("[DeviceDiscovery] a scan was still running at shutdown; it was told to stop");
    std::list<SearchThread> threads;
    {
        std::lock_guard lock(s.threadsMutex);
        threads.swap(s.threads);
    }
    for (auto& t : threads)
        if (t.thread.joinable()) t.thread.join();
}

void DeviceDiscoveryController::setTransports(dd::DiscoveryTransports transports) {
    auto& s = state();
    {
        std::unique_lock lock(s.searchMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (!s.searchDone.wait_until(lock, deadline, [&] { return s.running == 0; })) {
            spdlog::warn("[DeviceDiscovery] {} scan(s) still running when the test transports were swapped",
                         s.running);
            s.running = 0;
        }
    }
    std::lock_guard lock(s.transportsMutex);
    auto& current = transportsLocked(s);
    current.udpBroadcast = std::move(transports.udpBroadcast);
    current.listBroadcastAddresses = std::move(transports.listBroadcastAddresses);
    current.connectModbus = std::move(transports.connectModbus);
}

std::unique_ptr<Controller> makeDeviceDiscoveryController(const core::KordoServices& services,
                                                          const ControllerConfig& config) {
    DeviceDiscoveryController::wire(services, config);
    return std::make_unique<DeviceDiscoveryController>();
}

}  // namespace arvane::api
