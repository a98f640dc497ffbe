#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "api/RecordProviders.h"
#include "api/KordoServices.h"
#include "api/ConfigLiveHooks.h"
#include "settings/SecurityLiveState.h"
#include "app/features/Features.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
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
    const FeatureCore core{.config = config,
                           .startupDocument = document,
                           .liveHooks = &hooks,
                           .tags = &tags,
                           .securityLive = &live,
                           .paths = paths,
                           .steps = steps};

    auto features = gatewayFeatures();
    std::set<std::string> names;
    api::KordoServices services;
    for (const auto phase : {FeaturePhase::BeforeServer, FeaturePhase::WithApi})
        for (const auto& feature : features) {
            if (feature->phase() != phase) continue;
            EXPECT_TRUE(names.emplace(feature->name()).second) << feature->name();
            EXPECT_EQ(feature->start(core), std::nullopt) << feature->name();
        }
    for (const auto& feature : features) feature->provide(services);
    EXPECT_NE(services.mapService, nullptr);
    EXPECT_NE(services.discoverySearches, nullptr);
    EXPECT_NE(services.opcUaServerEngine, nullptr);
    EXPECT_NE(services.oidcService, nullptr);
    EXPECT_TRUE(static_cast<bool>(hooks.ssoChanged));
    ASSERT_NE(services.cameraService, nullptr);
    EXPECT_EQ(services.cameraService->cameras().size(), 1u);

    // The controllers of the features' routes are made from what they handed over.
    services.configService = &config;
    const auto wired = api::wireAllControllers(api::providersFromRecord(services), {});
    for (const char* route : {"MapController::getTile", "DeviceDiscoveryController::discover",
                              "CameraController::list", "OpcUaServerController::getConfig", "OidcController::status",
                              "ESignatureController::signAndExecute"}) {
        SCOPED_TRACE(route);
        EXPECT_NE(api::findRouteAccess(route), nullptr);
        const std::string_view name(route);
        EXPECT_NE(wired->find(name.substr(0, name.find("::")), name.substr(name.find("::") + 2)), nullptr);
    }

    config.update([](json& doc) {
        doc["cameras"] = json::array({{{"id", "b"}, {"kind", "hls"}}, {{"id", "c"}, {"kind", "file"}}});
        return true;
    });
    EXPECT_EQ(services.cameraService->cameras().size(), 2u);

    for (auto it = features.rbegin(); it != features.rend(); ++it) (*it)->quiesce();
    EXPECT_GT(steps.pendingActions(), 0u);
    steps.runTeardown();
    EXPECT_EQ(steps.pendingActions(), 0u);
    EXPECT_FALSE(static_cast<bool>(hooks.ssoChanged));
    // Unsubscribed: a later save no longer reaches the cameras.
    config.update([](json& doc) {
        doc["cameras"] = json::array();
        return true;
    });
    EXPECT_EQ(services.cameraService->cameras().size(), 2u);
}

}  // namespace
}  // namespace arvane::app
