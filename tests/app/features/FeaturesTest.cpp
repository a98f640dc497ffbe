/*
 * Takes the gateway's whole feature list through one life in a single process: start by phase,
 * controller wiring, a live save, then quiesce and teardown. One FeatureCore gives the features
 * the same config service, step runner, hooks and exports, and the checks read what the features
 * left in those shared objects. Camera requests call the wired handler directly instead of going
 * through a socket. Order matters: controllers are wired only after the start loop, and objects
 * and handlers fetched while running are used again after teardown, so the feature list has to
 * stay alive to the end.
 */
#include <future>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ConfigLiveHooks.h"
#include "api/ControllerProviders.h"
#include "api/ControllerRegistry.h"
#include "api/server/BodyAdmission.h"
#include "api/workspaces/WorkspaceGate.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "app/features/Features.h"
#include "app/features/ai/AiFeature.h"
#include "app/features/alarms/AlarmsFeature.h"
#include "app/features/devices/DevicesFeature.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/notifications/NotificationsFeature.h"
#include "app/features/reports/ReportsFeature.h"
#include "app/features/senders/SendersFeature.h"
#include "app/features/source_control/SourceControlFeature.h"
#include "app/features/websocket/WebSocketFeature.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "historian/Historian.h"
#include "notifications/AlarmNotificationService.h"
#include "outbound/OutboundHttp.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "settings/SecurityLiveState.h"
#include "support/TempDir.h"
#include "video/CameraService.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::app {
namespace {

using nlohmann::json;

// Each feature is one line in the list: started as the bootstrap starts it,
// it adds the providers of the controllers of its routes, made from its own
// objects (so those routes no longer answer as unwired), follows saves of its section itself, and
// everything it started stops through the step runner.
TEST(Features, EachOneReachesItsRoutesFollowsItsSectionAndStopsThroughTheSteps) {
    // Declared first and so destroyed last, after the stores and databases below that keep their
    // files in it.
    const kordo::testsupport::TempDir dir("features");
    RuntimePaths paths;
    paths.dataDir = dir.path();
    paths.projectPath = dir / "arvane_project.json";
    paths.certsDir = dir / "certs";
    paths.alarmsDbPath = dir / "alarms.db";
    paths.historyBufferDbPath = dir / "history_buffer.db";
    paths.historyDbPath = dir / "arvane_history.db";
    paths.assetsDir = dir / "assets";
    core::ConfigStore store;
    // Saved before the config service is built on the same path. The single camera is what the
    // first listing counts. The file has no notification section, and the OPC UA server is
    // switched off.
    store.save(paths.projectPath, json{{"schemaVersion", 5},
                                       {"cameras", json::array({{{"id", "a"}, {"kind", "mjpeg"}}})},
                                       {"opcuaServer", {{"enabled", false}}}});
    core::ConfigService config(store, paths.projectPath);
    // A copy, so the save made later through config does not alter the document the features were
    // started with.
    const json document = *config.document();
    StepRunner steps;
    api::ConfigLiveHooks hooks;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    services::TagService tags(policy, idempotency);
    settings::SecurityLiveState live;
    security::auth::AuthManager auth(std::string(32, 'k'), 1800, (dir / "users.json").string(), 3600,
                                     (dir / "refresh.json").string());
    security::AuditLogger audit{(dir / "audit.db").string()};
    api::WorkspaceGate workspaces;
    FeatureExports exports;
    // The tags as the loader makes them, and the gateway's own HTTP client.
    // Without a project read the scripting feature makes no script engine.
    core::RuntimeBundle runtime = core::ConfigLoader(paths.projectPath.string()).load(config);
    outbound::OutboundHttp outbound;
    // This holds addresses of the locals above, so they must outlive whatever keeps them. The
    // feature list is declared further down and is therefore destroyed before them. The tag
    // manager is passed as a plain pointer, and runtime stays its owner.
    const FeatureCore core{.config = config,
                           .startupDocument = document,
                           .liveHooks = &hooks,
                           .auth = &auth,
                           .audit = &audit,
                           .tags = &tags,
                           .securityLive = &live,
                           .runtime = &runtime,
                           .tagManager = runtime.tagManager.get(),
                           .outbound = &outbound,
                           .workspaceGate = &workspaces,
                           .paths = paths,
                           .steps = steps,
                           .exports = &exports};

    auto features = gatewayFeatures();
    std::set<std::string> names;
    // The list is the start order: no feature's phase comes before the phase
    // of one listed before it.
    for (std::size_t i = 1; i < features.size(); ++i)
        EXPECT_LE(features[i - 1]->phase(), features[i]->phase()) << features[i]->name();
    // The phases are walked in order, and for each one the list is scanned from the front, so
    // features that share a phase start in list order. A phase left out of this list would leave
    // its features unstarted.
    for (const auto phase :
         {FeaturePhase::WithProject, FeaturePhase::BeforeServer, FeaturePhase::AfterServer, FeaturePhase::WithScripts,
          FeaturePhase::WithDevices, FeaturePhase::AfterDevices, FeaturePhase::WithApi, FeaturePhase::AfterApi})
        for (const auto& feature : features) {
            if (feature->phase() != phase) continue;
            // The insert reports false for a name already in the set, so two features with the
            // same name fail here.
            EXPECT_TRUE(names.emplace(feature->name()).second) << feature->name();
            EXPECT_EQ(feature->start(core), std::nullopt) << feature->name();
        }
    // Filled after the start loop, because the providers hand out objects that the features make
    // when they start.
    api::ControllerProviders providers;
    for (const auto& feature : features) feature->addControllers(providers, core);
    // Started, the features add the very rows they add before anything
    // starts: the tail of the table the gateway declares, after the core's.
    const auto table = gatewayRouteTable();
    // Taking the last n elements of a span is undefined when n exceeds its size, so the size is
    // asserted first. With a table of 10 rows and 3 rows from the features, rows 8 to 10 would be
    // compared.
    ASSERT_GE(table.size(), providers.rows().size());
    EXPECT_EQ(api::rowNames(providers.rows()), api::rowNames(std::span(table).last(providers.rows().size())));
    // The server object is exported even though the project has it disabled.
    EXPECT_NE(exports.opcUaServer, nullptr);
    // The cast asks whether a callback is set, without calling it. Teardown must empty ssoChanged
    // again, which is checked near the end.
    EXPECT_TRUE(static_cast<bool>(hooks.ssoChanged));
    EXPECT_TRUE(static_cast<bool>(hooks.origins.setAllowedOrigins));
    // What the core and the other features reach through each feature.
    const std::initializer_list<std::pair<const char*, const void*>> reached = {
        {"alarms", featureObject(features, &AlarmsFeature::manager)},
        {"history", featureObject(features, &HistoryFeature::historian)},
        {"devices", featureObject(features, &DevicesFeature::connections)},
        {"source control", featureObject(features, &SourceControlFeature::sourceControl)},
        {"AI", featureObject(features, &AiFeature::service)},
        {"MCP", featureObject(features, &AiFeature::mcp)},
        {"mail", featureObject(features, &SendersFeature::mail)},
        {"SMS", featureObject(features, &SendersFeature::sms)},
        {"notifications", featureObject(features, &NotificationsFeature::service)},
        {"report runs", featureObject(features, &ReportsFeature::runner)},
        {"WebSocket", featureObject(features, &WebSocketFeature::server)},
        {"WebSocket sessions", featureObject(features, &WebSocketFeature::sessions)},
    };
    for (const auto& [what, object] : reached) EXPECT_NE(object, nullptr) << what;
    // A plain pointer that is read again after teardown. That works because teardown stops the
    // historian while the feature list still owns it.
    const historian::Historian* history = featureObject(features, &HistoryFeature::historian);
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->isRunning());
    const notifications::AlarmNotificationService* notifications =
        featureObject(features, &NotificationsFeature::service);
    ASSERT_NE(notifications, nullptr);
    // Off because the project has no notification section yet; the save below turns it on.
    EXPECT_FALSE(notifications->notificationConfig().enabled);

