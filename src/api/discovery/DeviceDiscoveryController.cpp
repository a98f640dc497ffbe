/*
 * Starts searches for devices and keeps a small record of whether the first run has been dealt
 * with. discover checks the request, packs what the search needs into a shared context and starts
 * runSearch, which replies later; when the start is refused, discover replies itself. getState and
 * putState go through save workers. The record is a file beside the project file, guarded by one
 * mutex and written after a successful search, a dismissal, or when devices turn out to exist
 * already.
 */
#include "api/discovery/DeviceDiscoveryController.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerConfig.h"
#include "api/RequestAuth.h"
#include "core/base/AtomicFile.h"
#include "core/config/ConfigService.h"
#include "drivers/DeviceConnectionManager.h"
#include "drivers/discovery/DiscoveredDevice.h"
#include "drivers/discovery/DiscoveryRun.h"
#include "drivers/discovery/DiscoverySearches.h"
#include "drivers/discovery/DiscoveryTransports.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;
namespace dd = drivers::discovery;

namespace {

constexpr const char* kBusy = "Two searches are already running. Try again in a moment.";
constexpr const char* kNoSearches = "Device discovery is not available on this gateway.";
constexpr const char* kStateFileName = "device_discovery_state.json";

}  // namespace

// Set once when the controller is made; only the state file needs a lock.
struct DeviceDiscoveryController::Shared {
    // None of these four pointers is owned; their objects must outlive a search still running,
    // since its context keeps only this struct alive.
    security::AuditLogger* audit = nullptr;
    drivers::DeviceConnectionManager* devices = nullptr;
    core::ConfigService* config = nullptr;
    dd::DiscoverySearches* searches = nullptr;
    // Empty turns off the first-run record and the matching against configured devices.
    std::string configPath;

    std::mutex stateFileMutex;
};

