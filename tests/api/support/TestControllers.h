/*
 * Builds the table of controller factories that REST tests serve requests from. A test fills a
 * `TestParts` with pointers to its own objects. `addCoreControllers` then registers a factory for
 * each core row whose parts are present, and `everyController` does so for the whole table after
 * `EveryControllerParts` has filled in what the test left out. Nothing is constructed at
 * registration: a factory runs later, when it is handed a `ControllerConfig`, and only then
 * dereferences the pointers it captured. The objects behind them must therefore outlive both the
 * provider table and the controllers made from it.
 */
#pragma once
// Providers for REST tests: the controllers a test serves, each made from its
// own Deps over the objects the test made. `addCoreControllers` provides the
// ones most tests share over `TestParts`; `everyController` every row of the
// gateway's table (app/bootstrap/GatewayRoutes.h), for the tests that walk
// them all.

#include <memory>

#include "api/ControllerProviders.h"
#include "api/RequestWorkers.h"
#include "api/ai/AgentController.h"
#include "api/ai/ProposalController.h"
#include "api/ai/VyraAiController.h"
#include "api/alarms/AlarmController.h"
#include "api/auth/AuthController.h"
#include "api/auth/CommissioningController.h"
#include "api/auth/SessionController.h"
#include "api/cameras/CameraController.h"
#include "api/config/ConfigController.h"
#include "api/controllers/DownloadController.h"
#include "api/controllers/SystemController.h"
#include "api/devices/DeviceController.h"
#include "api/discovery/DeviceDiscoveryController.h"
#include "api/git/GitController.h"
#include "api/history/HistorianController.h"
#include "api/maps/MapController.h"
#include "api/mcp/McpController.h"
#include "api/mcp/UserToolController.h"
#include "api/mcp/VyraAdminController.h"
#include "api/namedqueries/NamedQueryController.h"
#include "api/notifications/NotificationController.h"
#include "api/opcua_server/OpcUaServerController.h"
#include "api/outbound/OutboundHttpController.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "api/preferences/UserPreferenceController.h"
#include "api/projects/ProjectAssetsController.h"
#include "api/projects/ProjectController.h"
#include "api/projects/ProjectTemplateController.h"
#include "api/reports/ReportControllers.h"
#include "api/reports/ReportListController.h"
#include "api/scripting/ScriptingApiController.h"
#include "api/security/SecurityProfileController.h"
#include "api/server/RestServer.h"
#include "api/server/StartupGate.h"
#include "api/server/StatusSnapshot.h"
#include "api/settings/SettingsController.h"
#include "api/signatures/ESignatureController.h"
#include "api/sso/OidcController.h"
#include "api/taggroups/TagGroupController.h"
#include "api/tags/TagController.h"
#include "api/transforms/TransformController.h"
#include "api/trends/TrendExplorerController.h"
#include "api/udts/UdtController.h"
#include "api/workspaces/WorkspaceController.h"
#include "api/workspaces/WorkspaceGate.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/tags/DeviceTagRegistry.h"
#include "drivers/registry/GatewayDrivers.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "outbound/OutboundHttp.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"
#include "security/auth/Commissioning.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "settings/HttpsListenerState.h"
#include "settings/SecurityLiveState.h"
#include "stores/DownloadManager.h"
#include "stores/UserPreferenceStore.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::test {

