// The second half of the start: the API layer, the WebSocket channel, the
// scheduler, notifications and the opening of the gate.
#include "app/bootstrap/KordoBootstrap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "alarms/AlarmManager.h"
#include "api/ControllerProviders.h"
#include "api/config/ConfigController.h"
#include "api/history/HistorianController.h"
#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "api/tags/TagController.h"
#include "api/workspaces/WorkspaceGate.h"
#include "app/bootstrap/OutsideEditWiring.h"
#include "app/bootstrap/SecurityWiring.h"
#include "app/bootstrap/StartupSupport.h"
#include "app/bootstrap/StatusSource.h"
#include "app/features/Features.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/source_control/SourceControlFeature.h"
#include "app/features/websocket/WebSocketFeature.h"
#include "core/base/Shutdown.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProjectConfig.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagPolicyApply.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/groups/UdtManager.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "drivers/DeviceConnectionManager.h"
#include "expressions/ExpressionCycles.h"
#include "expressions/ExpressionEngine.h"
#include "expressions/ExpressionWiring.h"
#include "historian/Historian.h"
#include "outbound/OutboundHttp.h"
#include "scripting/ScriptEngine.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "settings/SecurityLiveState.h"
#include "settings/SecuritySettings.h"
#include "stores/DownloadManager.h"
#include "stores/UserPreferenceStore.h"
#include "websocket/WebSocketServer.h"

namespace arvane::app {

namespace {

// Both tag routes refuse an expression with the same text: the engine's
// message and, when it knows one, the character it stopped at, counted from 1.
std::optional<std::string> expressionRefusal(const expressions::ExpressionEngine::ValidationResult& checked) {
    if (checked.valid) return std::nullopt;
    if (checked.position < 0) return checked.message;
    return checked.message + " (at character " + std::to_string(checked.position + 1) + ")";
}

}  // namespace
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The loaded project's document, read where it is kept: a copy of a large
// project costs start-up tens of milliseconds for each reader.
const json& documentOf(const std::unique_ptr<core::ProjectConfig>& config) {
    static const json empty = json::object();
    return config ? config->document() : empty;
}

// How long the start waits for the first scan of every device before opening the gate.
constexpr std::int64_t kFirstScanTimeoutMs = 10000;
// The web assets read into memory at start, at most.
constexpr std::uintmax_t kWarmupLimitBytes = 268435456;

}  // namespace

// ---- step 11 ------------------------------------------------------------

