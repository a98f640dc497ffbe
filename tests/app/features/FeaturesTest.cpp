#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "api/ControllerProviders.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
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
// it adds the providers of the controllers of its routes, made from its own
// objects (so those routes no longer answer as unwired), follows saves of its section itself, and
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
    security::auth::AuthManager auth(std::string(32, 'k'), 1800, (dir / "users.json").string(), 3600,
                                     (dir / "refresh.json").string());
    FeatureExports exports;
    const FeatureCore core{.config = config,
                           .startupDocument = document,
                           .liveHooks = &hooks,
                           .auth = &auth,
                           .tags = &tags,
                           .securityLive = &live,
                           .paths = paths,
                           .steps = steps,
                           .exports = &exports};

    auto features = gatewayFeatures();
    std::set<std::string> names;
    for (const auto phase : {FeaturePhase::BeforeServer, FeaturePhase::WithApi})
        for (const auto& feature : features) {
            if (feature->phase() != phase) continue;
            EXPECT_TRUE(names.emplace(feature->name()).second) << feature->name();
            EXPECT_EQ(feature->start(core), std::nullopt) << feature->name();
        }
    api::ControllerProviders providers;
    for (const auto& feature : features) feature->addControllers(providers, core);
    EXPECT_NE(exports.opcUaServer, nullptr);
    EXPECT_TRUE(static_cast<bool>(hooks.ssoChanged));

    // The controllers of the features' routes are made from the features' own objects.
    const auto wired = api::wireAllControllers(providers, {});
    for (const char* route : {"MapController::getTile", "DeviceDiscoveryController::discover",
                              "CameraController::list", "OpcUaServerController::getConfig", "OidcController::status",
                              "ESignatureController::signAndExecute"}) {
        SCOPED_TRACE(route);
        EXPECT_NE(api::findRouteAccess(route), nullptr);
        const std::string_view name(route);
        EXPECT_NE(wired->find(name.substr(0, name.find("::")), name.substr(name.find("::") + 2)), nullptr);
    }
    ASSERT_TRUE(auth.addUser("vic", "Correct-Horse-42", "Viewer"));
    const std::string viewer = "Bearer " + auth.issueTokenFor("vic", "Viewer").value_or("");
    // The cameras as the camera routes list them.
    const auto listed = [&] {
        auto req = web::HttpRequest::newRequest();
        req->addHeader("Authorization", viewer);
        std::promise<web::HttpResponsePtr> reply;
        (*wired->find("CameraController", "list"))(
            req, [&reply](const web::HttpResponsePtr& r) { reply.set_value(r); }, {});
        const auto answer = reply.get_future().get();
        EXPECT_EQ(answer->status(), 200);
        return json::parse(answer->body())["cameras"].size();
    };
    EXPECT_EQ(listed(), 1u);

    config.update([](json& doc) {
        doc["cameras"] = json::array({{{"id", "b"}, {"kind", "hls"}}, {{"id", "c"}, {"kind", "file"}}});
        return true;
    });
    EXPECT_EQ(listed(), 2u);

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
    EXPECT_EQ(listed(), 2u);
}

}  // namespace
}  // namespace arvane::app