// What a test hands its controllers; null: the test has none.
struct TestParts {
    // The pointers in this struct are borrowed, so copying it copies addresses and no ownership.
    // Together with `auth`, `audit` and `tagManager`, this one forms the group that the tag,
    // tag-group and configuration rows cannot do without.
    core::ConfigService* config = nullptr;
    security::auth::AuthManager* auth = nullptr;
    security::AuditLogger* audit = nullptr;
    // Among the core rows only the configuration one asks for this; leaving it null still lets the
    // tag, tag-group, UDT and device rows be provided.
    core::ISecretStore* secrets = nullptr;
    core::TagManager* tagManager = nullptr;
    services::TagService* tags = nullptr;
    services::TagAccessPolicy* policy = nullptr;
    // Needed by the tag and configuration rows, which are both left out when it is null.
    core::DeviceTagRegistry* deviceTags = nullptr;
    // The tag groups and the quality monitor every gateway has.
    core::TagGroupManager* groups = nullptr;
    // Only the tag-group row needs this, while `groups` is needed by the tag row as well. A test
    // that gives `groups` but no monitor can thus still get the tag controller, but not the
    // tag-group one.
    core::TagQualityMonitor* monitor = nullptr;
    // May stay null without losing a row: the tag and UDT controllers take it as a pointer and are
    // registered either way.
    core::UdtManager* udts = nullptr;
    // Reaches the device controller as its directory, and null is passed on as it is.
    api::IDeviceDirectory* devices = nullptr;
    // Not read by `addCoreControllers`; the project, project-assets and workspace factories in
    // `everyController` pass it on, null included.
    api::IClientNotices* notices = nullptr;
    // Read only by the discovery factory in `everyController`, and `completed()` gives it no
    // substitute.
    drivers::discovery::DiscoverySearches* searches = nullptr;
    // Where saved sso and origin settings go; none: nowhere.
    const api::ConfigLiveHooks* liveHooks = nullptr;
    // The gateway's own HTTP client and running security side, which a
    // restore applies its sections to.
    outbound::OutboundHttp* outbound = nullptr;
    settings::SecurityLiveState* securityLive = nullptr;
    // The HTTPS switch; none: the server's.
    settings::HttpsListenerState* https = nullptr;
    // The server the controllers are made for: its HTTPS state and the hooks
    // it completed; none: a controller made outside a server.
    api::RestServer* server = nullptr;
    // Where the controllers that keep disk work off the web threads run it;
    // none: their own workers.
    api::IRequestWorkers* workers = nullptr;
    // The street map; none: the map routes answer 503.
    maps::MapService* maps = nullptr;
};

