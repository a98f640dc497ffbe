// The outbound rules against a receiver on another host: a network namespace
// joined to this one by a veth pair on a private /30, with the receiver
// listening inside it on the far address.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "notifications/AlarmContext.h"
#include "outbound/OutboundHttp.h"
#include "outbound/WebhookRunner.h"
#include "support/LoopbackHttpServer.h"
#include "support/PeerNamespace.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;

OutboundResult get(OutboundHttp& client, const std::string& url) {
    OutboundRequest request;
    request.url = url;
    request.caller = "private network test";
    return client.send(request);
}

outbound::OutboundPolicy privateNetworkPolicyOf(const json& section) {
    std::string error;
    auto policy = outbound::parsePolicy(section, &error);
    EXPECT_TRUE(policy) << section.dump() << ": " << error;
    return policy.value_or(outbound::OutboundPolicy{});
}

TEST(PrivateNetworkTest, AReceiverOnAnotherPrivateHostIsRefusedByRuleAndReachedWhenAllowed) {
    kordo::testsupport::PeerNamespace peer;
    if (!peer.unavailable().empty()) GTEST_SKIP() << peer.unavailable();
    LoopbackHttpServer* receiver =
        peer.startReceiver([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, "far side"); });
    ASSERT_NE(receiver, nullptr);
    const std::string url = receiver->base() + "/status";
    const std::string subnet = peer.subnet();

    struct Case {
        json policy;
        const char* code;  // empty: answered by the far side
    };
    const Case cases[] = {
        {json::object(), ""},
        {{{"blockPrivate", true}}, "BLOCKED"},
        {{{"blockPrivate", true}, {"allow", {subnet}}}, ""},
        {{{"blockPrivate", true}, {"allow", {peer.peerIp()}}}, ""},
        {{{"deny", {"10.0.0.0/8"}}}, "BLOCKED"},
        {{{"deny", {"10.0.0.0/8"}}, {"allow", {subnet}}}, "BLOCKED"},
        {{{"allowListOnly", true}, {"allow", {"127.0.0.0/8"}}}, "BLOCKED"},
        {{{"allowListOnly", true}, {"allow", {subnet}}}, ""},
    };
    OutboundHttp client(outbound::OutboundPolicy{});
    std::size_t answered = 0;
    for (const Case& c : cases) {
        client.setPolicy(privateNetworkPolicyOf(c.policy));
        const OutboundResult result = get(client, url);
        if (*c.code == '\0') {
            ++answered;
            EXPECT_TRUE(result.ok) << c.policy.dump() << ": " << result.code << " " << result.message;
            EXPECT_EQ(result.body, "far side") << c.policy.dump();
        } else {
            EXPECT_EQ(result.code, c.code) << c.policy.dump() << ": " << result.message;
        }
    }
    EXPECT_EQ(receiver->requests().size(), answered);

    // A permitted loopback server that redirects to the private host does not
    // carry the call past the rule: each hop is checked on its own.
    LoopbackHttpServer bouncer([&](const ReceivedRequest&) {
        return LoopbackHttpServer::reply(302, "", {{"Location", url}});
    });
    client.setPolicy(privateNetworkPolicyOf({{"blockPrivate", true}, {"allow", {"127.0.0.0/8"}}}));
    const OutboundResult bounced = get(client, bouncer.base() + "/go");
    EXPECT_EQ(bounced.code, "BLOCKED") << bounced.message;
    EXPECT_EQ(bouncer.requests().size(), 1u);
    EXPECT_EQ(receiver->requests().size(), answered);

    // An alarm webhook to the private host follows the same rules.
    notifications::AlarmContext alarm;
    alarm.alarmId = "A-7";
    kordo::testsupport::LogCapture log;
    {
        client.setPolicy(privateNetworkPolicyOf({{"blockPrivate", true}}));
        WebhookRunner runner(client, 1, 4);
        ASSERT_TRUE(runner.enqueue({{"url", url}}, alarm, WebhookOrigin{"main", "hook"}));
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return log.count("Alarm 'A-7' webhook FAILED (BLOCKED)") == 1; }));
    }
    client.setPolicy(privateNetworkPolicyOf({{"blockPrivate", true}, {"allow", {subnet}}}));
    WebhookRunner runner(client, 1, 4);
    ASSERT_TRUE(runner.enqueue({{"url", url}}, alarm, WebhookOrigin{"main", "hook"}));
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return receiver->requests().size() == answered + 1; }));
    const ReceivedRequest posted = receiver->requests().back();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(json::parse(posted.body, nullptr, false).value("id", ""), "A-7");
}

}  // namespace
}  // namespace arvane::outbound