    // The controllers of the features' routes are made from the features' own objects.
    const auto wired = api::wireAllControllers(providers, {});
    // Each route needs two things that are looked up apart: an access row among the features'
    // rows, and a handler in the wired controllers. Either one can be absent without the other.
    for (const char* route :
         {"MapController::getTile", "DeviceDiscoveryController::discover", "CameraController::list",
          "OpcUaServerController::getConfig", "OidcController::status", "ESignatureController::signAndExecute",
          "ReportRunController::listRuns", "NotificationController::getConfig", "SmtpConfigController::getConfig",
          "SmsConfigController::getConfig", "DeviceController::getDevices", "ScriptingApiController::describeApi",
          "TransformController::preview", "McpController::post", "AlarmController::getActive",
          "HistorianController::getConnections", "GitController::getStatus", "ProposalController::list"}) {
        SCOPED_TRACE(route);
        EXPECT_NE(api::findRouteAccess(providers.rows(), route), nullptr);
        // Split at the double colon: in CameraController::list it sits at index 16, so the class
        // is the first 16 characters and the method starts at index 18.
        const std::string_view name(route);
        EXPECT_NE(wired->find(name.substr(0, name.find("::")), name.substr(name.find("::") + 2)), nullptr);
    }
    ASSERT_TRUE(auth.addUser("vic", "Correct-Horse-42", "Viewer"));
    const std::string viewer = "Bearer " + auth.issueTokenFor("vic", "Viewer").value_or("");
    // The cameras as the camera routes list them, behind the route's access stage.
    const auto listed = [&] {
        auto req = web::HttpRequest::newRequest();
        req->addHeader("Authorization", viewer);
        // The handler answers through a callback, so a promise turns the answer into a return
        // value. Waiting on its future also keeps reply, which the callback holds by reference,
        // alive until the answer is there. A refusal by the access stage goes into the same
        // promise and shows up as a wrong status instead of an endless wait.
        std::promise<web::HttpResponsePtr> reply;
        if (auto refusal =
                api::routeAccessAnswer(req, wired->controller("CameraController"), "list", {},
                                       api::findRouteAccess(providers.rows(), "CameraController::list"), auth, false))
            reply.set_value(refusal);
        else
            (*wired->find("CameraController", "list"))(
                req, [&reply](const web::HttpResponsePtr& r) { reply.set_value(r); }, {});
        const auto answer = reply.get_future().get();
        EXPECT_EQ(answer->status(), 200);
        return json::parse(answer->body())["cameras"].size();
    };
    EXPECT_EQ(listed(), 1u);

