// A raised alarm runs its pipeline in the real gateway: the webhook node posts
// the alarm to a receiver on loopback (allowed by the project's outbound
// policy) and the script node runs with the alarm bound to `alarm`.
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

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Names this suite's run for the base fixture, which starts the gateway and gives access to its
// output.
class WebhookProcess : public kordo_test::RunningGatewayTest {
protected:
    WebhookProcess() : RunningGatewayTest("kordo-webhook") {}
};

// One alarm drives both nodes: the receiver shows what the webhook sent, and a second tag shows
// what the script saw.
TEST_F(WebhookProcess, AnAlarmPostsItsWebhookAndRunsItsScriptNode) {
    // It starts before the project is built because its address goes into the webhook's URL. It
    // answers 202, a success status, and keeps the requests for the checks.
    kordo::testsupport::LoopbackHttpServer receiver(
        [](const kordo::testsupport::ReceivedRequest&) { return kordo::testsupport::LoopbackHttpServer::reply(202); });

    // The tag starts at 0, under its setpoint of 80, so nothing fires until the test writes 95.
    const json level = {{"path", "Tank/Level"}, {"type", "memory"}, {"dataType", "double"}, {"value", 0.0},
                        {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"},
                                            {"message", "Tank level high"}}}}}};
    // The script node writes its result into this tag, which gives the test something to read over
    // REST.
    const json last = {{"path", "LastAlarm"}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", ""}};
    // The edges run start, hook, py, end, so the script comes after the webhook. The URL and the
    // header text contain placeholders that are filled from the alarm, and the headers are given
    // as one Name: value pair per line. The script reads from both alarm and event, so both names
    // must be bound.
    const json pipeline = {
        {"id", "main"},
        {"nodes",
         {{{"id", "s"}, {"type", "start"}},
          {{"id", "hook"},
           {"type", "webhook"},
           {"props",
            {{"url", receiver.base() + "/alarms?tag={alarm.tag}&p={alarm.priorityName}"},
             {"headers", "X-Plant: North\nX-Message: {alarm.message}"}}}},
          {{"id", "py"},
           {"type", "script"},
           {"props", {{"script", "arvane.write_tag('[DEFAULT]LastAlarm', alarm['message'] + '|' + "
                                 "event['priorityName'])\n"}}}},
          {{"id", "e"}, {"type", "end"}}}},
        {"edges",
         {{{"fromNode", "s"}, {"toNode", "hook"}},
          {{"fromNode", "hook"}, {"toNode", "py"}},
          {{"fromNode", "py"}, {"toNode", "e"}}}}};
    const json project = kordo_test::loopbackProject({
        {"outboundHttp", {{"allow", {"127.0.0.0/8"}}}},
        {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array({level, last})}}})},
        {"notification", {{"enabled", true}}},
        {"alarmPipelines", {{"enabled", true}, {"pipelines", json::array({pipeline})}}},
    });
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const auto headers = adminHeaders();
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;

    const auto write = kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]Tank/Level", headers,
                                               json{{"value", 95}}.dump());
    ASSERT_TRUE(write && write->status == 200);

    // The tag write returns without waiting for the webhook, so the receiver is polled until a
    // request arrives or 20 seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (receiver.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // One alarm must give one request, so a duplicate already received here fails as well.
    ASSERT_EQ(receiver.requests().size(), 1u) << kordo.output();
    const kordo::testsupport::ReceivedRequest seen = receiver.requests().front();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("user-agent"), "Arvane-Kordo");
    EXPECT_EQ(seen.header("x-plant"), "North");
    EXPECT_EQ(seen.header("x-message"), "Tank level high");
    // Parsing without exceptions lets the next check report the body as it was received.
    const json body = json::parse(seen.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << seen.body;
    EXPECT_EQ(body["message"], "Tank level high");
    EXPECT_EQ(body["limit"], "hi");
    // The priority is sent both as the number 3 and as the name high, so a receiver can use
    // either.
    EXPECT_EQ(body["priority"], 3);
    EXPECT_EQ(body["priorityName"], "high");
    EXPECT_EQ(body["name"], body["tag"]);
    EXPECT_NE(body["tag"].get<std::string>().find("Tank/Level"), std::string::npos);
    // These fields must be JSON strings. That includes value, although the tag itself holds the
    // number 95.
    for (const char* key : {"id", "site", "time", "value"}) EXPECT_TRUE(body[key].is_string()) << key;
    // Alarm texts in the URL are percent-encoded.
    const std::string query = "/alarms?tag=";
    // The prefix has to match before the tag is cut out below, since the cut counts from the
    // prefix's length.
    ASSERT_EQ(seen.target.rfind(query, 0), 0u) << seen.target;
    // Takes what lies between the prefix and the first ampersand. The prefix has 12 characters, so
    // an ampersand at index 30 would give 18 characters of tag. An ampersand within the tag would
    // itself be encoded and could not end it early.
    const std::string encodedTag = seen.target.substr(query.size(), seen.target.find('&') - query.size());
    EXPECT_NE(encodedTag.find("Tank%2FLevel"), std::string::npos) << seen.target;
    // Everything from the first ampersand on must be this one parameter, filled from the
    // priority's name.
    EXPECT_EQ(seen.target.substr(seen.target.find('&')), "&p=high");

    // It starts as null, which differs from any text, so the loop runs until the script's result
    // is read. The script has a waiting time of its own because it follows the webhook.
    json value;
    const auto scriptDeadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < scriptDeadline) {
        const auto reply = kordo::testsupport::httpRequest(port, "GET", "/api/tags/[DEFAULT]LastAlarm", headers);
        // A failed read leaves the last value in place, and the check after the loop then reports
        // that one.
        if (reply && reply->status == 200) value = json::parse(reply->body)["value"];
        // The first half comes from the alarm and the second from the event, so a match proves
        // that the script could read both.
        if (value == "Tank level high|high") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(value, "Tank level high|high") << kordo.output();
    // The outbound policy must also have left a line in the gateway's log.
    EXPECT_NE(kordo.output().find("[OutboundHttp]"), std::string::npos);

    // The gateway must exit with 0 after it has run a webhook and a script.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