StepResult KordoBootstrap::buildApiLayer() {
    startupGate_->setPhase("Starting API services");
    core::TagManager* tm = tagManager();
    tm->configureWriteRateLimit(projectConfig_->serverSettings().maxTagWritesPerSec);
    // Runs at shutdown before the device connections stop, so the outputs
    // that declare a safe state are written to it while the devices can
    // still take the write.
    steps_.push([this] {
        if (core::TagManager* t = tagManager()) t->driveSafeStatesUnder("");
    });

    tagQualityMonitor_ = std::make_unique<core::TagQualityMonitor>(tm);
    core::TagQualityMonitor* monitor = tagQualityMonitor_.get();
    monitor->setAlarms(alarmManager());
    const auto monitorSubscription =
        tm->subscribeToAll([monitor](const core::TagChangeEvent& e) { monitor->onTagChange(e); });
    steps_.push([this, monitorSubscription] {
        if (core::TagManager* t = tagManager()) t->unsubscribe(monitorSubscription);
        if (tagQualityMonitor_) {
            tagQualityMonitor_->stop();
            tagQualityMonitor_->setAlarms(nullptr);
        }
    });
    if (projectConfig_->status() == core::ProjectConfigStatus::Loaded) {
        core::applyTagPolicies(projectConfig_->document(), *tm, nullptr, monitor);
    }

    downloadManager_ = std::make_unique<stores::DownloadManager>(paths_.downloadsDir);
    downloadManager_->warmHashesInBackground();
    // Opens or fails quietly: a store without its file answers empty.
    userPreferences_ =
        std::make_unique<stores::UserPreferenceStore>((paths_.dataDir / "arvane_user_prefs.db").string());

    // The WebSocket server exists before the controllers are made: the
    // sessions endpoint is given its client sessions.
    {
        services::TagServiceDeps deps{tm, authManager_.get(), auditLogger_.get(), tagGroupManager_.get(), {}};
        if (auto* udts = static_cast<core::UdtManager*>(runtime_->udtManager.get()))
            deps.udtInstances = [udts] {
                std::vector<services::tag_query_detail::UdtInstancePair> out;
                for (const auto& i : udts->instances()) out.emplace_back(i.path, i.udtType);
                return out;
            };
        tagService_->attach(std::move(deps));
        // Calls still running at teardown find no services rather than gone ones.
        steps_.push([this] { tagService_->attach({}); });
    }
    statusSource_ = makeStatusSource(tm, deviceConnections(), historian(), scriptEngine());
    // The expression engine the tag and configuration routes check with.
    expressions::ExpressionEngine* expressionEngine = expressions::asExpressionEngine(runtime_->expressionEngine.get());
    // The running side of the security profile; the e-signature chain records
    // its verifications into it once that feature starts.
    securityLive_ = std::make_unique<settings::SecurityLiveState>();
    // Where the configuration routes hand saved settings; the features add
    // theirs as they start, and the configuration controllers copy it.
    configLiveHooks_ = std::make_unique<api::ConfigLiveHooks>();
    if (expressions::ExpressionEngine* engine = expressionEngine)
        configLiveHooks_->expressionCheck = [engine](const std::string& expression) {
            return expressionRefusal(engine->validateExpression(expression));
        };
    if (expressions::ExpressionEngine* engine = expressionEngine) {
        configLiveHooks_->expressionCycle = [engine](const std::string& path, const std::string& expression) {
            return engine->cycleThrough(path, expression);
        };
        configLiveHooks_->expressionCycles = [engine](const std::vector<std::pair<std::string, std::string>>& defs) {
            return engine->cycleWith(defs);
        };
        configLiveHooks_->documentExpressionCycle = [](const json& document) {
            return expressions::expressionCycleInDocument(document);
        };
    }
    // The gate holds the workspace selection before any gated route is wired.
    workspaceGate_ = std::make_unique<api::WorkspaceGate>();
    api::publishStartupWorkspaces(*workspaceGate_, paths_.projectPath.string());
    if (auto failed = startFeatures(FeaturePhase::WithApi)) return failed;
    // Whatever fails from here on, the web server stops before the features
    // release what its handlers use.
    steps_.push([this] { stopServer(); });
    // Every controller is made by whoever owns its objects: the core its own,
    // each feature, once started, its subsystem's. They add exactly the rows
    // the web server declared when it started, through the same calls.
    api::ControllerProviders providers;
    addControllers(providers);
    if (api::rowNames(providers.rows()) != servedRows_)
        return std::string("the controllers provided are not the route table the web server declared");
    api::RestServerHooks hooks;
    if (auto* h = historian())
        hooks.setHistorianFlushInterval = [h](std::int64_t ms) {
            h->setFlushInterval(ms);
            return h->flushInterval();
        };
    // Tag edits made through the API take effect without a restart.
    hooks.reloadTagConfig = [tm, groups = tagGroupManager_.get(), monitor, alarms = alarmManager(),
                             config = configService_.get()](const json& document) {
        core::applyTagPolicies(document, *tm, groups, monitor);
        if (alarms == nullptr || config == nullptr) return;
        // The save stands whatever happens here; a bad alarm block keeps the
        // limits in force, and the caller's reply carries the reason.
        try {
            alarms->reloadConfig([config] { return config->document(); });
        } catch (const std::exception& e) {
            spdlog::warn("[AlarmManager] Saved, but the alarm limits were not reloaded: {}", e.what());
            throw std::runtime_error(std::string("the alarm limits were not reloaded: ") + e.what());
        }
    };
    // So do edits of the project files made by hand while the gateway runs.
    std::shared_ptr<OutsideEditFollower> outsideEdits = followOutsideEdits(
        *configService_, {deviceConnections(), runtime_.get(), tagAccessPolicy_.get(), hooks.reloadTagConfig});
    steps_.push([outsideEdits] { outsideEdits->stop(); });
    restServer_->setHooks(std::move(hooks));
    restServer_->activate(std::move(providers), api::RestServerServices{authManager_.get(), statusSource_.get(),
                                                                        workspaceGate_.get(), configLiveHooks_.get()});
    std::optional<HardenedHistory> hardened;
    if (historian::Historian* h = historian())
        hardened.emplace(HardenedHistory{
            .historian = *h,
            .secrets = *secretStore_,
            .dataDir = std::filesystem::path(restServer_->controllerConfig().configPath).parent_path()});
    installSecurityLiveHooks(*securityLive_, webSocketServer(), hardened ? &*hardened : nullptr,
                             featureExports_.opcUaServer);
    steps_.push([this] {
        stopServer();
        clearSecurityLiveHooks(*securityLive_);
    });
    // Teardown runs backwards: device searches and camera transfers under
    // way end before the web server that carries their replies goes.
    steps_.push([this] { quiesceFeatures(); });
    if (expressions::ExpressionEngine* engine = expressionEngine) {
        if (api::TagController* tags = restServer_->tagController())
            tags->setExpressionHooks(api::TagExpressionHooks{
                [engine](const std::string& path) { return static_cast<int>(engine->unregisterUnder(path).size()); },
                [engine](const std::string& from, const std::string& to) {
                    return engine->renameExpressions(from, to);
                },
                [engine](const std::string& expression) {
                    return expressionRefusal(engine->validateExpression(expression));
                },
                [engine](const std::string& path, const std::string& expression) {
                    engine->registerExpression(path, expression);
                    engine->evaluateInitial(path);
                },
                [engine](const std::string& path, const std::string& expression) {
                    return engine->cycleThrough(path, expression);
                }});
    }
    // The tag API serves anonymous callers by the project's access policy
    // from the first request on.
    tagAccessPolicy_->apply(documentOf(projectConfig_));
    // Saved changes of the access policy and the write rate apply without a restart.
    services::TagAccessPolicy* policy = tagAccessPolicy_.get();
    const auto configSubscription = configService_->subscribe([tm, policy](const core::ConfigChange& change) {
        if (change.touches("defaultTagAccess") || change.touches("kordo")) {
            policy->apply(*change.document);
        }
        if (change.touches("kordo") || change.touches("gateway")) {
            tm->configureWriteRateLimit(core::ProjectConfig(change.document, {}).serverSettings().maxTagWritesPerSec);
        }
    });
    steps_.push([this, configSubscription] {
        if (configService_) configService_->unsubscribe(configSubscription);
    });

    if (tagGroupManager_) tagGroupManager_->start();
    monitor->start();
    attachWebSocketHandlers();
    return std::nullopt;
}

