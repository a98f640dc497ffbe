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

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmManager.h"
#include "api/ControllerProviders.h"
#include "api/history/HistorianController.h"
#include "api/config/ConfigController.h"
#include "security/auth/AuthManager.h"
#include "services/Caller.h"
#include "security/auth/Commissioning.h"
#include "security/auth/FirstBoot.h"
#include "stores/DownloadManager.h"
#include "api/server/RestServer.h"
#include "historian/HistorianFactory.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "reporting/ReportScheduler.h"
#include "api/server/StartupGate.h"
#include "api/tags/TagController.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "services/ReportTagReads.h"
#include "api/reports/ReportUploadPolicy.h"
#include "app/bootstrap/AlarmNotificationWiring.h"
#include "app/bootstrap/OutsideEditWiring.h"
#include "app/bootstrap/WebSocketSessions.h"
#include "app/bootstrap/SecurityWiring.h"
#include "app/bootstrap/SourceControlWiring.h"
#include "stores/UserPreferenceStore.h"
#include "api/workspaces/WorkspaceGate.h"
#include "settings/SecurityLiveState.h"
#include "settings/SecuritySettings.h"
#include "websocket/WebSocketServer.h"
#include "app/bootstrap/RetentionWorker.h"
#include "app/bootstrap/ScriptingWiring.h"
#include "app/bootstrap/StartupSupport.h"
#include "app/bootstrap/StatusSource.h"
#include "app/system/SystemTagPublisher.h"
#include "core/base/AtomicFile.h"
#include "core/base/Shutdown.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigService.h"
#include "ai/AiService.h"
#include "ai/agents/AgentService.h"
#include "ai/tools/AssistTools.h"
#include "ai/tools/ReadTools.h"
#include "ai/validation/Validator.h"
#include "ai/proposals/ProposalService.h"
#include "mcp/McpService.h"
#include "api/AiBackupHooks.h"
#include "mcp/UserToolsCheck.h"
#include "core/base/Version.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProjectConfig.h"
#include "core/config/SecretReference.h"
#include "core/config/SettingsCheck.h"
#include "core/groups/TagGroupManager.h"
#include "drivers/DeviceConnectionManager.h"
#include "drivers/fins/OmronDriver.h"
#include "drivers/logix/ABDriver.h"
#include "drivers/opcua/OpcUaConnections.h"
#include "drivers/opcua/StackClient.h"
#include "drivers/s7/S7Driver.h"
#include "drivers/bacnet/BacnetIpDriver.h"
#include "drivers/dnp3/Dnp3Driver.h"
#include "drivers/TagGroupManagerSource.h"
#include "expressions/ExpressionEngine.h"
#include "notifications/AlarmNotificationService.h"
#include "expressions/ExpressionCycles.h"
#include "expressions/ExpressionWiring.h"
#include "historian/Historian.h"
#include "historian/HistorianFactory.h"
#include "api/notifications/NotificationController.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "outbound/DeliveryDrivers.h"
#include "outbound/MailSender.h"
#include "outbound/OutboundHttp.h"
#include "outbound/SmsSender.h"
#include "outbound/VoiceSender.h"
#include "outbound/WebhookRunner.h"
#include "notifications/AlarmText.h"
#include "core/groups/TagPolicyApply.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/groups/UdtManager.h"
#include "core/project/StagingArea.h"
#include "app/bootstrap/TransformWiring.h"
#include "app/bootstrap/WebSocketTransforms.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "security/AuditLogger.h"
#include "scripting/ScriptEngine.h"
#include "security/SecretRedaction.h"
#include "security/SecretsManager.h"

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