namespace {

using Shared = DeviceDiscoveryController::Shared;

web::HttpResponsePtr jsonReply(const json& value, int status) {
    auto reply = web::HttpResponse::newJsonResponse(value, status);
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr errorReply(int status, const std::string& text) {
    return jsonReply(json{{"error", text}}, status);
}

// Broken JSON and valid JSON that isn't an object, such as [1], both give nullopt, so callers have
// one case to refuse.
std::optional<json> parseJsonObjectBody(const web::HttpRequestPtr& req) {
    try {
        auto parsed = json::parse(req->body());
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {}
    return std::nullopt;
}

void replyOnce(bool& replied, const web::ResponseCallback& cb, const web::HttpResponsePtr& reply) {
    if (replied) return;
    // Set before the call: if cb throws, the catch blocks in runSearch come back here and must not
    // reply twice.
    replied = true;
    cb(reply);
}

std::filesystem::path firstRunStatePath(const std::string& configPath) {
    if (configPath.empty()) return {};
    // With a project file at /srv/gw/project.json the record is
    // /srv/gw/device_discovery_state.json.
    return std::filesystem::path(configPath).parent_path() / kStateFileName;
}

// Takes stateFileMutex itself, so callers must not hold it. The by and how values are only kept
// for information; isFirstRunPending reads firstRunHandled alone. Standard exceptions are logged
// and not passed on.
void writeFirstRunState(Shared& s, const std::string& by, const std::string& how) {
    const auto path = firstRunStatePath(s.configPath);
    if (path.empty()) return;
    try {
        std::lock_guard lock(s.stateFileMutex);
        const json record{
            {"firstRunHandled", true}, {"by", by}, {"how", how}, {"at", static_cast<std::int64_t>(std::time(nullptr))}};
        core::atomicWriteFile(path, record.dump());
    } catch (const std::exception& e) {
        spdlog::warn("[DeviceDiscovery] could not save first-run state: {}", e.what());
    }
}

// The project's device list: from the configuration service when the
// gateway has one, else from the project file itself.
std::shared_ptr<const json> projectDocument(core::ConfigService* config, const std::string& configPath) {
    if (config) return config->document();
    std::ifstream in(configPath);
    if (!in) throw std::runtime_error("cannot open " + configPath);
    return std::make_shared<const json>(json::parse(in));
}

// Without a path the answer is no; a record with firstRunHandled true also means no; otherwise the
// device count decides. An unreadable record counts as not handled and an unreadable device list
// as pending. This is no pure read, as it may write the record.
bool isFirstRunPending(Shared& s) {
    const auto path = firstRunStatePath(s.configPath);
    if (path.empty()) return false;
    bool handled = false;
    {
        // Released before writeFirstRunState below, which locks the same non-recursive mutex.
        std::lock_guard lock(s.stateFileMutex);
        std::ifstream in(path);
        if (in) {
            // With exceptions off, bad text parses to a discarded value, which fails the is_object
            // test.
            const auto value = json::parse(in, nullptr, false);
            if (value.is_object()) {
                const auto it = value.find("firstRunHandled");
                handled = it != value.end() && it->is_boolean() && it->get<bool>();
            }
        }
    }
    if (handled) return false;
    std::size_t count = 0;
    try {
        if (s.devices) {
            count = s.devices->statusList().size();
        } else {
            const auto read = projectDocument(s.config, s.configPath);
            const json& document = *read;
            const auto it = document.is_object() ? document.find("deviceConnections") : document.end();
            if (!document.is_object() || it == document.end() || !it->is_array()) return true;
            count = it->size();
        }
    } catch (const std::exception& e) {
        spdlog::warn("[DeviceDiscovery] could not read the device list: {}", e.what());
        return true;
    }
    if (count == 0) return true;
    // With 3 devices the record is written and the answer is no. Removing all three later doesn't
    // make it pending again, since the record is read first.
    writeFirstRunState(s, "system", "hasDevices");
    return false;
}

// Held by the shared pointer in the function given to the search runner, so it lasts as long as
// that function. httpRequest is kept for the peer address in the audit entry.
struct SearchContext {
    std::shared_ptr<Shared> shared;
    dd::DiscoveryRequest request;
    std::shared_ptr<web::ResponseCallback> reply;
    security::auth::TokenClaims caller;
    web::HttpRequestPtr httpRequest;
    // A plain bool is enough: discover touches it only when the start was refused, otherwise
    // runSearch alone does.
    bool replied = false;
};

// Errors are handled in three layers. The innermost lets an unreadable device list cost only the
// already-configured marks; the middle turns a failed scan into an audited failure and a 500; the
// outer covers the audit, record and reply steps.
void runSearch(SearchContext& ctx, const dd::DiscoveryTransports& transports) {
    auto& s = *ctx.shared;
    try {
        dd::DiscoveryResult result;
        bool failed = false;
        try {
            result = dd::runDiscovery(ctx.request, transports);
            if (!s.configPath.empty()) {
                try {
                    const auto read = projectDocument(s.config, s.configPath);
                    const json& document = *read;
                    const auto it = document.is_object() ? document.find("deviceConnections") : document.end();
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
        // Logged for both outcomes and before the reply, so an answered search has already been
        // through the audit call.
        s.audit->log(ctx.caller.username, ctx.caller.role, "DEVICE_DISCOVERY", summary, failed ? "failure" : "success",
                     ctx.httpRequest->peerAddress());
        spdlog::info("[DeviceDiscovery] {} found {} device(s) ({})", ctx.caller.username, result.devices.size(),
                     summary);
        if (!failed) {
            // Only a successful search settles the first run, even one that found 0 devices.
            // Writing before the reply lets a getState that follows it see the new record.
            writeFirstRunState(s, ctx.caller.username, "scan");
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

}  // namespace

void DeviceDiscoveryController::bind(ControllerHandlers& handlers) {
    // Bound directly: it only checks the request and starts a search, so it doesn't occupy a save
    // worker.
    handlers["discover"] = web::RouteHandler::member(this, &DeviceDiscoveryController::discover);
    // Both may write the first-run state file, with its sync, before the reply.
    const auto saved = [this](web::RouteHandler handler) {
        return saveWorkers_.run(std::move(handler), "Too many first-run checks are waiting; try again shortly");
    };
    handlers["getState"] = saved(web::RouteHandler::member(this, &DeviceDiscoveryController::getState));
    handlers["putState"] = saved(web::RouteHandler::member(this, &DeviceDiscoveryController::putState));
}

DeviceDiscoveryController::DeviceDiscoveryController(Deps deps)
    : shared_(std::make_shared<Shared>()), saveWorkers_(deps.workers, 16, "DeviceDiscoveryController") {
    shared_->audit = &deps.audit;
    shared_->devices = deps.devices;
    shared_->config = &deps.config;
    shared_->searches = deps.searches;
    shared_->configPath = std::move(deps.configPath);
}

DeviceDiscoveryController::~DeviceDiscoveryController() = default;

void DeviceDiscoveryController::discover(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    auto& s = *shared_;
    if (s.searches == nullptr) return cb(errorReply(503, kNoSearches));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = parseJsonObjectBody(req);
    if (!body) return cb(errorReply(400, "Body must be a JSON object"));
    auto parsed = dd::parseDiscoveryRequest(*body);
    if (const auto* error = std::get_if<std::string>(&parsed)) return cb(errorReply(400, *error));
    auto ctx = std::make_shared<SearchContext>();
    ctx->shared = shared_;
    ctx->request = std::move(std::get<dd::DiscoveryRequest>(parsed));
    ctx->caller = caller;
    ctx->httpRequest = req;
    // cb is moved last, after the early returns that still call it; from here on replies go
    // through ctx->reply.
    ctx->reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    switch (s.searches->start([ctx](const dd::DiscoveryTransports& transports) { runSearch(*ctx, transports); })) {
        // runSearch sends the reply; replying here as well would race with it.
        case dd::DiscoverySearches::Start::Started: return;
        case dd::DiscoverySearches::Start::Busy: return replyOnce(ctx->replied, *ctx->reply, errorReply(503, kBusy));
        case dd::DiscoverySearches::Start::Failed:
            return replyOnce(ctx->replied, *ctx->reply,
                             errorReply(503, "The search could not start. Try again in a moment."));
    }
}

void DeviceDiscoveryController::getState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    auto& s = *shared_;
    if (s.searches == nullptr) return cb(errorReply(503, kNoSearches));
    cb(jsonReply(json{{"firstRunPending", isFirstRunPending(s)}}, 200));
}

void DeviceDiscoveryController::putState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    auto& s = *shared_;
    if (s.searches == nullptr) return cb(errorReply(503, kNoSearches));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = parseJsonObjectBody(req);
    // The default iterator only fills the gap for a missing body and is never compared: !body ends
    // the test below first.
    const auto dismissed = body ? body->find("dismissed") : json::const_iterator();
    if (!body || dismissed == body->end() || !dismissed->is_boolean() || !dismissed->get<bool>())
        return cb(errorReply(400, "Body must be {\"dismissed\": true}"));
    writeFirstRunState(s, caller.username, "dismissed");
    // The answer comes from reading the record again, not from assuming the write worked: if it
    // failed and no devices exist, firstRunPending stays true.
    cb(jsonReply(json{{"firstRunPending", isFirstRunPending(s)}}, 200));
}

}  // namespace arvane::api