// The tag, tag-group, UDT, device and configuration controllers over `parts`,
// each unless `providers` already has it; a row whose parts the test left out
// is not provided, and answers as unwired.
inline void addCoreControllers(api::ControllerProviders& providers, const TestParts& parts) {
    // The check for an existing row lets a test register its own version of a core controller
    // first and then call `addCoreControllers` for the rest. The order matters: a test's version
    // added afterwards would not be protected by this check. The lambda holds `providers` by
    // reference, which is fine because it is used only inside this call.
    const auto add = [&providers](const api::ControllerRow& row, api::ControllerProvider provider) {
        if (!providers.provides(row.name)) providers.add(row, std::move(provider));
    };
    // These four are tested together because the tag, tag-group and configuration rows share them.
    // The flag is worked out once, at registration, so a pointer set in the caller's `TestParts`
    // afterwards does not bring a row back.
    const bool core =
        parts.config != nullptr && parts.auth != nullptr && parts.audit != nullptr && parts.tagManager != nullptr;
    // Each pointer the factory dereferences has to be tested here, since the factory itself does
    // not test again. It captures `parts` by value, so the pointers checked now are the ones used
    // later, even if the caller's struct has changed or gone. A new reference member in the Deps
    // needs its own test in this condition.
    if (core && parts.deviceTags != nullptr && parts.tags != nullptr && parts.policy != nullptr &&
        parts.groups != nullptr)
        add(api::kTagControllerRow, [parts](const api::ControllerConfig& config) {
            // The `*parts.x` members bind to the test's objects, while `udts` and `workers` are
            // handed over as pointers and may be null. `configPath` comes from the
            // `ControllerConfig` given at construction, so it follows the server's options rather
            // than anything in `parts`.
            return std::make_unique<api::TagController>(api::TagController::Deps{
                .tagManager = *parts.tagManager,
                .auth = *parts.auth,
                .audit = *parts.audit,
                .deviceTags = *parts.deviceTags,
                .tagGroups = *parts.groups,
                .udts = parts.udts,
                .tags = *parts.tags,
                .policy = *parts.policy,
                .config = *parts.config,
                .configPath = config.configPath,
                .workers = parts.workers,
            });
        });
    // `core` also demands `auth`, although this controller's Deps do not take it; a test without
    // an auth manager therefore gets no tag-group row.
    if (core && parts.groups != nullptr && parts.monitor != nullptr)
        add(api::kTagGroupControllerRow, [parts](const api::ControllerConfig&) {
            return std::make_unique<api::TagGroupController>(api::TagGroupController::Deps{.tags = *parts.tagManager,
                                                                                           .audit = *parts.audit,
                                                                                           .groups = *parts.groups,
                                                                                           .monitor = *parts.monitor,
                                                                                           .config = *parts.config,
                                                                                           .workers = parts.workers});
        });
    // `auth` is only a condition here and is not passed on. `tagManager` and `config` are not
    // required, so a test with just `auth` and `audit` gets this row but neither the tag nor the
    // tag-group one.
    if (parts.auth != nullptr && parts.audit != nullptr)
        add(api::kUdtControllerRow, [parts](const api::ControllerConfig&) {
            return std::make_unique<api::UdtController>(
                api::UdtController::Deps{.audit = *parts.audit, .udts = parts.udts, .workers = parts.workers});
        });
    // The least demanding row: an auth manager is enough, and even that is only tested, not handed
    // over. A test that sets `auth` alone gets this controller and no other core one.
    if (parts.auth != nullptr)
        add(api::kDeviceControllerRow, [parts](const api::ControllerConfig&) {
            // `devices` is fixed at null and only `directory` carries what the test gave, so
            // device data in these tests comes by way of `parts.devices`.
            return std::make_unique<api::DeviceController>(
                api::DeviceController::Deps{.devices = nullptr, .directory = parts.devices});
        });
    // An explicit `parts.https` wins over the server's state, and with neither the result is null,
    // which drops the configuration row below. For example, with `https` null and `server` set
    // this yields `&parts.server->https()`. The address is taken now and kept by the factory, so
    // the server has to live as long as the controller does.
    settings::HttpsListenerState* https = parts.https != nullptr    ? parts.https
                                          : parts.server != nullptr ? &parts.server->https()
                                                                    : nullptr;
    // The strictest row: besides the four in `core` it needs six more pointers, the last being the
    // `https` chosen above. Missing one leaves the row out silently, so a test that finds this
    // controller unwired should check this list first.
    if (core && parts.secrets != nullptr && parts.deviceTags != nullptr && parts.policy != nullptr &&
        parts.outbound != nullptr && parts.securityLive != nullptr && https != nullptr)
        add(api::kConfigControllerRow, [parts, https](const api::ControllerConfig& config) {
            // Built as a named object rather than inline so that `live` can be set afterwards when
            // there is a server. The driver keys are fetched anew for each controller made.
            api::ConfigController::Deps deps{.configService = *parts.config,
                                             .authManager = *parts.auth,
                                             .auditLogger = *parts.audit,
                                             .secretStore = *parts.secrets,
                                             .driverKeys = drivers::gatewayDriverKeys(),
                                             .tagManager = *parts.tagManager,
                                             .deviceTagRegistry = *parts.deviceTags,
                                             .tagAccessPolicy = *parts.policy,
                                             .outboundHttp = *parts.outbound,
                                             .securityLiveState = *parts.securityLive,
                                             .httpsListener = *https,
                                             .workers = parts.workers};
            // The hooks are asked for when the factory runs, not when it is registered, so they
            // are the ones the server has at that moment. `parts.liveHooks` is not read here: it
            // goes to the server through `serverServicesOf`. Without a server, `live` keeps its
            // default.
            if (parts.server != nullptr) deps.live = parts.server->configHooks();
            // `deps` is moved from here, so any further change to it has to come before this line.
            auto made = std::make_unique<api::ConfigController>(std::move(deps), config);
            // Runs on the finished controller before it is returned, so whoever receives it gets
            // it with this step already done. That is why this factory keeps the object in a local
            // instead of returning `make_unique` directly.
            made->applySavedLockoutPolicy();
            return made;
        });
}