// Whatever road a save of the project takes, the user tools it holds pass
// the same check; what the document already held passes as it was.
void KordoBootstrap::guardUserToolsOnSave() {
    if (!configStore_ || !configService_ || !aiService_) return;
    const auto id = configStore_->addSaveCheck(
        [config = configService_.get(), tools = &aiService_->tools()](
            const fs::path& path, const json& document) -> std::optional<std::string> {
            if (path != config->path()) return std::nullopt;
            std::shared_ptr<const json> before;
            try {
                before = config->document();
            } catch (const std::exception&) {
                // No readable document yet: every definition counts as new.
            }
            return mcp::checkUserToolsInDocument(before.get(), document, tools, mcp::UserToolEditScope::active());
        });
    steps_.push([this, id] {
        if (configStore_) configStore_->removeSaveCheck(id);
    });
}

// The read tools see the plant through the same services the REST doors use.
void KordoBootstrap::registerAiReadTools() {
    ai::tools::ReadToolServices tools;
    tools.tags = tagService_.get();
    tools.udts = runtime_ ? static_cast<core::UdtManager*>(runtime_->udtManager.get()) : nullptr;
    tools.historian = historian_.get();
    tools.alarms = alarmManager_.get();
    tools.devices = deviceConnectionManager_.get();
    tools.audit = auditLogger_.get();
    tools.config = configService_.get();
    tools.logFile = paths_.logPath.string();
    tools.version = core::kKordoVersion;
    tools.redactProject = [ai = aiService_.get()](std::string_view text) { return ai->redactKnownSecrets(text); };
    // The draft checker consults the same services; its probes plan drafted
    // SQL read-only, bounded to 2 s: on the historian's own file, and on the
    // history connections by name.
    ai::validation::Validator* validator = &aiService_->validator();
    ai::validation::Validator::Hooks hooks;
    hooks.tagManager = tagManager();
    hooks.expressionEngine = runtime_ ? expressions::asExpressionEngine(runtime_->expressionEngine.get()) : nullptr;
    hooks.udtManager = tools.udts;
    hooks.scriptEngine = runtime_ && runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr;
    hooks.explainProbe = ai::validation::makeHistoryExplainProbe(
        ai::validation::makeSqliteExplainProbe(paths_.historyDbPath.string(), 2000),
        ai::validation::makeConnectionExplainProbe(historian_ ? historian_->registry() : nullptr, 2000));
    hooks.schemaProbe = ai::validation::makeSqliteSchemaProbe(paths_.historyDbPath.string());
    validator->setHooks(std::move(hooks));
    ai::tools::AssistSources assist;
    assist.scriptApi = [validator] { return validator->scriptApi(); };
    assist.schemaProbe = [validator](const std::string& database) -> std::optional<json> {
        const auto snapshot = validator->snapshotHooks();
        return snapshot.schemaProbe ? snapshot.schemaProbe(database) : std::nullopt;
    };
    assist.componentCatalog = [validator] { return validator->componentCatalog(); };
    assist.validator = validator;
    assist.udts = tools.udts;
    ai::tools::registerAssistTools(aiService_->tools(), std::move(assist));
    ai::tools::registerReadTools(aiService_->tools(), tools);
    spdlog::info("[AiService] {} tool(s) registered.", aiService_->tools().list().size());
}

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
    monitor->setAlarms(alarmManager_.get());
    const auto monitorSubscription = tm->subscribeToAll([monitor](const core::TagChangeEvent& e) { monitor->onTagChange(e); });
    steps_.push([this, monitorSubscription] {
        if (core::TagManager* t = tagManager()) t->unsubscribe(monitorSubscription);
        if (tagQualityMonitor_) tagQualityMonitor_->stop();
    });
    if (projectConfig_->status() == core::ProjectConfigStatus::Loaded) {
        core::applyTagPolicies(projectConfig_->document(), *tm, nullptr, monitor);
    }

    downloadManager_ = std::make_unique<stores::DownloadManager>(paths_.downloadsDir);
    downloadManager_->warmHashesInBackground();
    // Opens or fails quietly: a store without its file answers empty.
    userPreferences_ = std::make_unique<stores::UserPreferenceStore>((paths_.dataDir / "arvane_user_prefs.db").string());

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
    webSocketServer_ = std::make_unique<websocket::WebSocketServer>(websocket::WebSocketServerServices{
        authManager_.get(), auditLogger_.get(), tagGroupManager_.get(), tagAccessPolicy_.get(), tagService_.get()});
    clientSessions_ = std::make_unique<WebSocketSessions>(*webSocketServer_);
    clientNotices_ = std::make_unique<WebSocketClientNotices>(*webSocketServer_);
    if (scripting::ScriptEngine* engine = runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr)
        transformScripts_ = makeTransformScriptRunner(*engine);
    webSocketServer_->setTransformEvaluator(std::make_shared<WebSocketTransformEvaluator>(transformScripts_.get()));
    statusSource_ = makeStatusSource(tm, deviceConnectionManager_.get(), historian_.get(),
                                     runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr);
    // The expression engine the tag and configuration routes check with.
    if (sourceControl_) sourceControl_->connect(webSocketServer_.get());
    expressions::ExpressionEngine* expressionEngine = expressions::asExpressionEngine(runtime_->expressionEngine.get());
    scripting::ScriptEngine* scriptEngine = runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr;
    {
        // Report runs and their documents; renders read the default history
        // file read-only and images from the project's assets folder.
        const json& document = documentOf(projectConfig_);
        reportRunStore_ = std::make_unique<reporting::ReportRunStore>(
            (paths_.dataDir / "arvane_report_runs.db").string(), (paths_.dataDir / "runs").string(),
            readReportRunRetention(document, paths_.projectPath));
        const auto historyFile =
            historian::resolveSqlitePath(api::RestServer::historianDbPathFromConfig(document), paths_.dataDir);
        reporting::ReportRunnerServices reportServices;
        reportServices.tagManager = tm;
        reportServices.historian = historian_.get();
        reportServices.historianDbPath = historyFile ? historyFile->string() : std::string();
        reportServices.runStore = reportRunStore_.get();
        reportServices.assetsRoot = paths_.assetsDir.string();
        if (scriptEngine != nullptr) {
            // A render's script runs as the user who asked for the render, so a
            // caller below Admin gets the sandbox; scheduled runs as the gateway.
            reportServices.scripts = [scriptEngine](const std::string& code, const std::string& parameters,
                                                    const std::string& user, const std::string& role,
                                                    reporting::ReportScriptAnswer answer) {
                security::auth::TokenClaims identity;
                identity.username = user;
                identity.role = role;
                const auto caller = user.empty()
                                        ? services::Caller::gatewayAs("script", "script", services::CallerSource::Script)
                                        : services::Caller::signedInAs(identity, services::CallerSource::Rest);
                scriptEngine->evaluateReportDataSource(code, parameters, caller,
                                                       [answer = std::move(answer)](std::string rows, bool ok,
                                                                                    std::string error) {
                                                           answer(std::move(rows), ok, std::move(error));
                                                       });
            };
        }
        reportRunner_ = std::make_unique<reporting::ReportRunner>(std::move(reportServices));
        // Renders in progress finish before the store goes: the server stops first.
        steps_.push([this] {
            stopServer();
            reportRunner_.reset();
            reportRunStore_.reset();
        });
        // Scheduled runs: files under report-output, mail through the gateway's
        // sender, uploads with credentials from the secret store.
        const json delivery = document.is_object() ? document.value("reportDelivery", json::object()) : json::object();
        reporting::SchedulerServices scheduled;
        // The limits are the security profile's own reading of the saved
        // section (the strict values when it is invalid), taken at every
        // delivery: a saved change applies to the next one.
        scheduled.delivery.limiter = std::make_shared<reporting::DeliveryLimiter>();
        scheduled.delivery.limiter->setSource([config = configService_.get()] {
            const auto document = config->document();
            const settings::ReportDeliveryLimits l = settings::reportDeliveryLimits(document ? *document : json::object());
            return reporting::ReportDeliveryLimits{l.maxRecipientsPerReport, l.maxDeliveriesPerHour};
        });
        scheduled.tags = services::reportTagReader(
            *tagService_, services::Caller::gatewayAs("scheduler", "System", services::CallerSource::Script));
        // Uploads go only where the gateway's own outbound calls may go.
        if (outbound::OutboundHttp* http = outboundHttp_.get())
            scheduled.delivery.connectionGuard = [http](const std::string& host,
                                                        const std::string& address) -> std::optional<std::string> {
                return api::reportUploadRefusal(http->currentPolicy(), host, address);
            };
        scheduled.document = [this] { return configService_->document(); };
        scheduled.runner = reportRunner_.get();
        scheduled.delivery.reportOutputDir = (paths_.dataDir / "report-output").string();
        scheduled.delivery.sftpKnownHostsFile = (paths_.dataDir / "report_known_hosts").string();
        scheduled.delivery.sftpPrivateKeyFile = (paths_.dataDir / "report_sftp_key").string();
        // Trust anchors of the FTPS servers reports go to, when the operator
        // placed some; otherwise the system's store.
        if (std::error_code ec; fs::is_regular_file(paths_.dataDir / "report_ftp_ca.pem", ec))
            scheduled.delivery.ftpCaFile = (paths_.dataDir / "report_ftp_ca.pem").string();
        scheduled.delivery.allowPlainFtp =
            delivery.is_object() && delivery.value("allowPlainFtp", json(false)).is_boolean() &&
            delivery.value("allowPlainFtp", false);
        if (secretStore_)
            scheduled.delivery.secretLookup = [resolve = secretStore_->resolver()](const std::string& name) {
                return resolve(name);
            };
        scheduled.delivery.sendMail = [this](const std::vector<std::string>& to, const std::string& name,
                                             const std::vector<std::uint8_t>& bytes, const std::string& file) {
            if (!mailSender_) throw std::runtime_error("no mail sender is configured");
            mailSender_->send(to, name, bytes, file);
        };
        scheduled.delivery.audit = [this](const std::string& action, const std::string& target,
                                          const std::string& result, const std::string& detail) {
            if (auditLogger_) auditLogger_->log("scheduler", "System", action, target, result, detail);
        };
        if (configService_) {
            reportScheduler_ = std::make_unique<reporting::SchedulerService>(std::move(scheduled));
            reportScheduler_->start();
            steps_.push([this] { reportScheduler_.reset(); });
        }
    }
    if (scriptEngine != nullptr) {
        scriptEngine->services().setAlarmManager(alarmManager_.get());
        steps_.push([scriptEngine] { scriptEngine->services().setAlarmManager(nullptr); });
    }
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
    if (expressions::ExpressionEngine* engine = expressionEngine)
    {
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
    {
        // The origin routes and the restore apply to the WebSocket server's policy.
        api::OriginHooks& origins = configLiveHooks_->origins;
        origins.parseOrigin = [](const std::string& entry) { return websocket::parseOrigin(entry); };
        origins.parseList = [](const nlohmann::json& value) {
            auto parsed = websocket::parseAllowedOrigins(value);
            return std::make_pair(std::move(parsed.origins), std::move(parsed.errors));
        };
        origins.parseMode = [](const nlohmann::json& value) -> std::optional<std::string> {
            const auto mode = websocket::parseOriginCheckMode(value);
            if (!mode) return std::nullopt;
            return std::string(websocket::originCheckModeName(*mode));
        };
        if (websocket::WebSocketServer* ws = webSocketServer_.get()) {
            origins.setAllowedOrigins = [ws](std::vector<std::string> list) { ws->setAllowedOrigins(std::move(list)); };
            origins.setMode = [ws](const std::string& mode) {
                if (const auto parsed = websocket::parseOriginCheckMode(nlohmann::json(mode)))
                    ws->setOriginCheckMode(*parsed);
            };
            origins.seenOrigins = [ws] {
                std::vector<api::SeenOriginRow> rows;
                for (const auto& seen : ws->seenOrigins())
                    rows.push_back({seen.origin, seen.count, seen.firstSeenMs, seen.lastSeenMs, seen.refused});
                return rows;
            };
        }
    }
    {
        ai::AiService::Options options;
        options.toolThreads = 2;
        options.toolQueue = 32;
        options.mcpKeysPath = std::filesystem::path(paths_.dataDir) / "arvane_mcp_keys.json";
        options.serverVersion = core::kKordoVersion;
        options.modelThreads = 4;
        options.modelQueue = 16;
        mcpService_.reset();
        aiService_.reset();
        aiService_ = std::make_unique<ai::AiService>(
            authManager_.get(), auditLogger_.get(),
            [policy = tagAccessPolicy_.get()] { return policy != nullptr && !policy->defaultTagAccessOpen(); },
            std::move(options));
        registerAiReadTools();
        if (websocket::WebSocketServer* ws = webSocketServer_.get()) {
            aiService_->proposals().setChangeNotifier(
                [ws](std::int64_t id, const std::string& state) { ws->broadcastAiProposalChanged(id, state); });
        }
        mcpService_ = std::make_unique<mcp::McpService>(
            *aiService_, std::filesystem::path(paths_.dataDir) / "arvane_mcp_keys.json", core::kKordoVersion);
        if (!aiBackupHooks_) aiBackupHooks_ = std::make_unique<api::AiBackupHooks>();
        steps_.push([this] {
            if (aiBackupHooks_) {
                const std::lock_guard lock(aiBackupHooks_->aiBackupHookMutex);
                aiBackupHooks_->aiBackupExportHook = nullptr;
                aiBackupHooks_->aiBackupImportHook = nullptr;
            }
            if (!aiService_) return;
            aiService_->proposals().setChangeNotifier({});
            aiService_->stop();
            // The services the checker points at are torn down after this.
            aiService_->validator().setHooks({});
        });
        guardUserToolsOnSave();
        // Before the AI service stops: a reload of the user tools calls into its registry.
        steps_.push([this] {
            if (mcpService_) mcpService_->userTools().stop();
        });
    }
    // The notification service starts later; saves reach it once it is in.
    liveNotifications_ = std::make_unique<api::LiveNotifications>();
    // Every controller is made by whoever owns its objects: the features
    // add theirs once started, the core the rest.
    api::ControllerProviders providers;
    if (auto failed = startFeatures(FeaturePhase::WithApi, &providers)) return failed;
    // Whatever fails from here on, the web server stops before the features
    // release what its handlers use.
    steps_.push([this] { stopServer(); });
    addCoreControllers(providers);
    api::RestServerHooks hooks;
    if (auto* h = historian_.get())
        hooks.setHistorianFlushInterval = [h](std::int64_t ms) {
            h->setFlushInterval(ms);
            return h->flushInterval();
        };
    // Tag edits made through the API take effect without a restart.
    hooks.reloadTagConfig = [tm, groups = tagGroupManager_.get(), monitor, alarms = alarmManager_.get(),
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
        *configService_, {deviceConnectionManager_.get(), runtime_.get(), tagAccessPolicy_.get(), hooks.reloadTagConfig});
    steps_.push([outsideEdits] { outsideEdits->stop(); });
    restServer_->setHooks(std::move(hooks));
    // The gate holds the workspace selection before any gated route is wired.
    workspaceGate_ = std::make_unique<api::WorkspaceGate>();
    api::publishStartupWorkspaces(*workspaceGate_, paths_.projectPath.string());
    restServer_->activate(std::move(providers), api::RestServerServices{authManager_.get(), statusSource_.get(),
                                                                        workspaceGate_.get(), configLiveHooks_.get()});
    installSecurityLiveHooks(*securityLive_, webSocketServer_.get(),
                             historianControllerDeps(restServer_->controllerConfig()), featureExports_.opcUaServer);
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
    return wireWebSocketServer();
}

