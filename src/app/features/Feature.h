#pragma once
// A subsystem of the gateway beside the core (configuration, tags, auth,
// audit, web server). A feature owns its subsystem's objects, subscribes to
// the configuration itself, pushes the actions that stop what it started on
// the step runner (run last in, first out, at shutdown or at the first
// failing step) and adds the providers of the controllers of its routes.

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/RuntimePaths.h"
#include "app/lifecycle/StepRunner.h"

namespace arvane::core {
class ISecretStore;
class ConfigService;
class EnvironmentSecrets;
class ProjectConfig;
class TagGroupManager;
class TagManager;
struct RuntimeBundle;
}  // namespace arvane::core

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::drivers {
class DeviceConnectionManager;
}

namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::services {
class TagAccessPolicy;
class IdempotencyStore;
class TagService;
}  // namespace arvane::services

namespace arvane::signatures {
class ESignatureService;
}

namespace arvane::outbound {
class OutboundHttp;
class OutboundPolicy;
}  // namespace arvane::outbound

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::api {
class ControllerProviders;
class WorkspaceGate;
struct ConfigLiveHooks;
struct RestServerOptions;
}  // namespace arvane::api

namespace arvane::api::system_endpoints {
struct AuditChainAccess;
}

namespace arvane::app {

// What a feature hands the core, filled by the feature that owns it while it
// starts and read when the core's controllers are made. Each is null while
// its feature is not in the list or did not start it.
struct FeatureExports {
    // The signatures feature: the sign-and-execute service (for proposals
    // that ask for a signature) and its chain (for the system routes).
    signatures::ESignatureService* eSignatures = nullptr;
    const api::system_endpoints::AuditChainAccess* auditChain = nullptr;
    // The OPC UA server feature's engine, which the security profile switches.
    opcua_server::OpcUaServerEngine* opcUaServer = nullptr;
};

// The core as a feature sees it while it starts, as far as the start-up has
// come at the feature's phase. Everything here but the start-up document
// outlives every feature.
struct FeatureCore {
    core::ConfigService& config;
    // The project document as loaded at start-up; only while `start` runs.
    const nlohmann::json& startupDocument;
    // Its typed reading, with secrets resolved; null before it is loaded.
    core::ProjectConfig* project = nullptr;
    // Where the configuration routes hand saved settings a feature applies
    // live; null before the API phases.
    api::ConfigLiveHooks* liveHooks = nullptr;
    core::ISecretStore* secrets = nullptr;
    // Null before the tag engine's phase (the audit logger: before the script engine's).
    security::auth::AuthManager* auth = nullptr;
    security::AuditLogger* audit = nullptr;
    services::TagService* tags = nullptr;
    // Who may read and write which tag, for every door alike.
    services::TagAccessPolicy* tagAccess = nullptr;
    // The tag service's store of keyed replies, which keyed signings share.
    services::IdempotencyStore* idempotency = nullptr;
    // The devices feature's connections; null before the tag engine's phase.
    drivers::DeviceConnectionManager* devices = nullptr;
    // The running side of the security profile (chain, verifications,
    // limits); null before the API phases.
    settings::SecurityLiveState* securityLive = nullptr;
    const core::EnvironmentSecrets* environment = nullptr;
    // The tags, the expression engine, the UDTs and the device tag registry
    // the loader made, and the scripts it read (which the scripting feature's
    // engine takes); null before the project is loaded.
    core::RuntimeBundle* runtime = nullptr;
    core::TagManager* tagManager = nullptr;
    // Null before the tag engine's step.
    core::TagGroupManager* tagGroups = nullptr;
    // The guarded client of the gateway's own HTTP calls; null before the
    // script engine's step.
    outbound::OutboundHttp* outbound = nullptr;
    // Which optional workspaces are withheld, for the routes of a workspace;
    // null before the API phases.
    const api::WorkspaceGate* workspaceGate = nullptr;
    // Whether this start migrated the project file.
    bool projectMigrated = false;
    const RuntimePaths& paths;
    // The policy of the gateway's own HTTP calls in force now; null until
    // the outbound client is made.
    std::function<std::shared_ptr<const outbound::OutboundPolicy>()> outboundPolicy = {};
    StepRunner& steps;
    // Stops the web server (once; later calls return at once). A stop action
    // that releases what handlers use calls it first, so no reply under way
    // finds its objects gone. Empty before the server runs.
    std::function<void()> stopServer = {};
    // Where a feature hands the core what it offers; null: nowhere.
    FeatureExports* exports = nullptr;
};

// When a feature starts, in the order of the gateway's start-up: while the
// project loads, once it is migrated and before its tags are made; before the
// web server is made (its options read the feature); once it listens, before
// the scripts run; with the script engine, before authentication; once the
// tag engine is built, before it runs; after that, before the API; with the
// API, before the controllers are made; once they are made, before the gate
// opens. The features of one phase start in list order, and a feature's
// phase is never earlier than the phase of one listed before it.
enum class FeaturePhase {
    WithProject,
    BeforeServer,
    AfterServer,
    WithScripts,
    WithDevices,
    AfterDevices,
    WithApi,
    AfterApi,
};

class Feature {
public:
    virtual ~Feature() = default;

    virtual std::string_view name() const = 0;
    virtual FeaturePhase phase() const { return FeaturePhase::WithApi; }
    // Makes the feature's objects and pushes their stop actions on
    // `core.steps`. An error text stops the start-up.
    virtual StepResult start(const FeatureCore& core) = 0;
    // For a BeforeServer feature: what the web server reads from it.
    virtual void configureServer(api::RestServerOptions&) {}
    // Adds the rows and providers of the controllers whose objects the
    // feature owns, made from them and from `core`, one
    // `providers.add(api::k<Name>Row, provider)` each: that line is what puts
    // the row in the route table. Called once every feature started, before
    // the server is activated, and also before anything started (the objects
    // still missing), to gather the table the web server declares: so it adds
    // every row every time, whatever is missing, and reads what it needs when
    // a provider runs; a provider that makes nothing leaves its routes
    // answering 503.
    virtual void addControllers(api::ControllerProviders&, const FeatureCore&) {}
    // Ends work under way whose replies go out over the web server; called,
    // newest feature first, before the server stops. May run more than once.
    virtual void quiesce() {}
};

}  // namespace arvane::app