// The system routes (health, status, logs, audit) of a running `server`.
inline void addSystemController(api::ControllerProviders& providers, api::RestServer& server,
                                const security::auth::AuthManager* auth, security::AuditLogger* audit = nullptr,
                                bool tagsServed = false) {
    // Captures `server` by reference, so the server must outlive the factory. `auth` and `audit`
    // are copied as pointers and may be null. Unlike the core rows, this one is added without
    // asking whether the row is already provided; `everyController` adds the same row too, so a
    // table made there already has it.
    providers.add(api::kSystemControllerRow, [&server, auth, audit, tagsServed](const api::ControllerConfig& config) {
        return std::make_unique<api::SystemController>(api::SystemController::Deps{
            .gate = server.startupGate(),
            .statusBoard = server.statusBoard(),
            .tagsServed = tagsServed,
            .auth = auth,
            .endpoints = {.audit = audit, .chain = {}, .logPath = config.logPath, .shutdownAction = {}}});
    });
}

// What a server is activated with for `parts`.
inline api::RestServerServices serverServicesOf(const TestParts& parts) {
    // Only the auth manager and the live hooks are carried over, and every other field keeps its
    // default. The rest of `parts` reaches the controllers through their factories instead, so a
    // test needs to use the same `TestParts` for both.
    api::RestServerServices services;
    services.authManager = parts.auth;
    services.configLiveHooks = parts.liveHooks;
    return services;
}

// The parts and the server's own objects that every row's controller is made
// from when a test walks the whole table without a server. What every gateway
// has and the test did not give (configuration, tokens, audit trail, secrets,
// the stores) is made here, in a folder of its own.
struct EveryControllerParts {
    // Set by the test before it calls `everyController`, which takes its completed copy at that
    // point. The system controller's factory is the exception, as it reads this member directly
    // when it runs.
    TestParts parts;
    api::StartupGate gate;
    api::StatusBoard statusBoard;

    // Declared ahead of the members that keep files in it. Members are constructed in declaration
    // order and destroyed in reverse, so the folder exists before the first path into it is used
    // and goes only after the stores below have been destroyed.
    kordo::testsupport::TempDir dir{"every-controller"};
    core::ConfigStore store;
    // Takes `store`, so `store` has to stay declared above it.
    core::ConfigService config{store, dir.path() / "arvane_project.json"};
    // Both files lie in this object's own folder, so users and refresh data written by one test
    // are not met by another.
    security::auth::AuthManager auth{std::string(32, 'k'), 1800, (dir.path() / "users.json").string(), 3600,
                                     (dir.path() / "refresh.json").string()};
    security::AuditLogger audit{(dir.path() / "audit.db").string()};
    security::SecretsManager secrets{(dir.path() / "secrets.json").string()};
    // Must come before `monitor` and `reports`, whose initialisers call `tagManager.get()`; moved
    // below them, they would read a pointer not yet constructed.
    std::unique_ptr<core::TagManager> tagManager = kordo::tagsupport::makeTagManager(dir);
    core::TagGroupManager groups;
    // Bound to the manager made here, whatever `parts.tagManager` holds. A test that brings its
    // own manager and needs the monitor to watch it has to give `parts.monitor` as well.
    core::TagQualityMonitor monitor{tagManager.get()};
    core::DeviceTagRegistry deviceTags;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    // Built over the `policy` and `idempotency` declared just above, which must therefore stay
    // first. The signature controller is given the same `idempotency` store.
    services::TagService tags{policy, idempotency};
    security::auth::CommissioningState commissioning;
    // One gate for both the workspace and the alarm controller, so the two work against the same
    // object.
    api::WorkspaceGate workspaces;
    settings::SecurityLiveState securityLive;
    settings::HttpsListenerState https;  // no HTTPS listener bound
    outbound::OutboundHttp outbound;
    stores::UserPreferenceStore preferences{(dir.path() / "arvane_user_prefs.db").string()};
    stores::DownloadManager downloads{dir.path() / "downloads"};
    // Ownership goes inwards step by step: the backend belongs to the registry, and the registry
    // to the historian. Nothing else here keeps a pointer to either.
    historian::Historian history{std::make_unique<historian::DatabaseConnectionRegistry>(
                                     std::make_unique<historian::SqliteBackend>(dir.file("history_buffer.db")), 60000),
                                 {}};
    reporting::ReportRunStore reportRuns{(dir.path() / "arvane_report_runs.db").string(),
                                         (dir.path() / "runs").string(), 0};
    // The lambda is called on the spot by the closing `()`, so it runs once, during construction,
    // and may only touch members declared above it. It uses the objects of this struct and not
    // those in `parts`, so a tag manager given by the test does not reach the report runner.
    // `historianDbPath` names `history.db`, a different file from the `history_buffer.db` behind
    // `history`.
    reporting::ReportRunner reports{[this] {
        reporting::ReportRunnerServices services;
        services.tagManager = tagManager.get();
        services.historian = &history;
        services.historianDbPath = dir.file("history.db");
        services.runStore = &reportRuns;
        services.assetsRoot = dir.file("assets");
        return services;
    }()};