StepResult KordoBootstrap::wireWebSocketServer() {
    core::TagManager* tm = tagManager();
    websocket::WebSocketServer* ws = webSocketServer_.get();
    const json& document = documentOf(projectConfig_);
    // A malformed screen costs its bindings their saved chains, not the
    // gateway; an unreadable access policy stops the start (fail closed).
    try {
        ws->rebuildBindingRegistry(document);
    } catch (const std::exception& e) {
        spdlog::error("[WebSocketServer] The project's screen bindings could not be read; none are registered: {}",
                      e.what());
    }
    try {
        ws->applySubscriptionPolicy(document);
    } catch (const std::exception& e) {
        return std::string("the WebSocket server could not read the project's access policy: ") + e.what();
    }
    const auto tagSubscription = tm->subscribeToAll([ws](const core::TagChangeEvent& e) { ws->onTagChange(e); });
    if (api::TagController* tags = restServer_->tagController())
        tags->setOnMemberWritten(
            [ws](const std::string& path, const std::string& member) { ws->onTagDefinitionChanged(path, member); });
    // Saved projects and access settings reach open connections without a restart.
    const auto configSubscription = configService_->subscribe([ws](const core::ConfigChange& change) {
        try {
            if (change.touches("projects") || change.touches("screens")) ws->rebuildBindingRegistry(*change.document);
            if (change.touches("projects") || change.touches("providers") || change.touches("defaultTagAccess") ||
                change.touches("kordo") || change.touches("gateway"))
                ws->applySubscriptionPolicy(*change.document);
        } catch (const std::exception& e) {
            spdlog::error("[WebSocketServer] The saved project could not be applied to live connections: {}", e.what());
        }
    });
    if (alarmManager_) {
        ws->setAlarmManager(*alarmManager_);
        alarmManager_->setEventCallback([ws](const alarms::AlarmRecord& alarm) { ws->broadcastAlarmEvent(alarm); });
    }
    restServer_->setWebSocketHandlers(ws->handlers());
    scripting::ScriptEngine* engine = runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr;
    if (engine) {
        scriptRunner_ = makeScriptRunner(*engine);
        ws->setScriptRunner(scriptRunner_.get());
        // Designers hear about every script that fails.
        engine->setHostCallback(
            [ws](const std::string& script, const std::string& message) { ws->broadcastScriptError(script, message); });
    }
    steps_.push([this, tagSubscription, configSubscription, engine] {
        if (engine) engine->setHostCallback({});
        if (alarmManager_) alarmManager_->setEventCallback({});
        if (webSocketServer_) webSocketServer_->setScriptRunner(nullptr);
        if (restServer_) restServer_->setWebSocketHandlers({});
        if (api::TagController* tags = restServer_ ? restServer_->tagController() : nullptr)
            tags->setOnMemberWritten({});
        if (configService_) configService_->unsubscribe(configSubscription);
        if (core::TagManager* t = tagManager()) t->unsubscribe(tagSubscription);
        if (webSocketServer_) webSocketServer_->shutdown();
    });
    return std::nullopt;
}

