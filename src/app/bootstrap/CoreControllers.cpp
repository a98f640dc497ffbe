// The rows and providers of the controllers whose objects the bootstrap owns.
// Each provider is called once, while the web server is activated, and makes
// its controller from the bootstrap's members and the server's own parts as
// they stand then; the rows come first in the route table. The features add
// their own subsystems' controllers (Feature.h).

#include "app/bootstrap/KordoBootstrap.h"

#include <memory>

#include "ai/AiService.h"
#include "api/ControllerProviders.h"
#include "api/auth/AuthController.h"
#include "api/auth/CommissioningController.h"
#include "api/auth/SessionController.h"
#include "api/config/ConfigController.h"
#include "api/controllers/DownloadController.h"
#include "api/controllers/SystemController.h"
#include "api/devices/DeviceController.h"
#include "api/namedqueries/NamedQueryController.h"
#include "api/outbound/OutboundHttpController.h"
#include "api/preferences/UserPreferenceController.h"
#include "api/projects/ProjectAssetsController.h"
#include "api/projects/ProjectController.h"
#include "api/projects/ProjectTemplateController.h"
#include "api/reports/ReportListController.h"
#include "api/security/SecurityProfileController.h"
#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "api/settings/SettingsController.h"
#include "api/taggroups/TagGroupController.h"
#include "api/tags/TagController.h"
#include "api/trends/TrendExplorerController.h"
#include "api/udts/UdtController.h"
#include "api/workspaces/WorkspaceController.h"
#include "app/features/Features.h"
#include "app/features/ai/AiFeature.h"
#include "app/features/notifications/NotificationsFeature.h"
#include "app/features/reports/ReportsFeature.h"
#include "app/features/senders/SendersFeature.h"
#include "app/features/websocket/WebSocketFeature.h"
#include "core/config/ConfigLoader.h"
#include "core/groups/UdtManager.h"
#include "drivers/registry/GatewayDrivers.h"
#include "expressions/ExpressionEngine.h"
#include "expressions/ExpressionWiring.h"
#include "reporting/ReportRunner.h"
#include "security/auth/AuthManager.h"

