/*
 * Brings the gateway up in a fixed list of steps and takes it down again. run() hands the steps to
 * steps_, and a step returns nothing on success or the error text that refuses the start. The
 * steps fill this object's members in turn, so a later step relies on what an earlier one made,
 * while undo actions are pushed on steps_ for shutdown(). The web server starts second, behind a
 * closed startup gate, and the remaining steps run while it already listens. Features join by
 * phase through startFeatures(), seeing the core through the view featureCore() builds.
 */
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

#include "api/ControllerProviders.h"
#include "api/config/ConfigController.h"
#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "api/workspaces/WorkspaceGate.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "app/bootstrap/SecurityWiring.h"
#include "app/bootstrap/StartupSupport.h"
#include "app/bootstrap/StatusSource.h"
#include "app/features/Features.h"
#include "app/features/alarms/AlarmsFeature.h"
#include "app/features/devices/DevicesFeature.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/scripting/TransformWiring.h"
#include "app/features/source_control/SourceControlFeature.h"
#include "app/features/websocket/WebSocketFeature.h"
#include "app/lifecycle/RetentionWorker.h"
#include "app/system/SystemTagPublisher.h"
#include "core/base/AtomicFile.h"
#include "core/base/Shutdown.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProjectConfig.h"
#include "core/config/SecretReference.h"
#include "core/config/SettingsCheck.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/groups/UdtManager.h"
#include "core/project/StagingArea.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "drivers/DeviceConnectionManager.h"
#include "expressions/ExpressionCycles.h"
#include "expressions/ExpressionWiring.h"
#include "outbound/OutboundHttp.h"
#include "scripting/ScriptEngine.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"
#include "security/auth/Commissioning.h"
#include "security/auth/FirstBoot.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "settings/SecurityLiveState.h"
#include "stores/DownloadManager.h"
#include "stores/UserPreferenceStore.h"