// ---- steps 12 and 13 ----------------------------------------------------

StepResult KordoBootstrap::startSchedulerAndMail() {
    startupGate_->setPhase("Starting report scheduler");
    emailDriver_ = std::make_unique<outbound::EmailDeliveryDriver>(mailSender_.get());
    smsDriver_ = std::make_unique<outbound::SmsDeliveryDriver>(smsSender_.get());
    voiceDriver_ = std::make_unique<outbound::VoiceDeliveryDriver>(voiceSender_.get());
    spdlog::info(smsSender_->isConfigured()
                     ? "[AlarmNotification] SMS config loaded — SMS and voice channels enabled."
                     : "[AlarmNotification] No SMS config — SMS and voice channels registered but not configured. "
                       "Configure Twilio in Wendloria; no restart needed.");
    webhookRunner_ = std::make_unique<outbound::WebhookRunner>(*outboundHttp_, 2, 256);
    startNotificationService();
    // Stops before the notification service: webhooks still queued are dropped
    // with a warning instead of holding up the shutdown.
    steps_.push([this] { webhookRunner_->stop(); });
    // Shutdown scripts run first at teardown, while every service is still up.
    if (scripting::ScriptEngine* engine = runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr) {
        steps_.push([engine] { engine->runShutdownScripts(); });
    }
    return std::nullopt;
}

