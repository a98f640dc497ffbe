// The real kordo binary serving its tags over OPC UA to node-opcua's client:
// browse, read, write (audited), and a subscription that sees a REST write.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/ProcessSupport.h"
#include "opcua/server/OpcUaClientPeer.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo_test::boundPort;
using kordo_test::commandOutput;
using kordo_test::httpRequest;
using nlohmann::json;

const std::string kKordo = KORDO_BINARY_DIR "/src/kordo";
const std::string kJwtSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class OpcUaServerProcessTest : public kordo_test::DataDirTest {
protected:
    OpcUaServerProcessTest() : DataDirTest("kordo-opcuaserver") {}
};

std::vector<std::string> names(const json& browse) {
    std::vector<std::string> out;
    for (const auto& r : browse["refs"]) out.push_back(r["browseName"]);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(OpcUaServerProcessTest, NodeOpcUaClientBrowsesReadsWritesAndSeesRestWrites) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    const std::uint16_t opcPort = freeTcpPort();
    auto memoryTag = [](const std::string& path, const std::string& type, json initial, bool open) {
        return json{{"path", path},      {"type", "memory"},   {"dataType", type},
                    {"initialValue", initial}, {"publicRead", open}, {"publicWrite", open}};
    };
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {memoryTag("Line1/Speed", "double", 1.5, true), memoryTag("Line1/Count", "int", 3, true),
             memoryTag("Line1/Hidden", "int", 9, false)}}}}},
        {"opcuaServer",
         {{"enabled", true},
          {"port", opcPort},
          {"bindAddress", "127.0.0.1"},
          {"securityMode", "None"},
          {"allowAnonymous", true}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = kordo_test::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    kordo_test::ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}},
                                   "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    ASSERT_TRUE(kordo.waitForOutput("[OpcUaServer] started on opc.tcp://127.0.0.1:" + std::to_string(opcPort)))
        << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    kordo::test::OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcPort);
    ASSERT_EQ(client.run({{"op", "connect"}, {"url", url}})["ok"], true);

    // The tag namespace comes after namespace 0 and the server's own.
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "i=2255"}})["value"][2], "urn:arvane:tags");
    const auto objects = names(client.run({{"op", "browse"}, {"nodeId", "i=85"}}));
    EXPECT_NE(std::find(objects.begin(), objects.end(), "2:Arvane"), objects.end());
    const auto providers = names(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:Arvane"}}));
    EXPECT_NE(std::find(providers.begin(), providers.end(), "2:DEFAULT"), providers.end());
    EXPECT_EQ(names(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT"}})),
              std::vector<std::string>{"2:Line1"});
    // An anonymous client does not see the tag that is not publicly readable.
    EXPECT_EQ(names(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT/Line1"}})),
              (std::vector<std::string>{"2:Count", "2:Speed"}));
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Hidden"}})["status"],
              "BadNodeIdUnknown");

    const std::string speed = "ns=2;s=tag:[DEFAULT]Line1/Speed";
    const std::string count = "ns=2;s=tag:[DEFAULT]Line1/Count";
    auto read = client.run({{"op", "read"}, {"nodeId", speed}});
    EXPECT_EQ(read["value"], 1.5) << read.dump();
    EXPECT_EQ(read["dataType"], "Double");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", count}})["dataType"], "Int32");

    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", count}, {"dataType", "Int32"}, {"value", 42}})["status"], "Good");
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", count}, {"dataType", "String"}, {"value", "x"}})["status"],
              "BadTypeMismatch");
    const std::map<std::string, std::string> auth{{"Authorization", bearer}};
    auto restValue = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, auth);
        if (!reply || reply->status != 200) return json();
        return json::parse(reply->body, nullptr, false).value("value", json());
    };
    EXPECT_EQ(restValue("Line1/Count"), 42);
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] {
            return commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                                 "' \"SELECT username || '|' || role || '|' || ip || '|' || result || '|' || "
                                 "new_value FROM audit_events WHERE action = 'TAG_WRITE';\"")
                       .find("anonymous|OpcUaClient|opc-ua|success|int:42") != std::string::npos;
        },
        10s));

    ASSERT_EQ(client.run({{"op", "subscribe"}, {"nodeId", speed}})["ok"], true);
    EXPECT_FALSE(client.waitForChange(speed, [](const json& e) { return e["value"] == 1.5; }).is_null());
    const auto written = httpRequest(port, "POST", "/api/tags/[DEFAULT]Line1/Speed",
                                     {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                     json{{"value", 9.5}}.dump());
    ASSERT_TRUE(written && written->status == 200) << (written ? written->body : "no reply");
    EXPECT_FALSE(client.waitForChange(speed, [](const json& e) { return e["value"] == 9.5; }).is_null());

    const auto status = httpRequest(port, "GET", "/api/opcua-server/status", auth);
    ASSERT_TRUE(status && status->status == 200) << (status ? status->body : "no reply");
    const auto body = json::parse(status->body);
    EXPECT_EQ(body["running"], true);
    EXPECT_EQ(body["sessionCount"], 1);
    EXPECT_GE(body["nodeCount"].get<int>(), 3);  // the SYSTEM tags are served too
    EXPECT_EQ(body["securityMode"], "None");

    EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
    EXPECT_NE(kordo.output().find("[OpcUaServer] stopped."), std::string::npos);
}

}  // namespace
