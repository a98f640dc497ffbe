// The camera service follows saves of the project (the console's save, a
// restore): a valid cameras section replaces the cameras, an invalid one
// leaves the running ones as they are, and other sections are not its business.

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/cameras/CameraWiring.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "support/TempDir.h"
#include "video/CameraService.h"

namespace {

using nlohmann::json;

TEST(CameraWiring, SavesOfTheCamerasSectionReachTheService) {
    const kordo::testsupport::TempDir dir("camera-wiring");
    const auto project = dir / "arvane_project.json";
    arvane::core::ConfigStore store;
    store.save(project, json{{"schemaVersion", 5}, {"cameras", json::array({{{"id", "a"}, {"kind", "mjpeg"}}})}});
    arvane::core::ConfigService config(store, project);
    arvane::video::CameraService cameras;
    arvane::app::wireCameraService(cameras, *config.document(), project, nullptr);
    ASSERT_EQ(cameras.cameras().size(), 1u);
    const auto subscription = arvane::app::followCameraSaves(cameras, &config);

    config.update([](json& doc) {
        doc["cameras"] = json::array({{{"id", "b"}, {"kind", "hls"}}, {{"id", "c"}, {"kind", "file"}}});
        return true;
    });
    ASSERT_EQ(cameras.cameras().size(), 2u);
    EXPECT_EQ(cameras.cameras()[0].id, "b");
    config.update([](json& doc) {
        doc["cameras"] = json::array({{{"id", "B!"}, {"kind", "hls"}}});
        return true;
    });
    EXPECT_EQ(cameras.cameras().size(), 2u);
    config.unsubscribe(subscription);
}

// The relay's stored settings stay in the configuration reply whether or not
// the relay can run here, and follow saves in both cases.
TEST(CameraWiring, RelaySettingsAreShownAndFollowSavesWhenTheRelayCannotRun) {
    for (const bool runs : {false, true}) {
        const kordo::testsupport::TempDir dir(runs ? "camera-relay-runs" : "camera-relay-off");
        const auto project = dir / "arvane_project.json";
        arvane::core::ConfigStore store;
        store.save(project, json{{"schemaVersion", 5}, {"cameraRelay", {{"maxSessions", 7}}}});
        arvane::core::ConfigService config(store, project);
        arvane::video::CameraService cameras;
        std::optional<std::string> disabled;
        if (!runs) disabled = "the media library is not linked";
        auto relay = arvane::app::wireCameraService(cameras, *config.document(), project, nullptr, disabled);
        ASSERT_NE(relay, nullptr);
        if (!runs && cameras.relayStatus()["available"] == true) FAIL() << "the relay runs although it was disabled";
        if (runs && cameras.relayStatus()["available"] != true) continue;  // no media library in this build
        EXPECT_EQ(cameras.relayStatus()["options"]["maxSessions"], 7) << cameras.relayStatus().dump();
        const auto subscription = arvane::app::followCameraSaves(cameras, &config, relay);
        relay.reset();
        config.update([](json& doc) {
            doc["cameraRelay"] = {{"maxSessions", 9}};
            return true;
        });
        EXPECT_EQ(cameras.relayStatus()["options"]["maxSessions"], 9) << cameras.relayStatus().dump();
        config.unsubscribe(subscription);
    }
}

}  // namespace