    // One save changes two sections, so two features have to pick up their own part of it: the
    // cameras go from one to two, and notifications go from off to on.
    config.update([](json& doc) {
        doc["cameras"] = json::array({{{"id", "b"}, {"kind", "hls"}}, {{"id", "c"}, {"kind", "file"}}});
        doc["notification"] = {{"enabled", true}};
        return true;
    });
    // Read straight after the save without waiting, so the followers must have applied it by the
    // time update returns.
    EXPECT_EQ(listed(), 2u);
    EXPECT_TRUE(notifications->notificationConfig().enabled);

    // Backwards through the start order, so a feature goes quiet before the ones listed ahead of
    // it, which it may rely on.
    for (auto it = features.rbegin(); it != features.rend(); ++it) (*it)->quiesce();
    // Starting the features must have left stop actions with the step runner. Without this check,
    // the zero expected after teardown could also mean that nothing was ever registered.
    EXPECT_GT(steps.pendingActions(), 0u);
    steps.runTeardown();
    EXPECT_EQ(steps.pendingActions(), 0u);
    // A hook left in place would let a later save call into a feature that has stopped.
    EXPECT_FALSE(static_cast<bool>(hooks.ssoChanged));
    EXPECT_FALSE(history->isRunning());
    // Unsubscribed: a later save no longer reaches the cameras.
    config.update([](json& doc) {
        doc["cameras"] = json::array();
        doc["notification"] = {{"enabled", false}};
        return true;
    });
    // The save asked for no cameras and for notifications off, so the old values, 2 and true, show
    // that neither follower ran.
    EXPECT_EQ(listed(), 2u);
    EXPECT_TRUE(notifications->notificationConfig().enabled);
}

}  // namespace
}  // namespace arvane::app