void KordoBootstrap::startNotificationService() {
    AlarmNotificationWiring wiring;
    wiring.tagService = tagService_.get();
    wiring.expressions = runtime_ ? expressions::asExpressionEngine(runtime_->expressionEngine.get()) : nullptr;
    wiring.alarms = alarmManager_.get();
    wiring.config = configService_.get();
    wiring.dataDir = paths_.dataDir;
    for (core::notify::IDeliveryDriver* driver : std::initializer_list<core::notify::IDeliveryDriver*>{
             emailDriver_.get(), smsDriver_.get(), voiceDriver_.get()})
        if (driver != nullptr) wiring.drivers.push_back(driver);
    if (scripting::ScriptEngine* engine = runtime_ && runtime_->scriptEngine ? scriptEngineOf(*runtime_) : nullptr)
        wiring.scriptNodes = [engine](const json& props, const notifications::AlarmContext& alarm) {
            auto request = notifications::makeScriptNodeRequest(props, alarm);
            if (!request) return;
            engine->evaluateEventScript(std::move(request->scriptText), "{}", std::move(request->eventJson),
                                        scripting::gatewayScriptCaller(), true,
                                        [alarmId = alarm.alarmId](bool ok, const std::string& error) {
                                            if (!ok)
                                                spdlog::error("[AlarmNotification] Alarm '{}' script node failed: {}",
                                                              alarmId, security::redactSecrets(error));
                                        });
        };
    wiring.webhookNodes = [runner = webhookRunner_.get()](const json& props, const notifications::AlarmContext& alarm) {
        if (runner != nullptr) runner->enqueue(props, alarm, outbound::WebhookRunner::originOf(props));
    };
    const json& document = documentOf(projectConfig_);
    std::uint64_t subscription = 0;
    notificationService_ = startAlarmNotifications(wiring, document, subscription);
    // Alarm triggers, root-cause notes and roster mail of the AI agents.
    if (aiService_ && notificationService_) aiService_->agents().attach(*notificationService_);
    liveNotifications_->set(notificationService_.get());
    steps_.push([this, subscription] {
        liveNotifications_->set(nullptr);
        if (configService_ && subscription != 0) configService_->unsubscribe(subscription);
        if (notificationService_) notificationService_->stop();
    });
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
                spdlog::warn("[Kordo] Web-asset warmup stopped at {} MB — is --web-dist pointing at the right directory?",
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
            return deviceConnectionManager_ ? deviceConnectionManager_->unsettledDeviceNames()
                                            : std::vector<std::string>();
        },
        kFirstScanTimeoutMs);
    // Runs before the listeners stop, so clients hear "going away" first.
    steps_.push([this] {
        if (webSocketServer_) webSocketServer_->shutdown();
    });
    startupGate_->setPhase("Ready");
    startupGate_->open();
    if (webSocketServer_) webSocketServer_->startTokenExpiryWatchdog();
    notifyServiceManagerReady();
    spdlog::info("[Kordo] Startup complete in {}s — gate OPEN, kordo is serving.", startupGate_->elapsed());
    return std::nullopt;
}

}  // namespace arvane::app