namespace arvane::app {

using api::ControllerConfig;

// Registers a provider for each core controller and makes none of them yet. The locals below are
// copied into the lambdas now, so they fix what the bootstrap holds at this call; members reached
// through this are read when a provider runs. The objects behind the locals must therefore exist
// before this call and must not be replaced after it, while a member such as tagService_ only has
// to be in place before its provider runs. The lambdas own none of these objects.
void KordoBootstrap::addCoreControllers(api::ControllerProviders& providers) {
    using std::make_unique;
    // These four are plain pointers, so capturing them copies only an address. Providers below
    // dereference each of them without a null check, so all four members must be set by now.
    auto* const auth = authManager_.get();
    auto* const audit = auditLogger_.get();
    auto* const config = configService_.get();
    auto* const secrets = secretStore_.get();
    // The loader builds the UDT manager from makeUdtManagerFactory, so the
    // interface it holds is always that class.
    auto* const udts = runtime_ ? static_cast<core::UdtManager*>(runtime_->udtManager.get()) : nullptr;
    // Asked once, here, and handed on only to the project controller; an engine created after this
    // call would not reach it.
    scripting::ScriptEngine* const scripts = scriptEngine();
    // What the core's controllers read from the features.
    const AiFeature* ai = findFeature<AiFeature>(features_);
    // A feature that is not found gives a null pointer, which is tested before each use. The
    // controllers are then still made, with null in place of that feature's parts.
    const SendersFeature* senders = findFeature<SendersFeature>(features_);
    // Used at two different times: the notices are fetched on the next line, the sessions only
    // when the session provider runs.
    const WebSocketFeature* websocket = findFeature<WebSocketFeature>(features_);
    // The project, asset and workspace controllers share this one pointer, and all of them get
    // null when there is no websocket feature.
    api::IClientNotices* const notices = websocket != nullptr ? websocket->notices() : nullptr;

    // ---- tags, UDTs, tag groups, transforms, devices ----------------------
    providers.add(api::kTagControllerRow, [this, auth, audit, config, udts](const ControllerConfig& settings) {
        // The tag manager, the runtime and the services are dereferenced unchecked, so this
        // provider may run only once the runtime is loaded. The UDT manager goes in as a pointer
        // because it can be null. Designated initialisers must follow the order in which Deps
        // declares its fields, here and in the other providers, so a new field needs the same
        // position in both places.
        return make_unique<api::TagController>(api::TagController::Deps{
            .tagManager = *tagManager(),
            .auth = *auth,
            .audit = *audit,
            .deviceTags = *runtime_->deviceTagRegistry,
            .tagGroups = *tagGroupManager_,
            .udts = udts,
            .tags = *tagService_,
            .policy = *tagAccessPolicy_,
            .config = *config,
            .configPath = settings.configPath,
        });
    });
    // Needs nothing from the bootstrap at call time. The row is registered even when the UDT
    // manager is null, so the null is passed on to the controller.
    providers.add(api::kUdtControllerRow, [audit, udts](const ControllerConfig&) {
        return make_unique<api::UdtController>(api::UdtController::Deps{.audit = *audit, .udts = udts});
    });
    providers.add(api::kTagGroupControllerRow, [this, audit, config](const ControllerConfig&) {
        // The groups and the quality monitor are read from the bootstrap when the provider runs;
        // both must exist by then, as must the tag manager.
        return make_unique<api::TagGroupController>(api::TagGroupController::Deps{
            .tags = *tagManager(),
            .audit = *audit,
            .groups = *tagGroupManager_,
            .monitor = *tagQualityMonitor_,
            .config = *config,
        });
    });
    // ---- configuration, projects, workspaces, settings, security -----------
    providers.add(api::kConfigControllerRow,
                  [this, auth, audit, config, secrets, ai, senders](const ControllerConfig& settings) {
                      // Held in a local, unlike the other controllers, because one more call is
                      // made on it before it is handed over. The REST server must already exist,
                      // since its hooks and its HTTPS listener are read here. The AI and sender
                      // entries are asked from their features at this point and not at
                      // registration, so parts those features create in between are seen.
                      auto made = make_unique<api::ConfigController>(
                          api::ConfigController::Deps{
                              .configService = *config,
                              .authManager = *auth,
                              .auditLogger = *audit,
                              .secretStore = *secrets,
                              // As the server completed them with its own tag and history hooks.
                              .live = restServer_->configHooks(),
                              .deviceConnectionManager = deviceConnections(),
                              // The same list the devices feature builds its connections from.
                              .driverKeys = drivers::gatewayDriverKeys(),
                              .expressionEngine = expressions::asExpressionEngine(runtime_->expressionEngine.get()),
                              .tagManager = *tagManager(),
                              .deviceTagRegistry = *runtime_->deviceTagRegistry,
                              .tagAccessPolicy = *tagAccessPolicy_,
                              .aiBackupHooks = ai != nullptr ? ai->backupHooks() : nullptr,
                              .aiService = ai != nullptr ? ai->service() : nullptr,
                              .mailSender = senders != nullptr ? senders->mail() : nullptr,
                              .smsSender = senders != nullptr ? senders->sms() : nullptr,
                              .voiceSender = senders != nullptr ? senders->voice() : nullptr,
                              .notifications = featureObject(features_, &NotificationsFeature::live),
                              .outboundHttp = *outboundHttp_,
                              .securityLiveState = *securityLive_,
                              .httpsListener = restServer_->https(),
                          },
                          settings);
                      // Has to come before the return: once the controller is handed over, this
                      // lambda has no further hold on it.
                      made->applySavedLockoutPolicy();
                      // Returning the local moves the unique_ptr out, so ownership passes to the
                      // caller without a copy.
                      return made;
                  });
    providers.add(api::kSecurityProfileControllerRow, [this, auth, audit, config](const ControllerConfig&) {
        // Built from the same live security state, access policy and HTTPS listener as the
        // configuration controller. Giving either one a separate object would let the two work on
        // different state.
        return make_unique<api::SecurityProfileController>(api::SecurityProfileController::Deps{
            .configService = *config,
            .authManager = *auth,
            .auditLogger = *audit,
            .securityLiveState = *securityLive_,
            .httpsListener = restServer_->https(),
            .tagAccessPolicy = *tagAccessPolicy_,
        });
    });
    providers.add(api::kProjectControllerRow,
                  [this, auth, audit, config, scripts, ai, notices](const ControllerConfig& settings) {
                      // The AI service is asked for when the provider runs, whereas the notices
                      // and the script engine were fixed at registration. These three are passed
                      // as pointers and can be null; the references cannot.
                      return make_unique<api::ProjectController>(api::ProjectController::Deps{
                          .auth = *auth,
                          .audit = *audit,
                          .notices = notices,
                          .scripts = scripts,
                          .config = *config,
                          .ai = ai != nullptr ? ai->service() : nullptr,
                          .configPath = settings.configPath,
                      });
                  });
    providers.add(api::kProjectAssetsControllerRow, [this, auth, audit, config,
                                                     notices](const ControllerConfig& settings) {
        // The project path comes from the server's settings at call time, not from the bootstrap,
        // and so it does in the other providers that pass configPath.
        return make_unique<api::ProjectAssetsController>(api::ProjectAssetsController::Deps{
            .auth = *auth, .audit = *audit, .notices = notices, .config = *config, .configPath = settings.configPath});
    });
    providers.add(api::kProjectTemplateControllerRow, [audit](const ControllerConfig& settings) {
        // The audit logger is the only object captured; the rest comes from the settings argument.
        return make_unique<api::ProjectTemplateController>(
            api::ProjectTemplateController::Deps{.audit = *audit, .configPath = settings.configPath});
    });
    providers.add(api::kWorkspaceControllerRow, [this, audit, notices](const ControllerConfig& settings) {
        // The gate is dereferenced when the provider runs, so it has to be created before the web
        // server is activated, though not before this registration.
        return make_unique<api::WorkspaceController>(api::WorkspaceController::Deps{
            .audit = *audit, .notices = notices, .gate = *workspaceGate_, .configPath = settings.configPath});
    });
    providers.add(api::kSettingsControllerRow, [](const ControllerConfig& settings) {
        // Captures nothing, as the web root in the settings is all this controller is built from.
        return make_unique<api::SettingsController>(api::SettingsController::Deps{.webRoot = settings.webRoot});
    });
    providers.add(api::kUserPreferenceControllerRow, [this](const ControllerConfig&) {
        // The preference store is reached through this and must be set when the provider runs; a
        // null one would be dereferenced here.
        return make_unique<api::UserPreferenceController>(
            api::UserPreferenceController::Deps{.store = *userPreferences_});
    });
    providers.add(api::kTrendExplorerControllerRow, [auth, audit, config](const ControllerConfig& settings) {
        return make_unique<api::TrendExplorerController>(api::TrendExplorerController::Deps{
            .auth = *auth, .audit = *audit, .config = *config, .configPath = settings.configPath});
    });
    providers.add(api::kDownloadControllerRow, [this](const ControllerConfig&) {
        // As with the preference store, the download manager may be created after registration but
        // not after activation.
        return make_unique<api::DownloadController>(api::DownloadController::Deps{.downloads = *downloadManager_});
    });

    // ---- sign-in, sessions, commissioning, system --------------------------
    providers.add(api::kAuthControllerRow, [auth, audit, secrets](const ControllerConfig&) {
        // Second factors keep their secrets in the gateway's store.
        auth->setSecretStore(secrets);
        // Made only after the store is set, so the controller starts with an auth manager that
        // already has it.
        return make_unique<api::AuthController>(api::AuthController::Deps{.auth = *auth, .audit = *audit});
    });
    providers.add(api::kSessionControllerRow, [this, websocket](const ControllerConfig&) {
        // Without the websocket feature the controller is still made and its route row stays in
        // the table, with a null session source.
        return make_unique<api::SessionController>(
            api::SessionController::Deps{.sessions = websocket != nullptr ? websocket->sessions() : nullptr});
    });
    providers.add(api::kCommissioningControllerRow, [this, auth, audit](const ControllerConfig&) {
        // The commissioning object is read through this at call time, while the auth manager and
        // audit logger are the ones captured at registration.
        return make_unique<api::CommissioningController>(
            api::CommissioningController::Deps{.auth = *auth, .audit = *audit, .commissioning = *commissioning_});
    });
    providers.add(api::kSystemControllerRow, [this, auth, audit](const ControllerConfig& settings) {
        // Read when the provider runs, so an export filled in after registration still counts. It
        // stays null when nothing has set it.
        const api::system_endpoints::AuditChainAccess* chain = featureExports_.auditChain;
        // Whether tags are served is decided once, here, and does not follow later changes of the
        // tag manager. The conditional yields a value, so the exported chain access is copied, or
        // an empty one is made when there is no export. The shutdown action is left empty.
        return make_unique<api::SystemController>(api::SystemController::Deps{
            .gate = *startupGate_,
            .statusBoard = restServer_->statusBoard(),
            .tagsServed = tagManager() != nullptr,
            .auth = auth,
            .endpoints = {.audit = audit,
                          .chain = chain != nullptr ? *chain : api::system_endpoints::AuditChainAccess{},
                          .logPath = settings.logPath,
                          .shutdownAction = {}},
        });
    });

    // ---- outbound: HTTP client, mail, SMS and voice ------------------------
    providers.add(api::kOutboundHttpControllerRow, [this, audit, config, secrets](const ControllerConfig&) {
        // Takes the same HTTP client that the configuration controller gets, so both refer to one
        // outboundHttp_ object.
        return make_unique<api::OutboundHttpController>(api::OutboundHttpController::Deps{
            .audit = *audit, .secrets = *secrets, .client = *outboundHttp_, .config = *config});
    });
    providers.add(api::kNamedQueryControllerRow, [this, auth, audit, config](const ControllerConfig& settings) {
        // Looked up when the provider runs, so a runner that the reports feature creates after
        // registration is still found.
        const reporting::ReportRunner* reports = featureObject(features_, &ReportsFeature::runner);
        // The historian is asked for at the same moment and passed on unchecked. The database path
        // is chosen once for the life of the controller, so a runner that appears later does not
        // change it.
        return make_unique<api::NamedQueryController>(api::NamedQueryDeps{
            .auth = *auth,
            .audit = *audit,
            .configService = *config,
            .historian = historian(),
            // The runner holds the file resolved against the data folder;
            // without one the path stands as configured.
            .defaultDatabaseFile = reports != nullptr ? reports->historianDbPath() : settings.historianDbPath,
        });
    });
}

}  // namespace arvane::app
