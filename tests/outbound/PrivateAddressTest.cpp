// The outbound rules for private addresses, proven against a receiver that
// really listens on one: the test runs itself again inside a fresh user and
// network namespace, where 10.77.0.1 is put on the namespace's own loopback
// device, so nothing outside the namespace can be reached.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "notifications/AlarmContext.h"
#include "outbound/OutboundHttp.h"
#include "outbound/WebhookRunner.h"
#include "support/LoopbackHttpServer.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;

constexpr const char* kInsideFlag = "KORDO_OUTBOUND_IN_NETNS";
constexpr const char* kPrivateIp = "10.77.0.1";

struct Outcome {
    int exitStatus = -1;
    std::string output;
};

Outcome runCaptured(const std::string& command) {
    Outcome outcome;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) outcome.output += buffer.data();
    const int status = ::pclose(pipe);
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string selfPath() {
    std::array<char, 4096> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

OutboundResult callWith(const json& section, const std::string& url) {
    std::string error;
    auto policy = outbound::parsePolicy(section, &error);
    EXPECT_TRUE(policy) << error;
    OutboundHttp client(policy.value_or(outbound::OutboundPolicy{}));
    OutboundRequest request;
    request.url = url;
    request.caller = "netns test";
    return client.send(request);
}

void checkRulesInsideTheNamespace() {
    ASSERT_EQ(std::system(("ip link set lo up && ip addr add " + std::string(kPrivateIp) + "/24 dev lo").c_str()), 0);
    LoopbackHttpServer receiver([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, "hello"); },
                                LoopbackHttpServer::BindAddress{kPrivateIp});
    const std::string url = receiver.base() + "/x";
    const std::string mapped = "http://[::ffff:" + std::string(kPrivateIp) + "]:" + std::to_string(receiver.port()) + "/x";
    struct Case {
        json policy;
        std::string url;
        const char* code;  // empty: answered
    };
    const Case cases[] = {
        {json::object(), url, ""},
        {{{"blockPrivate", true}}, url, "BLOCKED"},
        {{{"blockPrivate", true}}, mapped, "BLOCKED"},
        {{{"blockPrivate", true}, {"allow", {"10.77.0.0/24"}}}, url, ""},
        {{{"deny", {"10.77.0.0/16"}}}, url, "BLOCKED"},
        {{{"deny", {"10.77.0.0/16"}}}, mapped, "BLOCKED"},
        {{{"allowListOnly", true}, {"allow", {"127.0.0.0/8"}}}, url, "BLOCKED"},
    };
    for (const Case& c : cases) {
        const OutboundResult result = callWith(c.policy, c.url);
        if (*c.code == '\0') {
            EXPECT_TRUE(result.ok) << c.policy.dump() << " " << c.url << ": " << result.message;
            EXPECT_EQ(result.body, "hello");
        } else {
            EXPECT_EQ(result.code, c.code) << c.policy.dump() << " " << c.url << ": " << result.message;
        }
    }
    const std::size_t answered = receiver.requests().size();
    EXPECT_EQ(answered, 2u);

    // An alarm webhook to the private receiver follows the same rules.
    std::string error;
    OutboundHttp client(*outbound::parsePolicy({{"blockPrivate", true}}, &error));
    notifications::AlarmContext alarm;
    alarm.alarmId = "A-1";
    kordo::testsupport::LogCapture log;
    {
        WebhookRunner runner(client, 1, 4);
        ASSERT_TRUE(runner.enqueue({{"url", url}}, alarm, WebhookOrigin{"main", "hook"}));
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return log.count("webhook FAILED (BLOCKED)") == 1; }));
    }
    client.setPolicy(*outbound::parsePolicy({{"blockPrivate", true}, {"allow", {kPrivateIp}}}, &error));
    WebhookRunner runner(client, 1, 4);
    ASSERT_TRUE(runner.enqueue({{"url", url}}, alarm, WebhookOrigin{"main", "hook"}));
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return receiver.requests().size() == answered + 1; }));
    EXPECT_EQ(receiver.requests().back().method, "POST");
}

TEST(PrivateAddressTest, RulesHoldAgainstAReceiverOnAPrivateAddress) {
    if (std::getenv(kInsideFlag) != nullptr) {
        checkRulesInsideTheNamespace();
        return;
    }
    if (runCaptured("unshare -rn true").exitStatus != 0)
        GTEST_SKIP() << "this machine refuses unprivileged user and network namespaces (unshare -rn)";
    const std::string self = selfPath();
    ASSERT_FALSE(self.empty());
    const Outcome inside = runCaptured(std::string("env ") + kInsideFlag + "=1 unshare -rn '" + self +
                                       "' --gtest_filter=PrivateAddressTest.RulesHoldAgainstAReceiverOnAPrivateAddress");
    EXPECT_EQ(inside.exitStatus, 0) << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test."), std::string::npos) << inside.output;
}

}  // namespace
}  // namespace arvane::outbound
