// The real kordo binary connected to a node-opcua server as an OPC UA device:
// device status, tag values that follow the server, writes that reach the
// nodes in their own types, browsing, sampling retuned by a tag-group change,
// safe states when the server goes away, and server certificate pins.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/TestPeers.h"
#include "opcua/server/OpcUaClientPeer.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::waitFor;
using kordo::testsupport::boundPort;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Percent-encodes a string for use in a query. Letters, digits and "-_.~" pass through, and each
// other byte becomes "%" and two upper-case hex digits: ';' is 0x3B, so 0x3B >> 4 gives '3' and
// 0x3B & 15 gives 'B', which makes "%3B".
std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: std::isalnum is undefined for negative values other than EOF, and
    // a signed byte above 127 would also turn c >> 4 into a negative index into hex.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Counts matches that do not overlap, since each search resumes just past the previous match: "aa"
// occurs once in "aaa". The needle must not be empty, or the search position would not advance.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// A node-opcua device server on a loopback port; its certificate lives in `pki`.
class DeviceServer {
public:
    // Blocks until the child prints its READY line, for up to 60 s. The JSON after those six
    // characters goes into ready_. Without a line ready_ stays null, and text that does not parse
    // gives a discarded value; ready() is false in both cases.
    DeviceServer(std::uint16_t port, const std::filesystem::path& pki, std::vector<std::string> extra = {})
        : process_(argv(port, pki, std::move(extra)), true) {
        const auto line = process_.waitForLine("READY ", 60s);
        if (!line.empty()) ready_ = json::parse(line.substr(6), nullptr, false);
    }
    // Assert this before calling fingerprint(), ns() or kill(): they call value() on ready_, and
    // nlohmann::json throws from value() when the document is not an object.
    bool ready() const { return ready_.is_object(); }
    std::string fingerprint() const { return ready_.value("fingerprint", std::string()); }
    // "ns=I;": the namespace of the device's own nodes.
    std::string ns() const { return "ns=" + std::to_string(ready_.value("namespaceIndex", 0)) + ";"; }
    // The activated sessions, as {"policy", "mode", "user"}.
    json sessions() { return ask("sessions", "SESSIONS "); }
    // Sends one command on the child's input and takes the first line with the given prefix as its
    // answer, waiting up to 5 s. Silence gives a null document and bad JSON a discarded one.
    // Neither equals an expected object, so a waitFor() condition that compares answers simply
    // tries again.
    json ask(const std::string& command, const std::string& prefix) {
        process_.writeLine(command);
        const auto line = process_.waitForLine(prefix, 5s);
        return line.empty() ? json() : json::parse(line.substr(prefix.size()), nullptr, false);
    }
    // The variable's name is part of the awaited prefix, so an answer about another variable is
    // not taken for this one.
    json value(const std::string& name) { return ask("get " + name, "VALUE " + name + " "); }
    void stop() { process_.stop(); }
    // Gone without a goodbye, as a crashed or unplugged server.
    void kill() {
        // SIGKILL cannot be caught, so the server gets no chance to close its sessions or sockets
        // in order. The pid comes from the READY line, and the check for a positive number matters
        // because ::kill with pid 0 would signal the test's own process group. The leading :: is
        // needed because this method hides the system call.
        if (const int pid = ready_.value("pid", 0); pid > 0) ::kill(pid, SIGKILL);
        process_.stop();
    }

private:
    // Static because it runs in the constructor's initializer list, before the object's members
    // exist. Extra arguments such as "--users" go after the common ones.
    static std::vector<std::string> argv(std::uint16_t port, const std::filesystem::path& pki,
                                         std::vector<std::string> extra) {
        std::vector<std::string> args{"/usr/bin/node", kordo::test::peersDir() + "/opcua_device_server.js", "--port",
                                      std::to_string(port), "--pki", pki.string(), "--policies",
                                      "None,Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    kordo::test::ChildProcess process_;
    // The parsed READY line: fingerprint, namespaceIndex and pid are read from it. It is filled
    // once in the constructor and not refreshed afterwards.
    json ready_;
};

// Each test writes a project file with writeProject(), starts the gateway with startKordo(), and
// then talks to it over HTTP through the helpers below, which all depend on port_ and bearer_
// being set by then. GoogleTest builds a new fixture for each test, so ports and token are not
// shared between tests.
class OpcUaDeviceProcessTest : public kordo::testsupport::DataDirTest {
protected:
    OpcUaDeviceProcessTest() : DataDirTest("kordo-opcua-device") {}

    // Builds a tag bound to the device named "plc". The address may be a browse path such as
    // "Objects/Plant/Line1/Valve" or a node id such as "ns=2;i=5001". Callers add optional fields,
    // for example safeState or tagGroup, to the returned object.
    static json deviceTag(const std::string& path, const std::string& address, const std::string& type) {
        return json{{"path", path}, {"type", "device"}, {"device", "plc"}, {"address", address}, {"dataType", type}};
    }
    // Every entry built here points at the same peerPort_, so two devices with different security
    // settings reach the same server.
    json deviceEntry(const std::string& name, const json& security) const {
        return json{{"name", name},
                    {"driver", "opc-ua"},
                    {"endpoint", "opc.tcp://127.0.0.1:" + std::to_string(peerPort_)},
                    {"publishingIntervalMs", 100},
                    {"security", security}};
    }
    // Must run before startKordo(), which only passes the data directory on. The device "plc"
    // always comes first in deviceConnections, and later edits by index 0 rely on that.
    void writeProject(const json& security, const json& tags, const json& groups = json::array(),
                      const json& moreDevices = json::array()) {
        json devices = json::array({deviceEntry("plc", security)});
        for (const auto& d : moreDevices) devices.push_back(d);
        // Port 0 lets the system choose the HTTP port, which startKordo() then reads from the log.
        // The braces around the provider matter too: nlohmann::json turns a list of string-keyed
        // pairs into an object, so the extra outer pair is what makes "providers" an array with
        // one object in it.
        json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"deviceConnections", devices},
            {"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}};
        if (!groups.empty()) project["tagGroups"] = groups;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and is complete before a process is started on it.
        std::ofstream(data() / "arvane_project.json") << project.dump();
    }
    // Returns the process even when the startup line does not appear, so that the caller can print
    // its output. On a first start port_ then remains 0, which is why the tests assert on port_
    // right after this call.
    std::unique_ptr<kordo::testsupport::ChildProcess> startKordo() {
        auto kordo = std::make_unique<kordo::testsupport::ChildProcess>(
            dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
            std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
        if (!kordo->waitForOutput("[Kordo] Startup complete in")) return kordo;
        port_ = boundPort(kordo->output());
        // Made once per test and reused after a restart, as the data directory and the signing
        // secret stay the same.
        if (bearer_.empty()) bearer_ = kordo::testsupport::adminBearer(data(), kJwtSecret);
        return kordo;
    }
    // Gives null when there is no reply or the status is not 200, and a discarded value when the
    // body is not JSON. Callers that may run before the answer exists test is_object() first.
    json get(const std::string& target) {
        const auto reply = httpRequest(port_, "GET", target, {{"Authorization", bearer_}});
        if (!reply || reply->status != 200) return json();
        return json::parse(reply->body, nullptr, false);
    }
    // Returns an empty object rather than null when the device is not found, so value() can be
    // called on the result directly. Callers pass the default that contradicts what they expect:
    // false while waiting for a connection, true while waiting for its loss. An absent entry
    // therefore cannot satisfy the check.
    json device(const std::string& name = "plc") {
        const auto body = get("/api/devices");
        if (!body.is_object() || !body["devices"].is_array()) return json::object();
        for (const auto& d : body["devices"])
            if (d.value("name", std::string()) == name) return d;
        return json::object();
    }
    json tag(const std::string& path) { return get("/api/tags/[DEFAULT]" + path); }
    // Value and quality are taken from one reply, so they belong to the same state of the tag.
    // JSON numbers compare by value here, so 42 also matches 42.0.
    bool tagIs(const std::string& path, const json& value, const std::string& quality) {
        const auto t = tag(path);
        return t.is_object() && t.value("quality", std::string()) == quality && t["value"] == value;
    }
    // Returns 0 when no reply came, which no HTTP status equals, so a comparison with 200 fails
    // instead of crashing. The method argument lets the same helper send a PUT.
    int post(const std::string& target, const json& body, const std::string& method = "POST") {
        const auto reply = httpRequest(port_, method, target,
                                       {{"Authorization", bearer_}, {"Content-Type", "application/json"}}, body.dump());
        return reply ? reply->status : 0;
    }

    // Like post(), but keeps the body as well, because the tests of refused writes check the error
    // code and message inside it.
    std::pair<int, std::string> write(const std::string& path, const json& value) {
        const auto reply = httpRequest(port_, "POST", "/api/tags/[DEFAULT]" + path,
                                       {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                                       json{{"value", value}}.dump());
        return reply ? std::make_pair(reply->status, reply->body) : std::make_pair(0, std::string());
    }
    // The results of the tag's write rows in the audit trail, one a line, oldest first.
    std::string auditResults(const std::string& path) {
        // Reads the audit database with the sqlite3 command rather than through the gateway, so it
        // also shows what was really stored. Each row ends in a newline, so comparing with
        // "success\nfailure\n" checks the number of rows and their order at once. The path is
        // placed inside SQL and shell quotes and must not contain quote characters itself.
        return kordo::testsupport::commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                                         "' \"SELECT result FROM audit_events WHERE action = 'TAG_WRITE' AND target = "
                                         "'[DEFAULT]" +
                                         path + "' ORDER BY id;\"");
    }

    // Reserved before any server starts because the project file must name the endpoint in
    // advance. Tests that replace the server start the second one on this same port. A value of 0
    // means the reservation failed.
    std::uint16_t peerPort_ = kordo::testsupport::reserveTcpPort();
    std::uint16_t port_ = 0;
    std::string bearer_;
};

// The steps share one gateway and one server, and their order matters. Later steps rely on earlier
// ones: the valve must have been true before the safe state can be seen, and the audit rows of
// Setpoint add up from the first write to the one made offline.
TEST_F(OpcUaDeviceProcessTest, FollowsWritesBrowsesRetunesAndFallsBackToSafeStates) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    ASSERT_NE(peerPort_, 0);
    auto server = std::make_unique<DeviceServer>(peerPort_, dir_ / "pki");
    ASSERT_TRUE(server->ready());

    // The safe state is false while the server reports true, so the change after the server's
    // death can only come from the fallback.
    json valve = deviceTag("Valve", "Objects/Plant/Line1/Valve", "bool");
    valve["safeState"] = false;
    json speed = deviceTag("Speed", "Objects/Plant/Line1/Speed", "float");
    speed["tagGroup"] = "line";
    // This group's rate is 60 s while the waits on Limit last 20 s at most, so a corrected value
    // has to come from readAfterWrite rather than from the next regular sample.
    json limit = deviceTag("Limit", "Objects/Plant/Line1/Limit", "int");
    limit["tagGroup"] = "checked";
    // The namespace index is known only from the running server, so the server has to be ready
    // before the project with its node ids is written.
    const auto ns = server->ns();
    writeProject(json{{"mode", "None"}},
                 json::array({speed, deviceTag("Setpoint", "Objects/Plant/Line1/Setpoint", "int"), valve,
                              deviceTag("Counter", ns + "s=Line1.Counter", "int64"),
                              deviceTag("Level", ns + "i=5001", "float"), limit,
                              deviceTag("Missing", ns + "s=No.Such.Node", "int")}),
                 json::array({{{"name", "default"}, {"rateMs", 1000}},
                              {{"name", "line"}, {"rateMs", 500}},
                              {{"name", "checked"}, {"rateMs", 60000}, {"readAfterWrite", true}}}));
    auto kordo = startKordo();
    ASSERT_NE(port_, 0) << kordo->output();
    ASSERT_FALSE(bearer_.empty());

    // Status shows the device connected.
    ASSERT_TRUE(waitFor([&] { return device().value("connected", false); }, 30s)) << kordo->output();
    const auto status = device();
    EXPECT_EQ(status["driver"], "opc-ua");
    EXPECT_EQ(status["endpoint"], "opc.tcp://127.0.0.1:" + std::to_string(peerPort_));

    // Tags follow variables the server changes every 100 ms.
    std::optional<double> firstSpeed;
    // The first Good number becomes the baseline, and a later one must exceed it by more than 1.0:
    // after a first 20.0, 20.9 is not enough but 21.1 is. This tells a tag that follows the node
    // from one that only received an initial value.
    ASSERT_TRUE(waitFor([&] {
        const auto t = tag("Speed");
        if (!t.is_object() || t.value("quality", std::string()) != "Good" || !t["value"].is_number()) return false;
        if (!firstSpeed) firstSpeed = t["value"].get<double>();
        return t["value"].get<double>() > *firstSpeed + 1.0;
    }, 30s)) << kordo->output();
    ASSERT_TRUE(waitFor([&] {
        const auto t = tag("Counter");
        return t.is_object() && t.value("quality", std::string()) == "Good" && t["value"].is_number() &&
               t["value"].get<std::int64_t>() > 5;
    }, 30s)) << kordo->output();
    // Also fixes the starting point for the safe-state check near the end, which expects false.
    EXPECT_TRUE(tagIs("Valve", true, "Good"));

    // A tag write reaches the node as an Int16 and is read back.
    EXPECT_EQ(post("/api/tags/[DEFAULT]Setpoint", json{{"value", 42}}), 200);
    // The whole answer is compared, so a write of the right number in another data type, such as
    // Int32, would fail here.
    EXPECT_TRUE(waitFor([&] { return server->value("Setpoint") == json{{"dataType", "Int16"}, {"value", 42}}; }, 20s))
        << kordo->output();
    EXPECT_TRUE(waitFor([&] { return tagIs("Setpoint", 42, "Good"); }, 20s)) << kordo->output();
    // Read-back: the node keeps 100 of 150 without a data change, and the tag
    // shows what the node holds rather than what was written.
    EXPECT_EQ(post("/api/tags/[DEFAULT]Limit", json{{"value", 100}}), 200);
    EXPECT_TRUE(waitFor([&] { return tagIs("Limit", 100, "Good"); }, 20s)) << kordo->output();
    EXPECT_EQ(post("/api/tags/[DEFAULT]Limit", json{{"value", 150}}), 200);
    EXPECT_TRUE(waitFor([&] { return server->value("Limit") == json{{"dataType", "Int32"}, {"value", 100}}; }, 20s));
    EXPECT_TRUE(waitFor([&] { return tagIs("Limit", 100, "Good"); }, 20s)) << tag("Limit").dump();
    // A node bound by its numeric id takes a Float.
    EXPECT_TRUE(waitFor([&] { return tagIs("Level", 1.5, "Good"); }, 20s)) << kordo->output();
    // 1.5 and 2.25 are exact in binary floating point, so they survive the trip through a 32-bit
    // Float and can be compared for equality. A value like 0.1 could not.
    EXPECT_EQ(post("/api/tags/[DEFAULT]Level", json{{"value", 2.25}}), 200);
    EXPECT_TRUE(waitFor([&] { return server->value("Level") == json{{"dataType", "Float"}, {"value", 2.25}}; }, 20s))
        << kordo->output();

    // A node the server does not have: the write is refused, recorded as a
    // failure, and the tag never shows the value as Good.
    const auto missing = write("Missing", 7);
    EXPECT_EQ(missing.first, 409) << missing.second;
    EXPECT_EQ(json::parse(missing.second, nullptr, false).value("code", std::string()), "E_DEVICE_REFUSED")
        << missing.second;
    EXPECT_NE(tag("Missing").value("quality", std::string()), "Good") << tag("Missing").dump();
    EXPECT_EQ(auditResults("Missing"), "failure\n");
    // A node the server will not write: its Bad status is the answer.
    const auto readOnly = write("Speed", 3.0);
    EXPECT_EQ(readOnly.first, 502) << readOnly.second;
    const auto refused = json::parse(readOnly.second, nullptr, false);
    EXPECT_EQ(refused.value("code", std::string()), "E_DEVICE_WRITE_FAILED") << readOnly.second;
    EXPECT_NE(refused.value("message", std::string()).find("BadNotWritable"), std::string::npos) << readOnly.second;
    EXPECT_EQ(auditResults("Speed"), "failure\n");
    EXPECT_EQ(auditResults("Setpoint"), "success\n");

    // Browse lists the Objects folder, both folders named Pump included.
    const auto top = get("/api/devices/plc/browse?path=");
    ASSERT_TRUE(top.is_object()) << kordo->output();
    std::vector<std::string> paths;
    for (const auto& n : top["nodes"]) paths.push_back(n.value("path", std::string()));
    // Two siblings share one browse name, so their paths are identical. A count of 2 shows that
    // the listing does not merge them.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "Objects/Pump"), 2) << top.dump();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "Objects/Plant"), 1) << top.dump();
    const auto line = get("/api/devices/plc/browse?path=Objects/Plant/Line1");
    ASSERT_TRUE(line.is_object());
    // Stays false if the node is not listed at all, so the one check below covers presence, data
    // type and the folder flag.
    bool sawSetpoint = false;
    for (const auto& n : line["nodes"])
        if (n["path"] == "Objects/Plant/Line1/Setpoint") sawSetpoint = n["dataType"] == "Int16" && !n["isFolder"];
    EXPECT_TRUE(sawSetpoint) << line.dump();
    // Below a node named by its id, children come with their own ids.
    const auto byId = get("/api/devices/plc/browse?path=" + urlEncode(ns + "s=Plant.Line1"));
    ASSERT_TRUE(byId.is_object());
    std::map<std::string, std::string> typeOfPath;
    // Looking up a path that was not listed yields an empty string from the map, so the
    // comparisons below fail with the dump instead of throwing.
    for (const auto& n : byId["nodes"]) typeOfPath[n.value("path", std::string())] = n.value("dataType", std::string());
    EXPECT_EQ(typeOfPath[ns + "s=Plant.Line1.Setpoint"], "Int16") << byId.dump();
    EXPECT_EQ(typeOfPath[ns + "i=5001"], "Float") << byId.dump();

    // A tag-group rate change retunes the item's sampling interval on the server.
    auto speedSampling = [&] {
        const auto list = server->ask("sampling", "SAMPLING ");
        if (!list.is_array()) return -1.0;
        for (const auto& item : list)
            if (item.value("nodeId", std::string()).find("Plant.Line1.Speed") != std::string::npos)
                return item.value("samplingInterval", -1.0);
        return -1.0;
    };
    // Confirms the configured 500 ms before the change; otherwise the later 250 could not be put
    // down to the new group rate.
    EXPECT_TRUE(waitFor([&] { return speedSampling() == 500.0; }, 20s)) << kordo->output();
    // The request carries the full list of groups with only the rate of "line" changed, from 500
    // to 250. The others are repeated with their old settings.
    EXPECT_EQ(post("/api/config/tag-groups",
                   json{{"groups", json::array({{{"name", "default"}, {"rateMs", 1000}},
                                                {{"name", "line"}, {"rateMs", 250}},
                                                {{"name", "checked"}, {"rateMs", 60000}, {"readAfterWrite", true}}})}},
                   "PUT"),
              200);
    EXPECT_TRUE(waitFor([&] { return speedSampling() == 250.0; }, 20s)) << kordo->output();

    // The server is killed: the tags turn Bad and the safe states are applied once.
    server->kill();
    EXPECT_TRUE(waitFor([&] { return tagIs("Valve", false, "Bad"); }, 30s)) << kordo->output();
    EXPECT_TRUE(waitFor([&] { return tag("Speed").value("quality", std::string()) == "Bad"; }, 10s));
    EXPECT_TRUE(waitFor([&] { return !device().value("connected", true); }, 10s));
    std::this_thread::sleep_for(3s);  // reconnect attempts come and go meanwhile
    // The pause above gives failed reconnects time to happen. If each one applied the safe states
    // again, this line would appear more than once.
    EXPECT_EQ(occurrences(kordo->output(), "[DeviceConnection] Device 'plc' disconnected — applying declared safe-state(s)"),
              1u)
        << kordo->output();
    // Without a session a write is refused at once and the tag stays as it was.
    const auto before = tag("Setpoint");
    const auto offline = write("Setpoint", 43);
    EXPECT_EQ(offline.first, 503) << offline.second;
    EXPECT_EQ(json::parse(offline.second, nullptr, false).value("code", std::string()), "E_DEVICE_UNAVAILABLE");
    const auto after = tag("Setpoint");
    EXPECT_EQ(after["value"], before["value"]) << after.dump();
    EXPECT_EQ(after.value("quality", std::string()), "Bad") << after.dump();
    // The first row is the write of 42 made while connected, the second the refused 43. A refused
    // write is therefore recorded even when no server could be asked.
    EXPECT_EQ(auditResults("Setpoint"), "success\nfailure\n");

    // The gateway must still shut down in order and exit with 0 while its device is unreachable.
    kordo->signal(SIGINT);
    EXPECT_EQ(kordo->wait(std::chrono::seconds(120)), 0) << kordo->output();
}

// Writers that wait for their answer (scripts, alarm pipelines, e-signatures,
// the gateway's own OPC UA server) answer from the server's status, and never
// wait longer than the gateway's bound for a server that is slow to answer.
TEST_F(OpcUaDeviceProcessTest, WaitingWritersAnswerFromTheServerWithinABound) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    ASSERT_NE(peerPort_, 0);
    auto server = std::make_unique<DeviceServer>(peerPort_, dir_ / "pki");
    ASSERT_TRUE(server->ready());
    // These tags start empty and are filled by the script, so a text that is no longer empty is
    // the sign that an attempt has ended.
    const auto text = [](const std::string& path) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", ""}};
    };
    // Open to the anonymous OPC UA client below.
    const auto open = [](json tag) {
        tag["publicRead"] = true;
        tag["publicWrite"] = true;
        return tag;
    };
    writeProject(json{{"mode", "None"}},
                 json::array({open(deviceTag("Speed", "Objects/Plant/Line1/Speed", "float")),
                              open(deviceTag("Slow", "Objects/Plant/Line1/Slow", "int")),
                              {{"path", "Trigger"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 0}},
                              text("ScriptOutcome"), text("SlowOutcome")}));
    // writeProject() writes the common part, which is read back here, extended with a timeout, a
    // server section and a script, and written over the old file before the gateway starts.
    auto project = json::parse(std::ifstream(data() / "arvane_project.json"), nullptr, false);
    ASSERT_TRUE(project.is_object());
    // The server may take longer than the gateway waits; the device connection itself waits on.
    project["deviceConnections"][0]["timeoutMs"] = 60000;
    // The gateway's own OPC UA server needs a port known in advance, since both the project file
    // and the test client have to name it. It is separate from peerPort_, where the device server
    // listens.
    const std::uint16_t opcPort = kordo::testsupport::reserveTcpPort();
    ASSERT_NE(opcPort, 0);
    project["opcuaServer"] = {{"enabled", true},         {"port", opcPort},
                              {"bindAddress", "127.0.0.1"}, {"securityMode", "None"},
                              {"allowAnonymous", true}};
    // The trigger's value selects the case: 1 writes to Speed and 2 writes to Slow. attempt()
    // turns the result into text, 'written' or the exception's message, and the script stores it
    // in an outcome tag that the test can read. The script's limit of 120 s lies well above the 30
    // s waits below, so it does not end the attempt first.
    project["scripts"] = json::array({{{"name", "attempt"},
                                       {"type", "tagChange"},
                                       {"triggerTag", "[DEFAULT]Trigger"},
                                       {"timeoutMs", 120000},
                                       {"body",
                                        "def attempt(path, value):\n"
                                        "    try:\n"
                                        "        arvane.write_tag(path, value)\n"
                                        "        return 'written'\n"
                                        "    except Exception as e:\n"
                                        "        return str(e)\n"
                                        "if new_value == 1:\n"
                                        "    arvane.write_tag('[DEFAULT]ScriptOutcome', attempt('[DEFAULT]Speed', 3.0))\n"
                                        "elif new_value == 2:\n"
                                        "    arvane.write_tag('[DEFAULT]SlowOutcome', attempt('[DEFAULT]Slow', 5))\n"}}});
    std::ofstream(data() / "arvane_project.json") << project.dump();
    // The signer's account is there when the gateway starts.
    bearer_ = kordo::testsupport::adminBearer(data(), kJwtSecret);
    auto kordo = startKordo();
    ASSERT_NE(port_, 0) << kordo->output();
    ASSERT_TRUE(waitFor([&] { return tag("Slow").value("quality", std::string()) == "Good"; }, 30s))
        << kordo->output();
    // Returns the parsed body whatever the HTTP status, because the checks read the outcome and
    // the code from it. Null means that no reply came.
    const auto sign = [&](const std::string& path, const json& value) {
        const auto reply = httpRequest(port_, "POST", "/api/audit/sign-and-execute",
                                       {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                                       json{{"action", "tagWrite"},
                                            {"meaning", "approved"},
                                            {"targetPath", "[DEFAULT]" + path},
                                            {"value", value},
                                            {"username", "admin"},
                                            {"password", "Correct-Horse-42"}}
                                           .dump());
        return reply ? json::parse(reply->body, nullptr, false) : json();
    };
    const auto textOf = [&](const std::string& path) { return tag(path).value("value", std::string()); };
    // Startup of the gateway and of its OPC UA server are reported separately, so the client waits
    // for this line before it connects.
    ASSERT_TRUE(kordo->waitForOutput("[OpcUaServer] started on opc.tcp://127.0.0.1:" + std::to_string(opcPort)))
        << kordo->output();
    kordo::test::OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    ASSERT_EQ(client.run({{"op", "connect"}, {"url", "opc.tcp://127.0.0.1:" + std::to_string(opcPort)}})["ok"], true);
    // Writes through the gateway's own server, where a tag is addressed by its path, for example
    // "ns=2;s=tag:[DEFAULT]Speed". The result is the status name, or an empty string if the answer
    // has none.
    const auto opcWrite = [&](const std::string& path, const char* type, const json& value) {
        return client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:[DEFAULT]" + path}, {"dataType", type},
                           {"value", value}})
            .value("status", std::string());
    };

    // A node the server will not write: its Bad status is every writer's answer.
    EXPECT_EQ(post("/api/tags/[DEFAULT]Trigger", json{{"value", 1}}), 200);
    ASSERT_TRUE(waitFor([&] { return !textOf("ScriptOutcome").empty(); }, 30s)) << kordo->output();
    EXPECT_NE(textOf("ScriptOutcome").find("BadNotWritable"), std::string::npos) << textOf("ScriptOutcome");
    const auto signedSpeed = sign("Speed", 4.0);
    EXPECT_EQ(signedSpeed.value("outcome", std::string()), "failure") << signedSpeed.dump();
    EXPECT_EQ(signedSpeed.value("code", std::string()), "E_DEVICE_WRITE_FAILED") << signedSpeed.dump();
    EXPECT_NE(signedSpeed.value("message", std::string()).find("BadNotWritable"), std::string::npos)
        << signedSpeed.dump();
    EXPECT_NE(tag("Speed")["value"], json(4.0));
    const auto viaServer = opcWrite("Speed", "Double", 5.0);
    // An empty status would mean that no answer came, so it is ruled out along with "Good". Which
    // Bad status the client receives is left open.
    EXPECT_FALSE(viaServer.empty() || viaServer == "Good") << viaServer;

    // A server that answers after the gateway's bound: the writer hears that
    // no answer came in time, not that the write was made.
    EXPECT_EQ(post("/api/tags/[DEFAULT]Trigger", json{{"value", 2}}), 200);
    ASSERT_TRUE(waitFor([&] { return !textOf("SlowOutcome").empty(); }, 30s)) << kordo->output();
    EXPECT_NE(textOf("SlowOutcome").find("not answered in time"), std::string::npos) << textOf("SlowOutcome");
    // The same late answer is reported in each writer's own terms: an exception text in the
    // script, E_ANSWER_TIMEOUT for the signature and BadTimeout for the OPC UA client.
    const auto signedSlow = sign("Slow", 7);
    EXPECT_EQ(signedSlow.value("outcome", std::string()), "failure") << signedSlow.dump();
    EXPECT_EQ(signedSlow.value("code", std::string()), "E_ANSWER_TIMEOUT") << signedSlow.dump();
    EXPECT_EQ(opcWrite("Slow", "Int32", 7), "BadTimeout");
    // The server's late answer still reaches the audit trail and the node.
    EXPECT_TRUE(waitFor([&] { return auditResults("Slow").find("success") != std::string::npos; }, 60s))
        << auditResults("Slow") << kordo->output();
    // The script wrote 5 first and the other two writers wrote 7, so a final 7 shows that a later
    // write reached the node although its writer had already been told of a timeout.
    EXPECT_TRUE(waitFor([&] { return server->value("Slow") == json{{"dataType", "Int32"}, {"value", 7}}; }, 60s));
    EXPECT_EQ(get("/health").value("status", std::string()), "ok") << kordo->output();
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Runs in two phases on one data directory and one port. The first start records the server's
// certificate, and the second start meets a server with another one. The inner block ends the
// first server and gateway before their successors start.
TEST_F(OpcUaDeviceProcessTest, SignsInOverAnEncryptedChannelPinsTheServerAndRefusesARenewedOne) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    ASSERT_NE(peerPort_, 0);
    const std::vector<std::string> users{"--users", "alice:s3cret"};
    const json secured = {{"mode", "SignAndEncrypt"},
                          {"policy", "Aes256_Sha256_RsaPss"},
                          {"username", "alice"},
                          {"password", "s3cret"}};
    // A second device offers the same password over an unsecured channel.
    const json plain = deviceEntry("plain", json{{"mode", "None"}, {"username", "alice"}, {"password", "s3cret"}});
    std::string pinned;
    {
        // The certificate lives in the pki directory, so a different directory name is what gives
        // the second server a different certificate.
        DeviceServer server(peerPort_, dir_ / "pki-first", users);
        ASSERT_TRUE(server.ready());
        pinned = server.fingerprint();
        writeProject(secured, json::array({deviceTag("Setpoint", "Objects/Plant/Line1/Setpoint", "int")}),
                     json::array(), json::array({plain}));
        auto kordo = startKordo();
        ASSERT_NE(port_, 0) << kordo->output();
        EXPECT_TRUE(kordo->waitForOutput("TRUSTING server certificate on FIRST USE — fingerprint=" + pinned, 30s))
            << kordo->output();
        std::ifstream in(data() / "certs" / "opcua-client-trust.json");
        const auto pins = json::parse(in, nullptr, false);
        ASSERT_TRUE(pins.is_object());
        // A pin is stored under the endpoint and the server's urn, joined by '|'. The reserved
        // port is part of the key, so it has to be built at run time.
        const std::string key = "opc.tcp://127.0.0.1:" + std::to_string(peerPort_) + "|urn:kordo:test:device";
        ASSERT_TRUE(pins.contains(key)) << pins.dump();
        EXPECT_EQ(pins[key]["fingerprintSha256"], pinned);

        // The session runs over the configured policy, signed in as alice, and
        // carries values and writes.
        ASSERT_TRUE(waitFor([&] { return device().value("connected", false) && tagIs("Setpoint", 0, "Good"); }, 30s))
            << kordo->output();
        // Comparing with a list of exactly one session also proves that the device "plain", which
        // points at the same server, has none.
        EXPECT_EQ(server.sessions(),
                  json::array({{{"mode", "SignAndEncrypt"},
                                {"policy", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"},
                                {"user", "alice"}}}));
        EXPECT_EQ(post("/api/tags/[DEFAULT]Setpoint", json{{"value", 7}}), 200);
        EXPECT_TRUE(waitFor([&] { return server.value("Setpoint") == json{{"dataType", "Int16"}, {"value", 7}}; }, 20s))
            << kordo->output();

        // The password in the project file is called out; over mode None it is not sent at all.
        const auto output = kordo->output();
        EXPECT_NE(output.find("security.password of an OPC UA device is stored in clear in the project file"),
                  std::string::npos);
        EXPECT_NE(output.find("Device 'plain' would send a username/password token over SecurityPolicy None — "
                              "refusing."),
                  std::string::npos)
            << output;
        // The API gives only this general text, while the log names the actual reason. The same
        // text is expected further down for a changed certificate, so the log checks are what tell
        // the two cases apart.
        EXPECT_EQ(device("plain").value("lastError", std::string()),
                  "secure transport unavailable — check certificate and security-mode configuration");
        EXPECT_FALSE(device("plain").value("connected", true));
        kordo->signal(SIGINT);
        EXPECT_EQ(kordo->wait(std::chrono::seconds(120)), 0) << kordo->output();
    }
    // The same server with a regenerated certificate is refused.
    DeviceServer renewed(peerPort_, dir_ / "pki-second", users);
    ASSERT_TRUE(renewed.ready());
    // Without this the refusal below would prove nothing, because an identical certificate would
    // match the stored pin.
    ASSERT_NE(renewed.fingerprint(), pinned);
    // Starts on the same data directory without rewriting the project, so the pin stored by the
    // first run is the one compared now.
    auto kordo = startKordo();
    ASSERT_NE(port_, 0) << kordo->output();
    EXPECT_TRUE(kordo->waitForOutput("the server's certificate has CHANGED since it was first trusted — refusing to "
                                     "connect. Pinned fingerprint=" + pinned + ", offered fingerprint=" +
                                     renewed.fingerprint(),
                                     30s))
        << kordo->output();
    EXPECT_TRUE(waitFor([&] {
        return device().value("lastError", std::string()) ==
               "secure transport unavailable — check certificate and security-mode configuration";
    }, 10s));
    EXPECT_FALSE(device().value("connected", true));
    // The refusal comes before any session is activated on the new server.
    EXPECT_TRUE(renewed.sessions().empty());
    kordo->signal(SIGINT);
    EXPECT_EQ(kordo->wait(std::chrono::seconds(120)), 0) << kordo->output();
}