namespace arvane::app {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// In milliseconds: ten minutes, one second and one minute. buildAuthAndAudit() passes them in this
// order to the worker that calls auditRetentionStep().
constexpr std::int64_t kAuditRetentionIntervalMs = 600000;
constexpr std::int64_t kAuditRetentionBusyMs = 1000;
constexpr std::int64_t kAuditRetentionDelayMs = 60000;

// A bare file name has an empty parent path, which is no usable folder for the recovery, the
// sweeps or fs::equivalent(). So "conf/project.json" gives "conf", and "project.json" gives ".".
fs::path gatewayFolder(const fs::path& projectPath) {
    const fs::path parent = projectPath.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The typed view of the service's document, with the status a direct load of
// the file would have had.
core::ProjectConfig projectConfigFrom(const core::ConfigService& config) {
    // A file that is missing, or whose existence cannot be checked, goes straight to the store's
    // own load, so the caller gets a status to switch on instead of an exception.
    std::error_code ec;
    if (!fs::exists(config.path(), ec) || ec) return core::loadProjectConfig(config.store(), config.path());
    try {
        return config.view();
    } catch (const std::exception&) {
        // The same read again, so the status and text are the store's own.
        return core::loadProjectConfig(config.store(), config.path());
    }
}

// Returned by buildTagGroupManager() as its refusal. It points back to an error line, so a refused
// set has to be logged before this text is returned.
constexpr const char* kInvalidTagGroups =
    "Tag group configuration is invalid — refusing to start. See the preceding [ConfigLoader] error for the specific "
    "group/reason.";

// The tag groups of the document, or nothing (after an error line) when the
// set is refused.
std::optional<std::map<std::string, core::TagGroup>> tagGroupsOf(const json& doc) {
    // Only JSON exceptions become a refusal here; another kind of exception passes on to the
    // caller.
    try {
        return core::ConfigLoader::loadTagGroups(doc);
    } catch (const json::exception& e) {
        // A member of the wrong JSON type is as invalid as a wrong value.
        spdlog::error("[ConfigLoader] Invalid tag group — {}", e.what());
        return std::nullopt;
    }
}

// Puts ", " between items: {"a", "b"} gives "a, b", and an empty list gives an empty string. The
// separator depends on whether the output is still empty, not on the item's position.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

// TagService is built from references to the access policy and the idempotency store, so both
// members must be initialised before it and must outlive it. C++ follows the order of declaration
// in the class, not the order of this list, so moving those members in the header matters.
KordoBootstrap::KordoBootstrap(CommandLineOptions options, RuntimePaths paths)
    : options_(std::move(options)),
      paths_(std::move(paths)),
      environmentSecrets_(core::EnvironmentSecrets::takeFromEnvironment()),
      startupGate_(std::make_unique<api::StartupGate>()),
      tagAccessPolicy_(std::make_unique<services::TagAccessPolicy>()),
      idempotency_(std::make_unique<services::IdempotencyStore>()),
      tagService_(std::make_unique<services::TagService>(*tagAccessPolicy_, *idempotency_)),
      features_(gatewayFeatures()) {}

// Makes just enough for addControllers() to be called. Options, paths and environment secrets keep
// their default state, so nothing is taken from the environment, and featureCore() hands out null
// for the parts that are made by the startup steps.
KordoBootstrap::KordoBootstrap(TableOnly)
    : startupGate_(std::make_unique<api::StartupGate>()),
      configStore_(std::make_shared<core::ConfigStore>()),
      tagAccessPolicy_(std::make_unique<services::TagAccessPolicy>()),
      idempotency_(std::make_unique<services::IdempotencyStore>()),
      tagService_(std::make_unique<services::TagService>(*tagAccessPolicy_, *idempotency_)),
      // The features' view of the core holds a configuration service; this
      // one has no file and is never read.
      configService_(std::make_unique<core::ConfigService>(*configStore_, std::filesystem::path())),
      features_(gatewayFeatures()) {}

// The temporary object lives until the end of this statement, long enough for its rows to be
// gathered. run() is not called on it, so no server thread exists when its destructor runs.
api::RouteTable gatewayRouteTable() { return KordoBootstrap(KordoBootstrap::TableOnly{}).declaredRoutes(); }

KordoBootstrap::~KordoBootstrap() {
    shutdown();
    // stopServer() has normally joined the thread by now. This covers a thread that was started
    // before its stop step was pushed, as when waitUntilListening() throws in launchServer(). The
    // stop must come before the join, which would otherwise wait for a server that nobody told to
    // end.
    if (serverThread_.joinable()) {
        if (restServer_) restServer_->stop();
        serverThread_.join();
    }
    // The controllers go first: some let go of the services they were wired
    // to as they end, and several of those services are declared (and so
    // destroyed) after the server.
    restServer_.reset();
    // Newest first: a feature may hold another it was given.
    while (!features_.empty()) features_.pop_back();
}

// Null until loadConfiguration() has made the runtime bundle, so callers that can run earlier have
// to check.
core::TagManager* KordoBootstrap::tagManager() const { return runtime_ ? runtime_->tagManager.get() : nullptr; }

// This and the getters below ask the feature list at the time of the call instead of keeping a
// pointer, so the answer follows what the feature holds at that moment. Callers must allow for
// null, as the status source in loadDevices() does.
historian::Historian* KordoBootstrap::historian() const { return featureObject(features_, &HistoryFeature::historian); }
scripting::ScriptEngine* KordoBootstrap::scriptEngine() const {
    return featureObject(features_, &ScriptingFeature::engine);
}
drivers::DeviceConnectionManager* KordoBootstrap::deviceConnections() const {
    return featureObject(features_, &DevicesFeature::connections);
}
alarms::AlarmManager* KordoBootstrap::alarmManager() const { return featureObject(features_, &AlarmsFeature::manager); }
websocket::WebSocketServer* KordoBootstrap::webSocketServer() const {
    return featureObject(features_, &WebSocketFeature::server);
}

// Zero means either that there is no server yet or that this listener is not open; launchServer()
// refuses the start when both ports are zero.
std::uint16_t KordoBootstrap::boundPlainPort() const { return restServer_ ? restServer_->boundPlainPort() : 0; }
std::uint16_t KordoBootstrap::boundTlsPort() const { return restServer_ ? restServer_->boundTlsPort() : 0; }

StepResult KordoBootstrap::run() {
    // The order carries the dependencies. loadConfiguration() makes the configuration service,
    // typed config and runtime that later steps use without a check. startScriptEngine() makes the
    // audit logger the outbound client needs, before buildAuthAndAudit() would. The system tag
    // publisher has to exist before loadDevices() gives it a device status source, and the tag
    // group manager is in place before the device features start.
    const std::vector<StartupStep> steps = {
        {"loadConfiguration", [this] { return loadConfiguration(); }},
        {"launchServer", [this] { return launchServer(); }},
        {"buildHistorian",
         [this] {
             startupGate_->setPhase("Starting historian");
             return startFeatures(FeaturePhase::AfterServer);
         }},
        {"startScriptEngine", [this] { return startScriptEngine(); }},
        {"buildAuthAndAudit", [this] { return buildAuthAndAudit(); }},
        {"startSystemTagPublisher", [this] { return startSystemTagPublisher(); }},
        {"buildTagGroupManager", [this] { return buildTagGroupManager(); }},
        {"loadDevices", [this] { return loadDevices(); }},
        {"buildAlarmManager",
         [this] {
             startupGate_->setPhase("Loading alarms");
             return startFeatures(FeaturePhase::AfterDevices);
         }},
        {"buildApiLayer", [this] { return buildApiLayer(); }},
        {"startSchedulerAndMail", [this] { return startSchedulerAndMail(); }},
        {"openStartupGate", [this] { return openStartupGate(); }},
    };
    StepResult result = steps_.run(steps);
    // An empty result means that the start succeeded. The flag decides whether shutdown() logs its
    // line, so tearing down a failed start does not read as a requested shutdown.
    running_ = !result;
    return result;
}

void KordoBootstrap::shutdown() {
    // The destructor calls shutdown() too, so an owner that has already shut down explicitly
    // reaches this a second time. The flag keeps the teardown from running twice.
    if (tornDown_) return;
    if (running_) spdlog::info("[Kordo] Shutdown requested.");
    steps_.runTeardown();
    tornDown_ = true;
}

// Builds a snapshot: the pointers are those held at the time of the call, and parts not yet made
// are null. During the WithProject phase, for example, the runtime and typed config are still null
// and the startup document is the empty object. That is why startFeatures() asks for a new one per
// phase instead of keeping one for the whole start.
FeatureCore KordoBootstrap::featureCore() {
    static const json empty = json::object();
    return FeatureCore{
        .config = *configService_,
        .startupDocument = projectConfig_ ? projectConfig_->document() : empty,
        .project = projectConfig_.get(),
        .liveHooks = configLiveHooks_.get(),
        .secrets = secretStore_.get(),
        .auth = authManager_.get(),
        .audit = auditLogger_.get(),
        .tags = tagService_.get(),
        .tagAccess = tagAccessPolicy_.get(),
        .idempotency = idempotency_.get(),
        .devices = deviceConnections(),
        .securityLive = securityLive_.get(),
        .environment = &environmentSecrets_,
        .runtime = runtime_.get(),
        .tagManager = tagManager(),
        .tagGroups = tagGroupManager_.get(),
        .outbound = outboundHttp_.get(),
        .workspaceGate = workspaceGate_.get(),
        .projectMigrated = projectMigrated_,
        .paths = paths_,
        .outboundPolicy = [this]() -> std::shared_ptr<const outbound::OutboundPolicy> {
            // Looked up when called, unlike the plain pointers above. A feature started before
            // startScriptEngine() gets null until the outbound client exists, and the client's
            // current policy from then on.
            return outboundHttp_ ? outboundHttp_->policySnapshot() : nullptr;
        },
        .steps = steps_,
        .stopServer = [this] { stopServer(); },
        .exports = &featureExports_,
    };
}

// Starts the features of one phase in list order and stops at the first refusal, leaving the later
// ones unstarted. They share one snapshot, so an object that one feature makes, such as the device
// connections, does not show up in the snapshot's pointers for the next feature of the same phase.
StepResult KordoBootstrap::startFeatures(FeaturePhase phase) {
    const FeatureCore core = featureCore();
    for (const auto& feature : features_) {
        if (feature->phase() != phase) continue;
        // A feature's refusal is the start's error text as it stands.
        if (auto failed = feature->start(core)) return failed;
    }
    return std::nullopt;
}

// Must work while much of the core is still null: launchServer() comes through here before the API
// layer is built, and the table-only object has no services from the startup steps at all. Adding
// a row may therefore not depend on such a service being there.
void KordoBootstrap::addControllers(api::ControllerProviders& providers) {
    addCoreControllers(providers);
    const FeatureCore core = featureCore();
    for (const auto& feature : features_) feature->addControllers(providers, core);
}

// Gathers the rows into a throwaway set of providers and keeps nothing but the rows. Nothing is
// served by this call.
std::vector<api::ControllerRow> KordoBootstrap::declaredRoutes() {
    api::ControllerProviders declared;
    addControllers(declared);
    return declared.rows();
}

// Goes through the list backwards, as the destructor does, so a feature falls quiet before the
// earlier ones it may have been given.
void KordoBootstrap::quiesceFeatures() {
    for (auto it = features_.rbegin(); it != features_.rend(); ++it) (*it)->quiesce();
}

// ---- step 1 -------------------------------------------------------------

StepResult KordoBootstrap::loadConfiguration() {
    std::error_code ec;
    fs::create_directories(paths_.dataDir, ec);
    try {
        // The secrets store comes first because the config store is given it just below, before
        // the project is read, and the migration takes it as well. Without a store the start is
        // refused.
        secretStore_ = std::make_unique<security::SecretsManager>(paths_.secretsPath.string());
    } catch (const std::exception& e) {
        return fmt::format("secrets store unavailable: {}", e.what());
    }
    // Empty after the normal constructor; a store that is already set is kept.
    if (!configStore_) configStore_ = std::make_shared<core::ConfigStore>();
    configStore_->setSecretStore(secretStore_.get());
    // The config store is shared and could outlive this object, while it holds the secret store by
    // plain pointer. Teardown clears that pointer so that it cannot dangle.
    steps_.push([this] { configStore_->setSecretStore(nullptr); });

    const fs::path& projectPath = paths_.projectPath;
    spdlog::debug("[Kordo] Loading project configuration from {}", projectPath.string());

    const fs::path folder = gatewayFolder(projectPath);
    // Has to come before the configuration service reads the project. An interrupted save is
    // either completed or dropped here, so that the steps below do not start from a half-written
    // set of files.
    const core::StagingRecoveryReport recovery = core::StagingArea::recover(folder);
    for (const auto& name : recovery.finished)
        spdlog::warn("[Kordo] Finished an interrupted project save of '{}'.", name);
    for (const auto& name : recovery.discarded) {
        spdlog::warn("[Kordo] Discarded an unfinished project save (journal '{}'); the previous projects are intact.",
                     name);
    }
    // Refuses the start when recovery could not settle the files. With errors "a" and "b" the text
    // ends "could not be recovered: a; b; the journal is under '...'."
    if (!recovery.errors.empty()) {
        std::string text = "an interrupted project save could not be recovered:";
        for (const auto& error : recovery.errors) text += " " + error + ";";
        return text + fmt::format(" the journal is under '{}'.", (folder / ".arvane-staging").string());
    }

    std::vector<fs::path> stateFolders{folder};
    // Compares the real directories, not their spelling, so a data directory that is also the
    // project folder is swept once even when it is written differently. When the comparison fails
    // it yields false and the data directory is added.
    if (!fs::equivalent(folder, paths_.dataDir, ec)) stateFolders.push_back(paths_.dataDir);
    std::size_t restricted = 0;
    for (const auto& stateFolder : stateFolders) {
        for (const auto& removed : removeAbandonedTempFiles(stateFolder, projectPath.filename().string())) {
            spdlog::warn("[Kordo] Removed '{}', left behind by an interrupted write.", removed.string());
        }
        // The log folder is passed along with the project folder alone; the pass over a separate
        // data directory gets an empty path instead.
        restricted +=
            restrictStateFiles(stateFolder, stateFolder == folder ? paths_.logPath.parent_path() : fs::path());
    }
    if (restricted > 0) {
        spdlog::info("[Kordo] Restricted {} state file(s) that others could read to their owner.", restricted);
    }
    // The data directory is the gateway's own: every folder it writes is in it.
    std::vector<fs::path> leftovers = removeLeftoversOfKilledWork(paths_.dataDir, folder / "maps");
    // The map packs live beside the project file, which may be elsewhere.
    if (!fs::equivalent(folder, paths_.dataDir, ec)) {
        for (auto& path : removeLeftoversOfKilledWork(folder / "maps", folder / "maps")) leftovers.push_back(path);
    }
    for (const auto& removed : leftovers) {
        spdlog::warn("[Kordo] Removed '{}', left behind by an interrupted write.", removed.string());
    }
    // Made after the recovery and the sweeps, so its first read sees the settled file. The
    // credentials and the settings check below both read through it.
    configService_ = std::make_unique<core::ConfigService>(*configStore_, projectPath);
    takeConfiguredCredentials();
    if (auto refusal = checkProjectBeforeWriting(projectPath)) return refusal;

    // The document the service has read already tells whether it needs migrating.
    std::shared_ptr<const json> read;
    try {
        read = configService_->document();
    } catch (const std::exception&) {
        // The migration reads the file itself and reports what is wrong.
    }
    // Hands over the document already read to spare a second parse; the pointer is null when that
    // read threw. The result holds either an error text, which stops the start, or the outcome
    // with its notes and whether the file changed.
    const core::MigrationResult migration =
        core::migrateConfigFile(projectPath, secretStore_.get(), *configStore_, read.get());
    if (const auto* error = std::get_if<std::string>(&migration)) {
        return fmt::format("project config migration failed: {}", *error);
    }
    const auto& outcome = std::get<core::MigrationOutcome>(migration);
    for (const auto& note : outcome.notes) {
        // A prefix test: rfind() with position 0 can match only at the start. "WARNING" has seven
        // characters, so a size above six is the shortest that can match. "WARNING: x" is logged
        // as a warning, "see WARNING" as information.
        if (note.size() > 6 && note.rfind("WARNING", 0) == 0) {
            spdlog::warn("[Kordo] {}", note);
        } else {
            spdlog::info("[Kordo] {}", note);
        }
    }
    // Starts the WithProject features after the migration and before the loader, so they know
    // whether the file was migrated but find no runtime and no typed config yet.
    if (auto failed = openProjectRepository(outcome.changed)) return failed;

    // Taken before the load, because the load may write a default project. Afterwards, "did not
    // exist then, exists now" is how a project created by this very start is recognised.
    const bool existed = fs::exists(fs::status(projectPath, ec));
    try {
        core::RuntimeFactories factories;
        factories.makeUdtManager = core::makeUdtManagerFactory();
        factories.compileNodeGraph = nodeGraphCompiler();
        // The script engine is the scripting feature's: it takes the scripts
        // read here when it starts.
        core::ConfigLoader loader(projectPath.string(), expressions::withExpressionEngine(std::move(factories)));
        // A project found on disk gets its name in the load's one save. The
        // default project is named by the server after its first commit,
        // which holds it as written.
        if (existed) loader.withStartChange(gatewayNameStartChange());
        runtime_ = std::make_unique<core::RuntimeBundle>(loader.load(*configService_));
    } catch (const std::exception& e) {
        return fmt::format("ConfigLoader failed for '{}': {}", projectPath.string(), e.what());
    }
    spdlog::info("[Kordo] Configuration loaded successfully.");
    // The first commit holds the default project as written, marks included.
    if (!existed && fs::exists(projectPath, ec)) findFeature<SourceControlFeature>(features_)->recordDefaultConfig();

    // Built after the load, so the typed view includes what the load saved. Its document is what
    // later steps read as the startup configuration, and later saves are followed through
    // configService_ instead.
    projectConfig_ = std::make_unique<core::ProjectConfig>(projectConfigFrom(*configService_));
    projectConfig_->setSecretResolver(secretStore_->resolver());
    // A missing file passes only with --allow-missing-config, and an unparseable one refuses the
    // start even with it, so a damaged project is not silently replaced by defaults.
    switch (projectConfig_->status()) {
        case core::ProjectConfigStatus::Missing:
            if (!options_.allowMissingConfig) {
                return fmt::format(
                    "Project config file '{}' not found and auto-create failed. Re-run with --allow-missing-config "
                    "to start without one.",
                    projectPath.string());
            }
            spdlog::warn(
                "[Kordo] Project config file '{}' not found — continuing with defaults (--allow-missing-config).",
                projectPath.string());
            break;
        case core::ProjectConfigStatus::Unparseable:
            return fmt::format("Project config file '{}' is unparseable: {}", projectPath.string(),
                               projectConfig_->errorText());
        case core::ProjectConfigStatus::Loaded: spdlog::debug("[Kordo] Project config sections parsed."); break;
    }

    // References to secrets that are not held do not stop the start. They are counted and listed
    // in one warning so that an operator can enter them again.
    const auto warnings = projectConfig_->secretWarnings();
    if (!warnings.empty()) {
        spdlog::warn(
            "[Kordo] {} credential(s) reference secrets this gateway does not hold — those features are "
            "UNCONFIGURED, not broken: {}. This is what a config restored or cloned without its arvane_secrets.json "
            "looks like. Re-enter them in Wendloria to store them here.",
            warnings.size(), joined(warnings));
    }
    return std::nullopt;
}

// The project names the environment variables that hold these credentials, so they cannot be taken
// in the constructor with the rest and have to wait for configService_. With "authUsernameEnvVar":
// "PLANT_USER", the variable PLANT_USER is taken. This runs before the settings check, so the
// section can still be of the wrong type: anything but an object, and names that are not strings,
// are passed over.
void KordoBootstrap::takeConfiguredCredentials() {
    const json section = configService_->section("opcuaServer");
    if (!section.is_object()) return;
    std::vector<std::string> names;
    for (const char* key : {"authUsernameEnvVar", "authPasswordEnvVar"}) {
        if (const auto it = section.find(key); it != section.end() && it->is_string())
            names.push_back(it->get<std::string>());
    }
    environmentSecrets_.take(names);
}

// Settings of the wrong type or range stop the start before the migration or
// the loader writes anything to the project. (A project with tag groups gets
// no starter groups, so refused groups stop the start in their own step.)
StepResult KordoBootstrap::checkProjectBeforeWriting(const fs::path& projectPath) {
    std::error_code ec;
    // A missing file is no error at this point: the loader may create the default project, and
    // loadConfiguration() decides later whether to go on without one.
    if (!fs::exists(projectPath, ec) || ec) return std::nullopt;
    std::shared_ptr<const json> doc;
    try {
        doc = configService_->document();
    } catch (const std::exception&) {
        return std::nullopt;  // the migration and the loader report it in their own words
    }
    const auto errors = core::settingErrors(*doc);
    if (!errors.empty()) {
        return fmt::format(
            "Project config file '{}' has {} invalid setting(s): {}. Nothing was started and the file was left as it "
            "is; correct the setting(s) and start again.",
            projectPath.string(), errors.size(), core::joinSettingErrors(errors));
    }
    return std::nullopt;
}

StepResult KordoBootstrap::openProjectRepository(bool migrated) {
    // Set before the features start, because featureCore() copies the value into the snapshot they
    // are given.
    projectMigrated_ = migrated;
    return startFeatures(FeaturePhase::WithProject);
}

// ---- step 2 -------------------------------------------------------------

StepResult KordoBootstrap::launchServer() {
    spdlog::info("[Kordo] Kordo starting API server (startup gate closed). Send SIGINT/SIGTERM (or Ctrl+C) to stop.");
    const core::ServerSettings settings = projectConfig_->serverSettings();

    // Gives the resolver the command line, environment and project settings together with the
    // executable's folder. The result carries the line to log as well as the path.
    const WebRootChoice root =
        resolveWebRoot(options_.webDist, std::getenv("ARVANE_WEB_DIST"), settings.webDistPath, executableDirectory());
    spdlog::info("{}", root.logLine);
    webRoot_ = root.path;

    if (settings.tlsDisable && settings.httpDisable) {
        return "kordo.tlsDisable and kordo.httpDisable are both set, which leaves no listener to open. Clear "
               "kordo.httpDisable to serve plain HTTP behind a TLS-terminating proxy, or clear kordo.tlsDisable to "
               "serve HTTPS.";
    }

    api::RestServerOptions o;
    o.webRoot = webRoot_;
    o.port = settings.port;
    o.bindAddress = settings.bindAddress;
    o.configPath = paths_.projectPath.string();
    o.logPath = paths_.logPath.string();
    o.uploadDir = paths_.uploadsDir.string();
    o.httpsPort = settings.httpsPort;
    // Certificate and key fall back separately, but one configured path is enough to mark the pair
    // as configured. With just tlsCertPath set, the key path is still certs/kordo.key, and the
    // pair is then checked further down instead of being generated.
    o.tlsCertPath = settings.tlsCertPath.empty() ? (paths_.certsDir / "kordo.crt").string() : settings.tlsCertPath;
    o.tlsKeyPath = settings.tlsKeyPath.empty() ? (paths_.certsDir / "kordo.key").string() : settings.tlsKeyPath;
    o.tlsPathsConfigured = !settings.tlsCertPath.empty() || !settings.tlsKeyPath.empty();
    o.tlsDisable = settings.tlsDisable;
    o.httpDisable = settings.httpDisable;
    o.devMode = settings.devMode;
    o.devOrigin = settings.devOrigin;

    // These features must be running before configureServer() lets them change the options, and
    // both must be done before the server is built from those options.
    if (auto failed = startFeatures(FeaturePhase::BeforeServer)) return failed;
    for (const auto& feature : features_)
        if (feature->phase() == FeaturePhase::BeforeServer) feature->configureServer(o);
    // The table is whatever the core and the features add, gathered by the
    // same calls that provide the controllers once the API is built.
    o.routes = declaredRoutes();
    servedRows_ = api::rowNames(o.routes);

    // The callbacks hold the configuration service by plain pointer, so the service must outlive
    // the server. The destructor sees to that by releasing the server first.
    api::ConfigDocumentIo io;
    // The server's own reads and writes of the project go through the one
    // configuration service: no re-parse per read, one writer.
    io.load = [config = configService_.get()](const std::string&) { return *config->document(); };
    // Shares the service's current document, where load above returns a full copy that the caller
    // may change.
    io.snapshot = [config = configService_.get()] { return config->document(); };
    // Replaces the whole document inside the service's update, so this save goes through the same
    // writer as other changes. The path argument is unused because the service already knows its
    // file.
    io.save = [config = configService_.get()](const std::string&, const json& doc) {
        config->update([&doc](json& current) {
            current = doc;
            return true;
        });
    };

    auto server = std::make_unique<api::RestServer>(o, *startupGate_, io);
    // Asks which listeners would open before anything is bound, so that the bind address, the
    // certificate work and the log lines below can be settled first.
    const api::ListenerPlan plan = server->planListeners(o.port);
    if (settings.devMode && !settings.tlsDisable && !plan.https) {
        // Plain HTTP for a development front-end must not reach the network.
        o.bindAddress = "127.0.0.1";
        // Built anew because the first server was constructed with the former bind address. The
        // plan remains usable, since the ports and TLS settings in the options have not changed.
        server = std::make_unique<api::RestServer>(o, *startupGate_, io);
        spdlog::warn("[Kordo] devMode serves plain HTTP only: the listener is bound to 127.0.0.1.");
    }

    if (settings.tlsDisable) {
        spdlog::warn(
            "[Kordo] Transport encryption is OFF ({}). Plain HTTP only — ensure a TLS-terminating proxy or a trusted, "
            "segmented network.",
            "kordo.tlsDisable=true");
    } else if (!plan.https) {
        spdlog::warn(
            "[Kordo] Transport encryption is OFF ({}). Plain HTTP only — ensure a TLS-terminating proxy or a trusted, "
            "segmented network.",
            "devMode");
    } else {
        // A configured pair is checked and left untouched, and a problem with it refuses the
        // start. Only the default pair under the certs folder may be generated here.
        if (o.tlsPathsConfigured) {
            if (const auto why = api::RestServer::configuredTlsPairProblem(o.tlsCertPath, o.tlsKeyPath)) {
                return "The TLS pair set by kordo.tlsCertPath/tlsKeyPath cannot be used: " + *why +
                       ". It was left as it is; fix the files or the paths, or clear both paths to use the "
                       "generated pair under certs/.";
            }
        } else if (!api::RestServer::ensureTlsFiles(o.tlsCertPath, o.tlsKeyPath)) {
            return "TLS certificate could not be generated at '" + o.tlsCertPath +
                   "'. Fix the certs directory permissions, configure kordo.tlsCertPath/tlsKeyPath, or set "
                   "kordo.tlsDisable=true to run behind a TLS-terminating proxy.";
        }
        if (plan.http) {
            spdlog::info("[Kordo] TLS enabled — HTTPS cert ready at '{}'; plain HTTP is also open on port {}.",
                         o.tlsCertPath, plan.httpPort);
        } else {
            spdlog::info("[Kordo] TLS enabled — HTTPS cert ready at '{}'; plain HTTP is not open.", o.tlsCertPath);
        }
        if (const auto fingerprint = api::RestServer::certificateFingerprint(o.tlsCertPath)) {
            spdlog::info("[Kordo] HTTPS certificate SHA-256 fingerprint: {}", *fingerprint);
        }
    }

    // The member must be set before the thread starts, because the thread reads it. Clearing
    // serverStopped_ arms stopServer(), which otherwise returns at once.
    restServer_ = std::move(server);
    serverStopped_ = false;
    serverThread_ = std::jthread([this] {
        // An exception that left a thread function would end the process through std::terminate.
        // Caught here, it becomes an orderly shutdown request.
        try {
            restServer_->start();
        } catch (const std::exception& e) {
            spdlog::critical("[RestServer] start() threw: {} — requesting shutdown.", e.what());
            core::requestShutdown();
        } catch (...) {
            spdlog::critical("[RestServer] start() threw unknown exception — requesting shutdown.");
            core::requestShutdown();
        }
    });
    // The bound ports are read after this wait, since they are not settled before. The stop step
    // is pushed before the ports are tested, so a start refused for having no listener still
    // leaves teardown a way to end the thread.
    restServer_->waitUntilListening();
    steps_.push([this] { stopServer(); });

    const std::uint16_t plainPort = restServer_->boundPlainPort();
    const std::uint16_t tlsPort = restServer_->boundTlsPort();
    if (plainPort == 0 && tlsPort == 0) {
        return "the web server did not open any listener — see the [RestServer] lines above.";
    }
    spdlog::info("[Kordo] Listening on {}: HTTP port {}, HTTPS port {} (0 = not open).", o.bindAddress, plainPort,
                 tlsPort);
    return std::nullopt;
}

// Reached from teardown and through the stopServer hook given to the features; the atomic exchange
// lets the first caller do the work and sends later ones straight back, possibly before the join
// has finished. A failing stop is logged and the join still follows. It must not be called on the
// server thread, because a thread cannot join itself.
void KordoBootstrap::stopServer() {
    if (serverStopped_.exchange(true)) return;
    try {
        if (restServer_) restServer_->stop();
    } catch (const std::exception& e) {
        spdlog::error("[Kordo] RestServer stop threw: {}", e.what());
    } catch (...) {
        spdlog::error("[Kordo] RestServer stop threw unknown exception.");
    }
    if (serverThread_.joinable()) serverThread_.join();
}

// ---- steps 3 to 7 -------------------------------------------------------

StepResult KordoBootstrap::startScriptEngine() {
    startupGate_->setPhase("Starting script engine");
    // The outbound client below needs the audit logger before the step that sets up
    // authentication. buildAuthAndAudit() makes the same test and so keeps this one.
    if (!auditLogger_) auditLogger_ = std::make_unique<security::AuditLogger>(paths_.auditDbPath.string());
    outboundHttp_ = std::make_unique<outbound::OutboundHttp>();
    outboundHttp_->setSecretsManager(secretStore_.get());
    outboundHttp_->setAuditLogger(auditLogger_.get());
    outboundHttp_->reloadFromConfig(configService_->section("outboundHttp"));
    // Saves made elsewhere (config API, restore, revert) reach the client too.
    const auto outboundSubscription =
        configService_->subscribe([client = outboundHttp_.get()](const core::ConfigChange& change) {
            // Changes to other sections, and changes without a usable document, leave the client
            // as it is.
            if (!change.touches("outboundHttp") || !change.document || !change.document->is_object()) return;
            const auto it = change.document->find("outboundHttp");
            // A section that has been removed is passed on as JSON null, so the client hears of
            // the removal instead of keeping the old settings unawares.
            client->onConfigChangedOnDisk(it != change.document->end() ? *it : json(nullptr));
        });
    // Unsubscribes before stopping, because the callback holds the client by plain pointer and a
    // save during shutdown could otherwise still reach it.
    steps_.push([this, outboundSubscription] {
        if (configService_) configService_->unsubscribe(outboundSubscription);
        outboundHttp_->stop();
    });
    // Scripts reach the tags through the one tag service; the rest of its
    // services join it as the gateway brings them up.
    if (core::TagManager* tm = tagManager())
        tagService_->attach(services::TagServiceDeps{tm, nullptr, auditLogger_.get(), nullptr, {}});
    return startFeatures(FeaturePhase::WithScripts);
}

// One pass of the audit retention worker; the result says whether more remains to be removed. The
// setting is read from the live configuration on each pass, so a saved change counts from the next
// pass without a restart. An absent value defaults to 0, and below 1 nothing is removed. With 30
// days the cutoff is 720 hours before now, and it stays fixed for the purge calls of that pass.
bool KordoBootstrap::auditRetentionStep() {
    if (!configService_ || !auditLogger_) return false;
    const std::int64_t days = readSectionIntSetting(configService_->section("audit"), "retentionDays", 0);
    if (days < 1) return false;
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
    std::int64_t total = 0;
    const bool more = runBatchedRetention([&] { return auditLogger_->purgeOlderThan(cutoff, 500); },
                                          std::chrono::milliseconds(250), total);
    if (total > 0) spdlog::info("[AuditLogger] Retention removed {} event(s) older than {} day(s).", total, days);
    return more;
}

StepResult KordoBootstrap::buildAuthAndAudit() {
    startupGate_->setPhase("Initializing authentication");
    // A variable that is set but empty counts as not set, so it causes neither the "using" line
    // nor the "ignored" error.
    std::optional<std::string> override = environmentSecrets_.value("ARVANE_JWT_SECRET");
    if (override && override->empty()) override.reset();
    // The generated secret belongs to the concrete SecretsManager, not to the type secretStore_ is
    // held by. With a different store, the generated secret is passed on as empty.
    const auto* secrets = dynamic_cast<security::SecretsManager*>(secretStore_.get());
    const std::string generated = secrets != nullptr ? secrets->jwtSecret() : std::string();
    std::string reason;
    // The reason tells the two cases apart: left empty with an override present, the override was
    // accepted; filled in, the override was turned down and the generated secret is used.
    const std::string secret = security::auth::resolveJwtSecret(override, generated, &reason);
    if (override && reason.empty()) {
        spdlog::info("[AuthManager] Using JWT secret from ARVANE_JWT_SECRET environment variable.");
    } else if (override) {
        spdlog::error(
            "[Kordo] ARVANE_JWT_SECRET is being IGNORED: {}. Using the generated secret stored in the data directory; "
            "sessions signed with the override are not accepted. Use at least {} random bytes (`openssl rand -hex "
            "32`) or unset it.",
            reason, 32);
    }

    const core::ServerSettings settings = projectConfig_->serverSettings();
    // Both lifetimes are passed in seconds: 15 minutes become 900, and 24 hours become 86400.
    authManager_ = std::make_unique<security::auth::AuthManager>(
        secret, static_cast<unsigned>(settings.tokenLifetimeMinutes) * 60u, paths_.usersPath.string(),
        static_cast<unsigned>(settings.refreshChainLifetimeHours) * 3600u, paths_.refreshTokensPath.string());
    authManager_->setSecretStore(secretStore_.get());
    commissioning_ = std::make_unique<security::auth::CommissioningState>();
    if (!auditLogger_) auditLogger_ = std::make_unique<security::AuditLogger>(paths_.auditDbPath.string());

    const json& doc = projectConfig_->document();
    // Applies a whole number from 1 to 128 and otherwise leaves the AuthManager's own minimum in
    // place. So 12 is applied, while 0, 200, 12.5 and the string "12" are passed over without an
    // error.
    if (const auto policy = doc.find("passwordPolicy"); policy != doc.end() && policy->is_object()) {
        const auto minLength = policy->find("minLength");
        if (minLength != policy->end() && minLength->is_number_integer()) {
            const auto value = minLength->get<std::int64_t>();
            if (value >= 1 && value <= 128) authManager_->setMinPasswordLength(static_cast<std::size_t>(value));
        }
    }

    // An existing worker is stopped before it is replaced, so that two do not purge the same log.
    if (auditRetention_) auditRetention_->stop();
    auditRetention_ = std::make_unique<RetentionWorker>(
        "AuditLogger", [this] { return auditRetentionStep(); }, kAuditRetentionIntervalMs, kAuditRetentionBusyMs,
        kAuditRetentionDelayMs);
    auditRetention_->start();
    steps_.push([this] {
        if (auditRetention_) auditRetention_->stop();
    });

    // Tested before the user count, because a corrupt file must not be taken for an empty one.
    // First-run setup would then open on a gateway that already has accounts.
    if (authManager_->usersFileCorrupt()) {
        spdlog::critical(
            "[AuthManager] Sign-in and first-run commissioning are DISABLED until '{}' is restored. Kordo is otherwise "
            "running normally.",
            paths_.usersPath.string());
        // Repeated on the console in plain words for an operator who is not watching the log; the
        // flush makes it appear at once even when standard output is buffered.
        std::printf(
            "\n*** ARVANE KORDO: THE USER ACCOUNTS FILE IS CORRUPT ***\nNobody can sign in, and first-run setup is "
            "disabled.\nStop Kordo, restore %s from a backup, then start Kordo again.\nSee the [AuthManager] lines in "
            "the Kordo log for details.\n\n",
            paths_.usersPath.string().c_str());
        std::fflush(stdout);
    } else if (authManager_->userCount() == 0) {
        // Accounts kept in the project are imported only while the users file has none. Hashes are
        // carried over as they are, an account without a role becomes "Viewer", and one save
        // follows the whole import. First-run setup opens only when the project has no accounts
        // either.
        const auto legacy = projectConfig_->users();
        if (!legacy.empty()) {
            for (const auto& user : legacy) {
                authManager_->importUser(user.username, user.passwordHash, user.role.empty() ? "Viewer" : user.role);
            }
            authManager_->saveUsers();
            spdlog::info("[AuthManager] migrated {} legacy user(s) from project config to arvane_users.json.",
                         legacy.size());
        } else {
            security::auth::openFirstRunCommissioning(*authManager_, *commissioning_, paths_.dataDir);
        }
    }

    spdlog::info("[AuthManager] AuthManager initialized. Access token TTL: {}min, refresh chain cap: {}h.",
                 settings.tokenLifetimeMinutes, settings.refreshChainLifetimeHours);
    // The project file can be read by others as long as it holds no credential in the clear; once
    // it does, access is narrowed to the owner.
    if (core::configHoldsCleartextCredential(doc)) {
        core::restrictToOwner(paths_.projectPath);
        spdlog::info("[Kordo] Project config still holds a cleartext credential — restricted '{}' to owner-only.",
                     paths_.projectPath.string());
    }
    return std::nullopt;
}

// Starts without any device status, since no device feature has started yet; loadDevices()
// attaches that source later.
StepResult KordoBootstrap::startSystemTagPublisher() {
    systemTagPublisher_ = std::make_unique<SystemTagPublisher>(tagManager(), paths_.systemDbPath, 1, 5, 1000);
    systemTagPublisher_->start();
    steps_.push([this] {
        if (systemTagPublisher_) systemTagPublisher_->stop();
    });
    return std::nullopt;
}

// ---- steps 8 to 10 ------------------------------------------------------

StepResult KordoBootstrap::buildTagGroupManager() {
    startupGate_->setPhase("Starting tag engine");
    tagGroupManager_ = std::make_unique<core::TagGroupManager>();
    // The manager gets its tags and device registry before the groups are applied, and the
    // expression engine is connected only once the groups are in place.
    tagGroupManager_->setTagManager(tagManager());
    tagGroupManager_->setDeviceTagRegistry(runtime_->deviceTagRegistry.get());
    const json& doc = projectConfig_->document();
    // Groups and assignments are read from the same startup document, so they belong together. A
    // refused set ends the step before either is applied.
    const auto groups = tagGroupsOf(doc);
    if (!groups) return kInvalidTagGroups;
    tagGroupManager_->applyGroups(*groups, core::collectTagGroupAssignments(doc));
    expressions::connectExpressionEngine(runtime_->expressionEngine.get(), *tagGroupManager_);
    return std::nullopt;
}

StepResult KordoBootstrap::loadDevices() {
    startupGate_->setPhase("Starting device connections");
    // The device features come first because deviceConnections() depends on them, and the status
    // source below reads from it.
    if (auto failed = startFeatures(FeaturePhase::WithDevices)) return failed;
    if (systemTagPublisher_) {
        // Finds the connections anew at each call and returns no rows when there are none, so the
        // publisher does not hold a pointer that could go stale.
        systemTagPublisher_->setDeviceStatusSource([this] {
            std::vector<DeviceCommsStatus> rows;
            drivers::DeviceConnectionManager* devices = deviceConnections();
            if (devices == nullptr) return rows;
            for (auto& row : devices->statusList()) {
                rows.push_back({std::move(row.name), std::move(row.driver), std::move(row.status), row.online,
                                std::move(row.detail)});
            }
            return rows;
        });
        // Takes the source away at teardown, so the publisher no longer calls back into this
        // object for device status.
        steps_.push([this] {
            if (systemTagPublisher_) systemTagPublisher_->setDeviceStatusSource({});
        });
    }
    // The manager was made in the step before, but its stop step is pushed here, after those the
    // device features may have added. Its place in the teardown list is thus set relative to
    // theirs.
    steps_.push([this] {
        if (tagGroupManager_) tagGroupManager_->stop();
    });
    return std::nullopt;
}

}  // namespace arvane::app
