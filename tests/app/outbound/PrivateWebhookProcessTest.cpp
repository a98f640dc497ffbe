// The running gateway against a receiver on another host with a private
// address (a network namespace behind a veth pair): with private ranges
// blocked, an alarm's webhook is refused; once the outbound settings allow
// that range, the next alarm's webhook arrives.
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "support/LoopbackHttpServer.h"
#include "support/PeerNamespace.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Names this suite's run for the base fixture, which starts the gateway and keeps its output for
// the log checks.
class PrivateWebhookProcess : public kordo_test::RunningGatewayTest {
protected:
    PrivateWebhookProcess() : RunningGatewayTest("kordo-private-webhook") {}
};

// Builds a numeric tag that starts at 0 with a high limit of 80. The alarm message contains the
// path, so tag B gives the text B high and a received webhook shows which tag caused it.
json alarmedTag(const std::string& path) {
    return {{"path", path}, {"type", "memory"}, {"dataType", "double"}, {"value", 0.0},
            {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"},
                                {"message", path + " high"}}}}}};
}

// The same webhook node is tried twice, first under the blocking policy and then after a live
// change, with a different tag raising the alarm in each step.
TEST_F(PrivateWebhookProcess, AlarmWebhooksToAPrivateHostFollowTheLiveOutboundRules) {
    kordo::testsupport::PeerNamespace peer;
    // A machine that cannot set up the namespace skips the test with the stated reason instead of
    // failing it.
    if (!peer.unavailable().empty()) GTEST_SKIP() << peer.unavailable();
    // The receiver lives in the peer namespace, so the gateway sees a private address and not
    // loopback. It answers with 202 and records what it gets.
    kordo::testsupport::LoopbackHttpServer* receiver = peer.startReceiver(
        [](const kordo::testsupport::ReceivedRequest&) { return kordo::testsupport::LoopbackHttpServer::reply(202); });
    ASSERT_NE(receiver, nullptr);

    // The pipeline is built here and not as fixed text because its URL contains the receiver's
    // address, known only once the receiver has started.
    const json pipeline = {
        {"id", "main"},
        {"nodes",
         {{{"id", "s"}, {"type", "start"}},
          {{"id", "hook"}, {"type", "webhook"}, {"props", {{"url", receiver->base() + "/alarms"}}}},
          {{"id", "e"}, {"type", "end"}}}},
        {"edges", {{{"fromNode", "s"}, {"toNode", "hook"}}, {{"fromNode", "hook"}, {"toNode", "e"}}}}};
    // Private ranges are blocked and no allow list is given. Two tags are defined so that the
    // second step has an alarm that has not been raised yet.
    const json project = kordo_test::loopbackProject({
        {"outboundHttp", {{"blockPrivate", true}}},
        {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array({alarmedTag("A"), alarmedTag("B")})}}})},
        {"notification", {{"enabled", true}}},
        {"alarmPipelines", {{"enabled", true}, {"pipelines", json::array({pipeline})}}},
    });
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const auto headers = adminHeaders();
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    // Writes 95, which is over the limit of 80. It returns a bool so that the caller can stop the
    // test with its own ASSERT.
    const auto raise = [&](const std::string& tag) {
        const auto reply = kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]" + tag, headers,
                                                   json{{"value", 95}}.dump());
        return reply && reply->status == 200;
    };

    ASSERT_TRUE(raise("A"));
    // The logged refusal has to come first. Without it, an empty request list could simply mean
    // that the webhook had not been tried yet.
    EXPECT_TRUE(kordo.waitForOutput("webhook FAILED (BLOCKED)", 20s)) << kordo.output();
    EXPECT_TRUE(receiver->requests().empty());

    // Blocking stays on and only the peer's subnet is allowed, so a delivery after this shows that
    // an allow entry takes precedence over the block, without a restart.
    const auto saved = kordo::testsupport::httpRequest(port, "PUT", "/api/config/outbound-http", headers,
                                               json{{"blockPrivate", true}, {"allow", {peer.subnet()}}}.dump());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    ASSERT_TRUE(raise("B"));
    // The delivery runs apart from the tag write's reply, so the receiver is polled for up to 20
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (receiver->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // Exactly one request means that the refused webhook of tag A has not been sent after the
    // policy change; the message below confirms that this one is from B.
    ASSERT_EQ(receiver->requests().size(), 1u) << kordo.output();
    const json body = json::parse(receiver->requests().front().body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["message"], "B high");

    // The gateway must still shut down normally after one refused and one delivered webhook.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
