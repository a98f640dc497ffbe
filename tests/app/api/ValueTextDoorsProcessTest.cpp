// Every door that prints a tag's value prints the same number, through the
// real kordo process: a float 0.1 reads 0.1 (its shortest round-trip text),
// never the double it widens to (0.10000000149011612), over REST reads and
// write replies, the WebSocket feed and the MCP read_tags tool.
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

struct ValueCase {
    const char* tag;
    const char* dataType;
    json initial;
    const char* text;  // how every door prints the value
};

const ValueCase kCases[] = {
    {"Float01", "float", 0.1, "0.1"},
    {"FloatMax", "float", 3.4028234663852886e38, "3.4028235e+38"},
    {"FloatWhole", "float", 16777217, "16777216.0"},  // the float nearest holds 16777216
    {"FloatSmall", "float", 1.17549435e-38, "1.1754944e-38"},
    {"Double01", "double", 0.1, "0.1"},
    {"DoubleThird", "double", 1.0 / 3.0, "0.3333333333333333"},
};

// The text of the "value" member of a compact JSON object, as sent.
std::string valueText(const std::string& object) {
    static const std::regex value("\"value\":([^,}]*)");
    std::smatch m;
    return std::regex_search(object, m, value) ? m[1].str() : std::string("<no value in ") + object + ">";
}

class ValueTextDoorsProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ValueTextDoorsProcessTest() : RunningGatewayTest("kordo-value-text") {}

    void SetUp() override {
        RunningGatewayTest::SetUp();
        json tags = json::array();
        for (const auto& c : kCases)
            tags.push_back({{"path", c.tag}, {"type", "memory"}, {"dataType", c.dataType}, {"initialValue", c.initial}});
        ASSERT_NO_FATAL_FAILURE(
            startGatewayWith(kordo_test::loopbackProject({{"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}})));
    }

    // One MCP message over plain HTTP from this machine; the JSON-RPC reply,
    // whether it came as JSON or as one server-sent event.
    json mcp(const std::string& key, const std::string& session, const json& message, std::string* sessionOut = nullptr) {
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + key},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "application/json, text/event-stream"}};
        if (!session.empty()) headers["Mcp-Session-Id"] = session;
        const auto reply = kordo::testsupport::httpRequest(port_, "POST", "/api/mcp", headers, message.dump());
        if (!reply) return nullptr;
        lastReply_ = std::to_string(reply->status) + " " + reply->body;
        if (sessionOut != nullptr && reply->headers.count("mcp-session-id")) *sessionOut = reply->headers.at("mcp-session-id");
        std::string body = "\n" + reply->body;
        const auto type = reply->headers.find("content-type");
        const bool stream = type != reply->headers.end() && type->second.find("text/event-stream") != std::string::npos;
        if (const auto data = body.find("\ndata: "); stream && data != std::string::npos) {
            body = body.substr(data + 7);
            body = body.substr(0, body.find('\n'));
        }
        return json::parse(body, nullptr, false);
    }

    std::string lastReply_;  // the status and body of the last MCP reply, for failure messages
};

TEST_F(ValueTextDoorsProcessTest, EveryDoorPrintsAFloatByItsShortestText) {
    // REST: a read, and the reply of a write of the same value.
    for (const auto& c : kCases) {
        const std::string path = std::string("/api/tags/[DEFAULT]") + c.tag;
        const auto read = requestAs(bearer_, "GET", path);
        ASSERT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(valueText(read.body), c.text) << c.tag << " read over REST";
        const auto written = requestAs(bearer_, "POST", path, {{"value", c.initial}});
        ASSERT_EQ(written.status, 200) << written.body;
        EXPECT_EQ(valueText(written.body), c.text) << c.tag << " write reply over REST";
    }

    // The WebSocket feed: each subscription's first update.
    if (!fs::exists(kordo_test::kPeersDir + "/node_modules/ws")) {
        ADD_FAILURE() << "npm test peers are not installed (scripts/setup)";
    } else {
        json subscribe = json::array();
        for (const auto& c : kCases)
            subscribe.push_back({{"type", "subscribe"}, {"id", c.tag}, {"path", std::string("[DEFAULT]") + c.tag}});
        const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1&token=" + bearer_.substr(7);
        ChildProcess probe(dir_, {"node", kordo_test::kPeersDir + "/ws_probe.js",
                                  json{{"url", url}, {"send", subscribe}, {"lifeMs", 20000}}.dump()},
                           {}, "ws");
        const std::string last = std::string("\"id\":\"") + kCases[std::size(kCases) - 1].tag + "\"";
        ASSERT_TRUE(probe.waitForOutput(last, 30s)) << probe.output();
        std::map<std::string, std::string> feed;
        std::istringstream lines(probe.output());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("MSG ", 0) != 0) continue;
            const json m = json::parse(line.substr(4), nullptr, false);
            if (m.is_object() && m.value("type", "") == "tagUpdate" && !feed.count(m.value("id", "")))
                feed[m["id"]] = valueText(line.substr(4));
        }
        for (const auto& c : kCases) EXPECT_EQ(feed[c.tag], c.text) << c.tag << " over the WebSocket feed";
    }

    // MCP: the read_tags tool, with a key of an operator.
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    const auto created = requestAs(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "values"}, {"role", "Operator"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string key = json::parse(created.body)["secret"];
    std::string session;
    const json init = mcp(key, "", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                    {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                                {"clientInfo", {{"name", "values"}, {"version", "1"}}}}}},
                          &session);
    ASSERT_TRUE(init.contains("result")) << lastReply_;
    ASSERT_FALSE(session.empty());
    json paths = json::array();
    for (const auto& c : kCases) paths.push_back(std::string("[DEFAULT]") + c.tag);
    const json called = mcp(key, session, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                           {"params", {{"name", "read_tags"}, {"arguments", {{"paths", paths}}}}}});
    ASSERT_TRUE(called.contains("result")) << lastReply_;
    ASSERT_EQ(called["result"].value("isError", false), false) << called.dump();
    const json out = json::parse(called["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
    std::map<std::string, std::string> tool;
    for (const auto& v : out.value("values", json::array())) tool[v.value("path", "")] = v["value"].dump();
    for (const auto& c : kCases)
        EXPECT_EQ(tool[std::string("[DEFAULT]") + c.tag], c.text) << c.tag << " through MCP read_tags: " << out.dump();
}

// The write asks access once, in the tag service, and before the body is
// looked at: a caller who may not write is refused whatever it sent, and the
// refusal leaves one audit row.
TEST_F(ValueTextDoorsProcessTest, AWriteWithoutTheRightIsRefusedBeforeItsBodyIsRead) {
    const std::string viewer = bearerFor("reader", {"RuntimeAccess"});
    struct Case {
        const char* who;
        std::string bearer;
        json body;
        int status;
    } cases[] = {
        {"a reader", viewer, {{"value", 0.5}}, 403},
        {"a reader without a value", viewer, {{"other", 1}}, 403},
        {"nobody signed in", "", {{"value", 0.5}}, 401},
        {"nobody signed in, without a value", "", json::object(), 401},
        {"the administrator without a value", bearer_, {{"other", 1}}, 400},
    };
    for (const auto& c : cases) {
        const auto reply = requestAs(c.bearer, "POST", "/api/tags/[DEFAULT]Float01", c.body);
        EXPECT_EQ(reply.status, c.status) << c.who << ": " << reply.body;
    }
    EXPECT_EQ(valueText(requestAs(bearer_, "GET", "/api/tags/[DEFAULT]Float01").body), "0.1");
    // A refusal is answered before its row is written; the row follows.
    const std::string expected = "TAG_WRITE_FORBIDDEN reader\nTAG_WRITE_FORBIDDEN reader\n";
    std::string rows;
    kordo::testsupport::waitFor([&] {
        rows = kordo::testsupport::commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                                         "' \"SELECT action || ' ' || username FROM audit_events WHERE target = "
                                         "'[DEFAULT]Float01' AND action LIKE 'TAG_WRITE%'\"");
        return rows == expected;
    });
    EXPECT_EQ(rows, expected);
}

}  // namespace
