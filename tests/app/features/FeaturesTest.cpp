#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "api/RecordProviders.h"
#include "api/KordoServices.h"
#include "api/ConfigLiveHooks.h"
#include "settings/SecurityLiveState.h"
#include "app/features/Features.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/notifications/NotificationsFeature.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "historian/Historian.h"
#include "notifications/AlarmNotificationService.h"
#include "outbound/OutboundHttp.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TempDir.h"
#include "video/CameraService.h"

namespace arvane::app {
namespace {

using nlohmann::json;

// Each feature is one line in the list: started as the bootstrap starts it,
// it hands its objects to the controllers of its routes (so those routes no
// longer answer as unwired), follows saves of its section itself, and
// everything it started stops through the step runner.
TEST(Features, EachOneReachesItsRoutesFollowsItsSectionAndStopsThroughTheSteps) {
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
    store.save(paths.projectPath, json{{"schemaVersion", 5},
                                       {"cameras", json::array({{{"id", "a"}, {"kind", "mjpeg"}}})},
                                       {"opcuaServer", {{"enabled", false}}}});
    core::ConfigService config(store, paths.projectPath);
    const json document = *config.document();
    StepRunner steps;
    api::ConfigLiveHooks hooks;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    services::TagService tags(policy, idempotency);
    settings::SecurityLiveState live;
    // The tags as the loader makes them (without a script engine), and the
    // gateway's own HTTP client.
    core::RuntimeBundle runtime = core::ConfigLoader(paths.projectPath.string()).load(config);
    outbound::OutboundHttp outbound;
    const FeatureCore core{.config = config,
                           .startupDocument = document,
                           .liveHooks = &hooks,
                           .tags = &tags,
                           .securityLive = &live,
                           .runtime = &runtime,
                           .tagManager = runtime.tagManager.get(),
                           .outbound = &outbound,
                           .paths = paths,
                           .steps = steps};

    auto features = gatewayFeatures();
    std::set<std::string> names;
    api::KordoServices services;
    // The list is the start order: no feature's phase comes before the phase
    // of one listed before it.
    for (std::size_t i = 1; i < features.size(); ++i)
        EXPECT_LE(features[i - 1]->phase(), features[i]->phase()) << features[i]->name();
    for (const auto phase : {FeaturePhase::WithProject, FeaturePhase::BeforeServer, FeaturePhase::AfterServer, FeaturePhase::WithScripts,
                             FeaturePhase::WithDevices, FeaturePhase::AfterDevices, FeaturePhase::WithApi, FeaturePhase::AfterApi})
        for (const auto& feature : features) {
            if (feature->phase() != phase) continue;
            EXPECT_TRUE(names.emplace(feature->name()).second) << feature->name();
            EXPECT_EQ(feature->start(core), std::nullopt) << feature->name();
        }
    for (const auto& feature : features) feature->provide(services);
    const std::initializer_list<std::pair<const char*, const void*>> handed = {
        {"maps", services.mapService},
        {"discovery", services.discoverySearches},
        {"OPC UA server", services.opcUaServerEngine},
        {"SSO", services.oidcService},
        {"alarms", services.alarmManager},
        {"devices", services.deviceConnectionManager},
        {"source control", services.sourceControl},
        {"AI", services.aiService},
        {"MCP", services.mcpService},
        {"AI backups", services.aiBackupHooks},
        {"mail", services.mailSender},
        {"SMS", services.smsSender},
        {"voice", services.voiceSender},
        {"notifications", services.notifications},
        {"report runs", services.reportRunner},
        {"report store", services.reportRunStore},
        {"WebSocket sessions", services.clientSessions},
        {"WebSocket notices", services.clientNotices},
    };
    for (const auto& [what, object] : handed) EXPECT_NE(object, nullptr) << what;
    EXPECT_TRUE(static_cast<bool>(hooks.ssoChanged));
    EXPECT_TRUE(static_cast<bool>(hooks.origins.setAllowedOrigins));
    ASSERT_NE(services.historian, nullptr);
    EXPECT_TRUE(services.historian->isRunning());
    const auto* notifications = findFeature<NotificationsFeature>(features);
    ASSERT_NE(notifications, nullptr);
    ASSERT_NE(notifications->service(), nullptr);
    EXPECT_FALSE(notifications->service()->notificationConfig().enabled);
    ASSERT_NE(services.cameraService, nullptr);
    EXPECT_EQ(services.cameraService->cameras().size(), 1u);

    // The controllers of the features' routes are made from what they handed over.
    services.configService = &config;
    const auto wired = api::wireAllControllers(api::providersFromRecord(services), {});
    for (const char* route : {"MapController::getTile", "DeviceDiscoveryController::discover",
                              "CameraController::list", "OpcUaServerController::getConfig", "OidcController::status",
                              "ESignatureController::signAndExecute", "AlarmController::getActive",
                              "HistorianController::getHistory", "ReportRunController::listRuns",
                              "NotificationController::getConfig", "SmtpConfigController::getConfig",
                              "SmsConfigController::getConfig", "DeviceController::getDevices",
                              "McpController::post"}) {
        SCOPED_TRACE(route);
        EXPECT_NE(api::findRouteAccess(route), nullptr);
        const std::string_view name(route);
        EXPECT_NE(wired->find(name.substr(0, name.find("::")), name.substr(name.find("::") + 2)), nullptr);
    }

    config.update([](json& doc) {
        doc["cameras"] = json::array({{{"id", "b"}, {"kind", "hls"}}, {{"id", "c"}, {"kind", "file"}}});
        doc["notification"] = {{"enabled", true}};
        return true;
    });
    EXPECT_EQ(services.cameraService->cameras().size(), 2u);
    EXPECT_TRUE(notifications->service()->notificationConfig().enabled);

    for (auto it = features.rbegin(); it != features.rend(); ++it) (*it)->quiesce();
    EXPECT_GT(steps.pendingActions(), 0u);
    steps.runTeardown();
    EXPECT_EQ(steps.pendingActions(), 0u);
    EXPECT_FALSE(static_cast<bool>(hooks.ssoChanged));
    EXPECT_FALSE(services.historian->isRunning());
    // Unsubscribed: a later save no longer reaches the cameras.
    config.update([](json& doc) {
        doc["cameras"] = json::array();
        doc["notification"] = {{"enabled", false}};
        return true;
    });
    EXPECT_EQ(services.cameraService->cameras().size(), 2u);
    EXPECT_TRUE(notifications->service()->notificationConfig().enabled);
}

}  // namespace
}  // namespace arvane::app
