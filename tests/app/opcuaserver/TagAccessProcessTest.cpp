// One access decision at every door of the real gateway: a tag whose CanRead
// is false is refused over REST, the WebSocket channel, a script and the OPC
// UA server alike; the OPC UA address space follows tags made and deleted
// while it runs; and an anonymous OPC UA client sees a folder only when
// something under it is readable to it.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "opcua/server/OpcUaClientPeer.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TagAccessProcessTest : public kordo_test::RunningGatewayTest {
protected:
    TagAccessProcessTest() : RunningGatewayTest("kordo-tag-access") {}
};

json memoryTag(const std::string& path, json initial, json extra = json::object()) {
    json tag = {{"path", path}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", std::move(initial)}};
    tag.update(extra);
    return tag;
}

std::vector<std::string> browsedNames(const json& browse) {
    std::vector<std::string> out;
    for (const auto& r : browse["refs"]) out.push_back(r["browseName"]);
    std::sort(out.begin(), out.end());
    return out;
}

// The WebSocket messages a connection with `bearer` gets for `send`.
std::vector<json> overWebSocket(const std::filesystem::path& dir, std::uint16_t port, const std::string& bearer,
                                const json& send) {
    const json probe = {
        {"url", "ws://127.0.0.1:" + std::to_string(port) + "/ws/tags?protocol=1&token=" + bearer.substr(7)},
        {"send", send},
        {"lifeMs", 3000}};
    kordo::testsupport::ChildProcess client(dir, {"node", kordo_test::kPeersDir + "/ws_probe.js", probe.dump()}, {}, "probe");
    client.wait(60s);
    std::vector<json> messages;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("MSG ", 0) != 0) continue;
        const json message = json::parse(line.substr(4), nullptr, false);
        if (message.is_object()) messages.push_back(message);
    }
    return messages;
}

TEST_F(TagAccessProcessTest, AnUnreadableTagIsRefusedAtEveryDoorAndTheAddressSpaceFollowsTheTree) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(kordo_test::kPeersDir + "/node_modules/ws"))
        GTEST_SKIP() << "npm test peers are not installed (scripts/setup)";
    const std::uint16_t opcPort = kordo::testsupport::reserveTcpPort();
    const json open = {{"publicRead", true}, {"publicWrite", true}};
    json project = kordo_test::loopbackProject(
        {{"providers",
          {{{"name", "DEFAULT"},
            {"tags",
             {memoryTag("Line1/Speed", 15, open),
              // Public by the policy, yet its own CanRead says nobody reads it.
              memoryTag("Line1/Secret", 9, {{"publicRead", true}, {"canRead", false}}),
              memoryTag("Plant/Recipe", 5, {{"publicRead", false}}),
              memoryTag("Vault/Key", 3, {{"publicRead", true}, {"canRead", false}})}}}}},
         {"opcuaServer",
          kordo_test::anonymousOpcUaServer(opcPort)}});
    // Anonymous runtime clients read every tag not explicitly private, so a
    // tag made later is theirs to see; CanRead still hides its own tag.
    project["kordo"]["anonymousRuntime"] = true;
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    ASSERT_TRUE(kordo_->waitForOutput("[OpcUaServer] started on opc.tcp://127.0.0.1:" + std::to_string(opcPort)))
        << kordo_->output();

    // REST: the administrator reads the public tag and is told the other is not there.
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/tags/[DEFAULT]Line1/Speed").status, 200);
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/tags/[DEFAULT]Line1/Secret").status, 404);
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Line1/Secret", json{{"value", 1}}).status, 404);

    // WebSocket: the subscription to the unreadable tag is refused, the other one served.
    const auto messages = overWebSocket(dir_, port_, bearer_,
                                        json::array({{{"type", "subscribe"}, {"id", "s"}, {"path", "[DEFAULT]Line1/Secret"}},
                                                     {{"type", "subscribe"}, {"id", "p"}, {"path", "[DEFAULT]Line1/Speed"}}}));
    bool refused = false, served = false, leaked = false;
    for (const auto& m : messages) {
        if (m.value("id", "") == "s" && m.value("type", "") == "tagUpdate") leaked = true;
        if (m.value("id", "") == "s" && m.value("type", "") != "tagUpdate") refused = true;
        if (m.value("id", "") == "p" && m.value("type", "") == "tagUpdate") served = m["value"] == 15;
    }
    EXPECT_TRUE(refused) << json(messages).dump();
    EXPECT_TRUE(served) << json(messages).dump();
    EXPECT_FALSE(leaked) << json(messages).dump();

    // A script run for the administrator reads the public tag and gets nothing for the other.
    const auto preview = [&](const std::string& path) {
        const json body = {{"value", 0},
                           {"transforms", {{{"type", "script"}, {"source", "return arvane.read_tag('" + path + "')"}}}}};
        const auto reply = requestAs(bearer_, "POST", "/api/transforms/preview", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false)["steps"][0];
    };
    EXPECT_EQ(preview("[DEFAULT]Line1/Speed")["value"], 15);
    EXPECT_TRUE(preview("[DEFAULT]Line1/Secret")["value"].is_null());

    // OPC UA, anonymous: the unreadable tag is not served, and folders with
    // nothing readable under them (Plant: private; Vault: unreadable) are not shown.
    kordo::test::OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    ASSERT_EQ(client.run({{"op", "connect"}, {"url", "opc.tcp://127.0.0.1:" + std::to_string(opcPort)}})["ok"], true);
    EXPECT_EQ(browsedNames(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT"}})),
              std::vector<std::string>{"2:Line1"});
    EXPECT_EQ(browsedNames(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT/Line1"}})),
              std::vector<std::string>{"2:Speed"});
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Secret"}})["status"],
              "BadNodeIdUnknown");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Speed"}})["value"], 15);

    // A tag made after the start appears in the address space, and goes again once deleted.
    const auto line1 = [&] {
        return browsedNames(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT/Line1"}}));
    };
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags",
                        json{{"provider", "DEFAULT"}, {"path", "Line1/Fresh"}, {"dataType", "Integer"}})
                  .status,
              200);
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] { return line1() == std::vector<std::string>{"2:Fresh", "2:Speed"}; }, 10s))
        << kordo_->output();
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Fresh"}})["status"], "Good");
    ASSERT_EQ(requestAs(bearer_, "DELETE", "/api/tags/[DEFAULT]Line1/Fresh").status, 200);
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return line1() == std::vector<std::string>{"2:Speed"}; }, 10s))
        << kordo_->output();
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Fresh"}})["status"],
              "BadNodeIdUnknown");
    client.run({{"op", "disconnect"}});
    stopGateway();
}

}  // namespace
