// The security headers follow the map settings through the real kordo
// process: each web thread keeps the headers it last built, and a save of
// the maps section must still show in the very next reply of every open
// connection, whichever thread serves it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "support/ProcessSupport.h"
#include "web/support/RawConnection.h"

namespace kordo_test {
namespace {

using kordo::testsupport::RawConnection;
using nlohmann::json;

// The value of header `name` in the head of `reply`, "" when absent.
std::string headerIn(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + 4 + name.size();
    return reply.substr(start, reply.find("\r\n", start) - start);
}

class MapHeadersProcessTest : public RunningGatewayTest {
protected:
    MapHeadersProcessTest() : RunningGatewayTest("kordo-map-headers") {}
    void SetUp() override {
        RunningGatewayTest::SetUp();
        startGatewayWith(loopbackProject());
    }
};

TEST_F(MapHeadersProcessTest, ASavedMapSettingShowsInTheNextReplyOfEveryConnection) {
    // More connections than web threads, each served once so that every
    // thread has built and kept its headers before the change.
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < 8; ++i) connections.push_back(std::make_unique<RawConnection>(port_));
    const auto healthOn = [](RawConnection& connection) {
        if (!connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::string();
        return connection.readReply();
    };
    const std::string tileSources = "img-src 'self' data: blob: https://tiles.example.org";
    struct Step {
        const char* name;
        json maps;
        bool tileHost;
        const char* referrer;
    };
    const Step steps[] = {
        {"before", json(), false, "no-referrer"},
        {"a tile host", {{"source", "none"}, {"onlineHosts", {"https://tiles.example.org"}}}, true, "no-referrer"},
        {"an online map key",
         {{"source", "none"}, {"googleApiKey", "browser-key"}},
         true,
         "strict-origin-when-cross-origin"},
        {"both gone", {{"source", "none"}, {"googleApiKey", ""}, {"onlineHosts", json::array()}}, false, "no-referrer"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.maps.is_null()) {
            const auto saved = requestAs(bearer_, "PUT", "/api/config/maps", step.maps);
            ASSERT_EQ(saved.status, 200) << saved.body;
            const auto policy = saved.headers.find("content-security-policy");
            ASSERT_NE(policy, saved.headers.end());
            EXPECT_EQ(policy->second.find(tileSources) != std::string::npos, step.tileHost) << policy->second;
        }
        for (auto& connection : connections) {
            const std::string reply = healthOn(*connection);
            ASSERT_EQ(kordo::testsupport::statusOf(reply), 200) << reply;
            const std::string policy = headerIn(reply, "Content-Security-Policy");
            EXPECT_EQ(policy.find(tileSources) != std::string::npos, step.tileHost) << policy;
            EXPECT_EQ(policy.find("https://maps.googleapis.com") != std::string::npos,
                      std::string(step.referrer) != "no-referrer")
                << policy;
            EXPECT_EQ(headerIn(reply, "Referrer-Policy"), step.referrer);
            EXPECT_EQ(headerIn(reply, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(headerIn(reply, "X-Frame-Options"), "DENY");
        }
    }
}

}  // namespace
}  // namespace kordo_test