    // `parts`, with this gateway's own objects where the test gave none.
    TestParts completed() {
        // Works on a copy, so `parts` still shows what the test itself gave. `udts`, `devices`,
        // `notices`, `searches`, `liveHooks`, `server`, `workers` and `maps` get no substitute and
        // stay null if the test left them so. The returned pointers aim into this object, which
        // must therefore stay alive and in place while they are used.
        TestParts p = parts;
        if (p.config == nullptr) p.config = &config;
        if (p.auth == nullptr) p.auth = &auth;
        if (p.audit == nullptr) p.audit = &audit;
        if (p.secrets == nullptr) p.secrets = &secrets;
        if (p.tagManager == nullptr) p.tagManager = tagManager.get();
        if (p.deviceTags == nullptr) p.deviceTags = &deviceTags;
        if (p.policy == nullptr) p.policy = &policy;
        if (p.tags == nullptr) p.tags = &tags;
        if (p.groups == nullptr) p.groups = &groups;
        if (p.monitor == nullptr) p.monitor = &monitor;
        if (p.outbound == nullptr) p.outbound = &outbound;
        if (p.securityLive == nullptr) p.securityLive = &securityLive;
        if (p.https == nullptr && p.server == nullptr) p.https = &https;
        return p;
    }
};

// A provider for every row of the table, each made from `every` and nothing
// else (the rest null), as the tests that walk every row make them.
inline api::ControllerProviders everyController(EveryControllerParts& every) {
    api::ControllerProviders providers;
    // After this the factories below may dereference `config`, `auth`, `audit`, `secrets`,
    // `tagManager`, `tags` and `policy` without a test. A factory that needs one of the pointers
    // `completed()` leaves null must pass it on as a pointer. Later changes to `every.parts` do
    // not reach this copy.
    const TestParts p = every.completed();
    addCoreControllers(providers, p);
    using api::ControllerConfig;
    using std::make_unique;
    // Reads `every.parts` and not `p`, so it reflects what the test gave: with no tag manager in
    // `parts`, `tagsServed` is false although `p` holds a substitute, and `auth` and `audit` are
    // null in the same way.
    providers.add(api::kSystemControllerRow, [&every](const ControllerConfig& config) {
        return make_unique<api::SystemController>(api::SystemController::Deps{
            .gate = every.gate,
            .statusBoard = every.statusBoard,
            .tagsServed = every.parts.tagManager != nullptr,
            .auth = every.parts.auth,
            .endpoints = {.audit = every.parts.audit, .chain = {}, .logPath = config.logPath, .shutdownAction = {}}});
    });
    // The live state and the HTTPS state come from `every`, not from `p`. They are the same
    // objects the configuration controller uses only when the test gave no `securityLive`, `https`
    // or `server` of its own.
    providers.add(api::kSecurityProfileControllerRow, [p, &every](const ControllerConfig&) {
        return make_unique<api::SecurityProfileController>(
            api::SecurityProfileController::Deps{.configService = *p.config,
                                                 .authManager = *p.auth,
                                                 .auditLogger = *p.audit,
                                                 .securityLiveState = every.securityLive,
                                                 .httpsListener = every.https,
                                                 .tagAccessPolicy = *p.policy,
                                                 .workers = p.workers});
    });
    // The client is likewise the one in `every`, even when the test set `parts.outbound`; the
    // configuration controller uses the test's.
    providers.add(api::kOutboundHttpControllerRow, [p, &every](const ControllerConfig&) {
        return make_unique<api::OutboundHttpController>(api::OutboundHttpController::Deps{.audit = *p.audit,
                                                                                          .secrets = *p.secrets,
                                                                                          .client = every.outbound,
                                                                                          .config = *p.config,
                                                                                          .workers = p.workers});
    });
    providers.add(api::kSmtpConfigControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::SmtpConfigController>(api::SmtpConfigController::Deps{
            .audit = *p.audit, .secrets = *p.secrets, .sender = nullptr, .config = *p.config, .workers = p.workers});
    });
    providers.add(api::kSmsConfigControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::SmsConfigController>(api::SmsConfigController::Deps{.audit = *p.audit,
                                                                                    .secrets = *p.secrets,
                                                                                    .sms = nullptr,
                                                                                    .voice = nullptr,
                                                                                    .config = *p.config,
                                                                                    .workers = p.workers});
    });
    providers.add(api::kDeviceDiscoveryControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::DeviceDiscoveryController>(
            api::DeviceDiscoveryController::Deps{.audit = *p.audit,
                                                 .devices = nullptr,
                                                 .config = *p.config,
                                                 .searches = p.searches,
                                                 .configPath = config.configPath,
                                                 .workers = p.workers});
    });
    providers.add(api::kCommissioningControllerRow, [p, &every](const ControllerConfig&) {
        return make_unique<api::CommissioningController>(api::CommissioningController::Deps{
            .auth = *p.auth, .audit = *p.audit, .commissioning = every.commissioning, .workers = p.workers});
    });
    providers.add(api::kNotificationControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::NotificationController>(api::NotificationController::Deps{
            .audit = *p.audit, .live = nullptr, .config = *p.config, .workers = p.workers});
    });
    // With no historian given, what it gets for a database is the path in the `ControllerConfig`,
    // which is known only when the factory runs.
    providers.add(api::kNamedQueryControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::NamedQueryController>(
            api::NamedQueryDeps{.auth = *p.auth,
                                .audit = *p.audit,
                                .configService = *p.config,
                                .historian = nullptr,
                                .defaultDatabaseFile = config.historianDbPath});
    });
    providers.add(api::kOidcControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::OidcController>(
            api::OidcController::Deps{.oidc = nullptr, .auth = *p.auth, .audit = *p.audit});
    });
    providers.add(api::kMapControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::MapController>(
            api::MapController::Deps{.audit = *p.audit, .config = *p.config, .maps = p.maps, .workers = p.workers});
    });
    providers.add(api::kProjectAssetsControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::ProjectAssetsController>(
            api::ProjectAssetsController::Deps{.auth = *p.auth,
                                               .audit = *p.audit,
                                               .notices = p.notices,
                                               .config = *p.config,
                                               .configPath = config.configPath,
                                               .workers = p.workers});
    });
    providers.add(api::kWorkspaceControllerRow, [p, &every](const ControllerConfig& config) {
        return make_unique<api::WorkspaceController>(api::WorkspaceController::Deps{.audit = *p.audit,
                                                                                    .notices = p.notices,
                                                                                    .gate = every.workspaces,
                                                                                    .configPath = config.configPath,
                                                                                    .workers = p.workers});
    });
    providers.add(api::kUserPreferenceControllerRow, [p, &every](const ControllerConfig&) {
        return make_unique<api::UserPreferenceController>(
            api::UserPreferenceController::Deps{.store = every.preferences, .workers = p.workers});
    });
    providers.add(api::kTrendExplorerControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::TrendExplorerController>(
            api::TrendExplorerController::Deps{.auth = *p.auth,
                                               .audit = *p.audit,
                                               .config = *p.config,
                                               .configPath = config.configPath,
                                               .workers = p.workers});
    });
    providers.add(api::kTransformControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::TransformController>(api::TransformController::Deps{.scripts = nullptr});
    });
    providers.add(api::kSettingsControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::SettingsController>(
            api::SettingsController::Deps{.webRoot = config.webRoot, .workers = p.workers});
    });
    providers.add(api::kSessionControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::SessionController>(api::SessionController::Deps{.sessions = nullptr});
    });
    providers.add(api::kScriptingApiControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::ScriptingApiController>(api::ScriptingApiController::Deps{.engine = nullptr});
    });
    // Shared by the run and render factories, so both controllers work with the same runner and
    // run store, and a run recorded through one is in the store the other reads. It holds `p` by
    // value and `every` by reference, and each factory keeps its own copy of the lambda, so it
    // remains usable after this function returns.
    const auto reportDeps = [p, &every] {
        return api::ReportControllerDeps{.audit = *p.audit,
                                         .configService = *p.config,
                                         .runner = every.reports,
                                         .runStore = every.reportRuns,
                                         .tagService = *p.tags};
    };
    providers.add(api::kReportRunControllerRow, [reportDeps](const ControllerConfig&) {
        return make_unique<api::ReportRunController>(reportDeps());
    });
    providers.add(api::kReportRenderControllerRow, [reportDeps](const ControllerConfig&) {
        return make_unique<api::ReportRenderController>(reportDeps());
    });
    providers.add(api::kReportListControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::ReportListController>(api::ReportListController::Deps{.config = *p.config});
    });
    providers.add(api::kProjectTemplateControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::ProjectTemplateController>(api::ProjectTemplateController::Deps{
            .audit = *p.audit, .configPath = config.configPath, .workers = p.workers});
    });
    providers.add(api::kOpcUaServerControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::OpcUaServerController>(api::OpcUaServerController::Deps{
            .audit = *p.audit, .config = *p.config, .engine = nullptr, .workers = p.workers});
    });
    // Captures nothing: all it needs is the `tlsDisable` flag from the `ControllerConfig`.
    providers.add(api::kMcpControllerRow, [](const ControllerConfig& config) {
        return make_unique<api::McpController>(
            api::McpController::Deps{.mcp = nullptr, .tlsDisable = config.tlsDisable});
    });
    providers.add(api::kVyraAdminControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::VyraAdminController>(api::VyraAdminController::Deps{
            .mcp = nullptr, .auth = *p.auth, .tlsDisable = config.tlsDisable, .workers = p.workers});
    });
    providers.add(api::kUserToolControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::UserToolController>(api::UserToolController::Deps{
            .mcp = nullptr, .auth = *p.auth, .config = *p.config, .scripts = nullptr, .workers = p.workers});
    });
    // Takes the config as an argument because `configPath` is not known until a factory runs. The
    // proposal controller embeds the same Deps, so a member added to them is filled in here once
    // for both.
    const auto gitDeps = [p](const ControllerConfig& config) {
        return api::GitController::Deps{.auth = *p.auth,
                                        .audit = *p.audit,
                                        .sourceControl = nullptr,
                                        .unavailableReason = {},
                                        .config = *p.config,
                                        .configPath = config.configPath};
    };
    providers.add(api::kGitControllerRow, [gitDeps](const ControllerConfig& config) {
        return make_unique<api::GitController>(gitDeps(config));
    });
    providers.add(api::kVyraAiControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::VyraAiController>(
            api::VyraAiController::Deps{.ai = nullptr, .secrets = *p.secrets, .workers = p.workers});
    });
    // `tags` is the tag service here, whereas the agent controller's member of the same name is
    // the tag manager.
    providers.add(api::kProposalControllerRow, [p, gitDeps](const ControllerConfig& config) {
        return make_unique<api::ProposalController>(api::ProposalController::Deps{
            .ai = nullptr, .auth = *p.auth, .git = gitDeps(config), .tags = *p.tags, .tagPolicy = *p.policy});
    });
    providers.add(api::kAgentControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::AgentController>(api::AgentController::Deps{
            .ai = nullptr, .auth = *p.auth, .config = *p.config, .tags = *p.tagManager, .workers = p.workers});
    });
    providers.add(api::kESignatureControllerRow, [p, &every](const ControllerConfig&) {
        return make_unique<api::ESignatureController>(api::ESignatureController::Deps{
            .audit = *p.audit, .signatures = nullptr, .idempotency = every.idempotency});
    });
    providers.add(api::kDownloadControllerRow, [&every](const ControllerConfig&) {
        return make_unique<api::DownloadController>(api::DownloadController::Deps{.downloads = every.downloads});
    });
    // Unlike the named-query controller, this one gets a real historian, the one in `every`.
    // `dataDir` is the folder that holds the project file: a `configPath` of
    // `/tmp/t/arvane_project.json` gives `/tmp/t`, and a bare file name gives an empty path.
    providers.add(api::kHistorianControllerRow, [p, &every](const ControllerConfig& config) {
        return make_unique<api::HistorianController>(api::HistorianControllerDeps{
            .historian = every.history,
            .auth = *p.auth,
            .audit = *p.audit,
            .secrets = *p.secrets,
            .configPath = config.configPath,
            .configService = *p.config,
            .dataDir = std::filesystem::path(config.configPath).parent_path(),
            .tags = *p.tags,
        });
    });
    providers.add(api::kCameraControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::CameraController>(api::CameraController::Deps{.auth = *p.auth,
                                                                              .audit = *p.audit,
                                                                              .secrets = *p.secrets,
                                                                              .config = *p.config,
                                                                              .cameras = nullptr,
                                                                              .workers = p.workers});
    });
    providers.add(api::kAuthControllerRow, [p](const ControllerConfig&) {
        return make_unique<api::AuthController>(
            api::AuthController::Deps{.auth = *p.auth, .audit = *p.audit, .workers = p.workers});
    });
    // The gate is the one the workspace factory passes on, so it must remain the same member in
    // both places.
    providers.add(api::kAlarmControllerRow, [p, &every](const ControllerConfig& config) {
        return make_unique<api::AlarmController>(api::AlarmController::Deps{.alarms = nullptr,
                                                                            .auth = *p.auth,
                                                                            .audit = *p.audit,
                                                                            .configPath = config.configPath,
                                                                            .config = *p.config,
                                                                            .tags = *p.tags,
                                                                            .workspaceGate = every.workspaces});
    });
    providers.add(api::kProjectControllerRow, [p](const ControllerConfig& config) {
        return make_unique<api::ProjectController>(api::ProjectController::Deps{.auth = *p.auth,
                                                                                .audit = *p.audit,
                                                                                .notices = p.notices,
                                                                                .scripts = nullptr,
                                                                                .config = *p.config,
                                                                                .ai = nullptr,
                                                                                .configPath = config.configPath});
    });
    // The table returned still refers to `every`, both through captured references and through the
    // pointers in `p`. The caller has to keep `every` alive until the last controller made from
    // the table is gone.
    return providers;
}

}  // namespace arvane::test