// The WebSocket feature's handlers ride on the web server once the
// controllers are made; a definition edit through the tag routes reaches its
// open connections.
void KordoBootstrap::attachWebSocketHandlers() {
    websocket::WebSocketServer* ws = webSocketServer();
    if (ws == nullptr) return;
    restServer_->setWebSocketHandlers(ws->handlers());
    if (api::TagController* tags = restServer_->tagController())
        tags->setOnMemberWritten(
            [ws](const std::string& path, const std::string& member) { ws->onTagDefinitionChanged(path, member); });
    steps_.push([this] {
        if (restServer_) restServer_->setWebSocketHandlers({});
        if (api::TagController* tags = restServer_ ? restServer_->tagController() : nullptr)
            tags->setOnMemberWritten({});
    });
}

// ---- steps 12 and 13 ----------------------------------------------------

StepResult KordoBootstrap::startSchedulerAndMail() {
    startupGate_->setPhase("Starting report scheduler");
    if (auto failed = startFeatures(FeaturePhase::AfterApi)) return failed;
    // Shutdown scripts run first at teardown, while every service is still up.
    if (scripting::ScriptEngine* engine = scriptEngine()) {
        steps_.push([engine] { engine->runShutdownScripts(); });
    }
    return std::nullopt;
}

void KordoBootstrap::warmWebAssets() {
    try {
        std::error_code ec;
        if (webRoot_.empty() || !fs::is_directory(webRoot_, ec)) return;
        const auto started = std::chrono::steady_clock::now();
        std::vector<char> buffer(64 * 1024);
        std::uintmax_t total = 0;
        std::size_t files = 0;
        fs::recursive_directory_iterator it(webRoot_, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (!fs::is_regular_file(it->path(), typeError)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            if (!in) continue;
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
                total += static_cast<std::uintmax_t>(in.gcount());
            }
            ++files;
            if (total > kWarmupLimitBytes) {
                spdlog::warn(
                    "[Kordo] Web-asset warmup stopped at {} MB — is --web-dist pointing at the right directory?",
                    total / 1048576);
                break;
            }
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        spdlog::info("[Kordo] Warmed {} web asset files ({} KB) in {} ms.", files, total / 1024, ms);
    } catch (const std::exception& e) {
        spdlog::warn("[Kordo] Web-asset warmup failed (non-fatal): {}", e.what());
    } catch (...) {
        spdlog::warn("[Kordo] Web-asset warmup failed (non-fatal, unknown exception).");
    }
}

StepResult KordoBootstrap::openStartupGate() {
    startupGate_->setPhase("Warming web assets");
    warmWebAssets();

    if (const std::int64_t holdMs = startupHoldMs(std::getenv("ARVANE_STARTUP_HOLD_MS")); holdMs > 0) {
        spdlog::warn("[Kordo] ARVANE_STARTUP_HOLD_MS={} — holding the startup gate closed (diagnostic).", holdMs);
        // A stop asked for during the hold is not kept waiting for the rest of it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
        while (!core::shutdownRequested() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
        }
    }

    steps_.push([this] {
        // Device searches and camera transfers under way end first, so their
        // replies still go out over the server that carries them.
        quiesceFeatures();
        stopServer();
        // The status route must not keep asking a device connection manager
        // that is about to go.
        startupGate_->firstScan().disarm();
    });
    // The status document reports the devices that have not yet settled
    // their first reading, read from the connections at the moment it asks.
    startupGate_->firstScan().arm(
        [this] {
            drivers::DeviceConnectionManager* devices = deviceConnections();
            return devices != nullptr ? devices->unsettledDeviceNames() : std::vector<std::string>();
        },
        kFirstScanTimeoutMs);
    // Runs before the listeners stop, so clients hear "going away" first.
    steps_.push([this] {
        if (websocket::WebSocketServer* ws = webSocketServer()) ws->shutdown();
    });
    startupGate_->setPhase("Ready");
    startupGate_->open();
    if (websocket::WebSocketServer* ws = webSocketServer()) ws->startTokenExpiryWatchdog();
    notifyServiceManagerReady();
    spdlog::info("[Kordo] Startup complete in {}s — gate OPEN, kordo is serving.", startupGate_->elapsed());
    return std::nullopt;
}

}  // namespace arvane::app