// Differs from the test above in that the gateway keeps running: the changed certificate is met
// during a reconnect, where the pin check has to hold just as on a fresh start.
TEST_F(OpcUaDeviceProcessTest, AServerThatComesBackWithAnotherCertificateIsRefusedAsAtStartUp) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    ASSERT_NE(peerPort_, 0);
    const json secured = {{"mode", "SignAndEncrypt"}, {"policy", "Basic256Sha256"}};
    writeProject(secured, json::array({deviceTag("Setpoint", "Objects/Plant/Line1/Setpoint", "int")}));
    auto first = std::make_unique<DeviceServer>(peerPort_, dir_ / "pki-first");
    ASSERT_TRUE(first->ready());
    const std::string pinned = first->fingerprint();
    auto kordo = startKordo();
    ASSERT_NE(port_, 0) << kordo->output();
    // The connection must be up before the server is replaced, as that first contact is what
    // stores the pin.
    ASSERT_TRUE(waitFor([&] { return device().value("connected", false) && tagIs("Setpoint", 0, "Good"); }, 30s))
        << kordo->output();

    // While the gateway runs, the server is replaced by one with a new certificate.
    first->stop();
    // Destroys the old server object before the next one starts, because both listen on peerPort_.
    first.reset();
    DeviceServer renewed(peerPort_, dir_ / "pki-second");
    ASSERT_TRUE(renewed.ready());
    ASSERT_NE(renewed.fingerprint(), pinned);
    EXPECT_TRUE(kordo->waitForOutput("the server's certificate has CHANGED since it was first trusted — refusing to "
                                     "connect. Pinned fingerprint=" + pinned + ", offered fingerprint=" +
                                     renewed.fingerprint(),
                                     30s))
        << kordo->output();
    EXPECT_TRUE(waitFor([&] {
        return device().value("lastError", std::string()) ==
               "secure transport unavailable — check certificate and security-mode configuration";
    }, 10s)) << device().dump();
    EXPECT_FALSE(device().value("connected", true));
    EXPECT_TRUE(renewed.sessions().empty());
    // After the refusal the last value must not be shown as current, even though a server is
    // listening on the endpoint again.
    EXPECT_EQ(tag("Setpoint").value("quality", std::string()), "Bad");
    // Said once, not at every reconnect attempt.
    EXPECT_EQ(occurrences(kordo->output(), "the server's certificate has CHANGED"), 1u) << kordo->output();
    kordo->signal(SIGINT);
    EXPECT_EQ(kordo->wait(std::chrono::seconds(120)), 0) << kordo->output();
}

}  // namespace
