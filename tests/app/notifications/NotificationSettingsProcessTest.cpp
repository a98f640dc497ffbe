// The notification settings of the real gateway: a save over REST lands in the
// project file and in the running notification service, and a refused save
// changes neither.
#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/ProcessSupport.h"

namespace {

using kordo_test::boundPort;
using nlohmann::json;

const std::string kKordo = KORDO_BINARY_DIR "/src/kordo";
const std::string kJwtSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class NotificationSettingsProcess : public kordo_test::DataDirTest {
protected:
    NotificationSettingsProcess() : DataDirTest("kordo-notification-settings") {}
};

TEST_F(NotificationSettingsProcess, ASaveIsStoredAndAppliedLive) {
    const json project = {{"schemaVersion", 5},
                          {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = kordo_test::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());
    const std::map<std::string, std::string> headers = {{"Authorization", bearer},
                                                        {"Content-Type", "application/json"}};
    kordo_test::ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}},
                                   "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    auto reply = kordo_test::httpRequest(port, "GET", "/api/config/notifications", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body), json::parse(R"({"notification":{}})"));

    const json refused = json::parse(R"({"enabled": true, "contacts": [{"id": "lead", "email": "lead@plant.example"}],
        "rosters": [{"id": "day", "entries": [{"contact": "bob", "channels": ["email"]}]}]})");
    reply = kordo_test::httpRequest(port, "PUT", "/api/config/notifications", headers, refused.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(json::parse(reply->body)["error"], "Notification configuration has dangling references");

    json section = refused;
    section["rosters"][0]["entries"][0]["contact"] = "lead";
    reply = kordo_test::httpRequest(port, "PUT", "/api/config/notifications", headers,
                                    json{{"notification", section}}.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(json::parse(reply->body)["warnings"], json::array());
    EXPECT_TRUE(kordo.waitForOutput("[NotificationController] Live config re-applied after save.")) << kordo.output();

    reply = kordo_test::httpRequest(port, "GET", "/api/config/notifications", headers);
    ASSERT_TRUE(reply);
    const json stored = json::parse(reply->body)["notification"];
    EXPECT_TRUE(stored["enabled"].get<bool>());
    EXPECT_EQ(stored["contacts"][0]["email"], "lead@plant.example");
    EXPECT_EQ(stored["rosters"][0]["entries"][0]["contact"], "lead");

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
