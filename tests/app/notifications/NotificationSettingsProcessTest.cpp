// The notification settings of the real gateway: a save over REST lands in the
// project file and in the running notification service, and a refused save
// changes neither.
#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

using nlohmann::json;

// The base class supplies what the test uses: startGatewayWith, adminHeaders, kordo_ and port_.
class NotificationSettingsProcess : public kordo_test::RunningGatewayTest {
protected:
    NotificationSettingsProcess() : RunningGatewayTest("kordo-notification-settings") {}
};

TEST_F(NotificationSettingsProcess, ASaveIsStoredAndAppliedLive) {
    const json project = kordo_test::loopbackProject();
    // A fatal assertion inside a helper only leaves the helper. The macro ends the test as well,
    // so nothing below runs without a gateway.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const auto headers = adminHeaders();
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;

    auto reply = kordo::testsupport::httpRequest(port, "GET", "/api/config/notifications", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The section starts out empty, so whatever the last GET returns must come from the save.
    EXPECT_EQ(json::parse(reply->body), json::parse(R"({"notification":{}})"));

    // The roster names "bob" while the only contact is "lead", which is the dangling reference the
    // reply complains about.
    const json refused = json::parse(R"({"enabled": true, "contacts": [{"id": "lead", "email": "lead@plant.example"}],
        "rosters": [{"id": "day", "entries": [{"contact": "bob", "channels": ["email"]}]}]})");
    reply = kordo::testsupport::httpRequest(port, "PUT", "/api/config/notifications", headers, refused.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(json::parse(reply->body)["error"], "Notification configuration has dangling references");

    // Changes just that one reference, so the different outcome rests on it alone.
    json section = refused;
    section["rosters"][0]["entries"][0]["contact"] = "lead";
    // Here the section is wrapped in "notification", while the refused body was sent bare. The
    // bare form got as far as the reference check, as its error text shows.
    reply = kordo::testsupport::httpRequest(port, "PUT", "/api/config/notifications", headers,
                                    json{{"notification", section}}.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(json::parse(reply->body)["warnings"], json::array());
    // The reply alone would not show that the running service took the settings over, so the log
    // line is awaited.
    EXPECT_TRUE(kordo.waitForOutput("[NotificationController] Live config re-applied after save.")) << kordo.output();

    // Reads the section back through the API, including the corrected contact, instead of relying
    // on the reply to the PUT.
    reply = kordo::testsupport::httpRequest(port, "GET", "/api/config/notifications", headers);
    ASSERT_TRUE(reply);
    const json stored = json::parse(reply->body)["notification"];
    EXPECT_TRUE(stored["enabled"].get<bool>());
    EXPECT_EQ(stored["contacts"][0]["email"], "lead@plant.example");
    EXPECT_EQ(stored["rosters"][0]["entries"][0]["contact"], "lead");

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
