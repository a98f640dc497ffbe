// The real kordo process with a project that feeds a tag from the Modbus
// peer, talked to by npm "ws" clients and by headless Chromium.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/ProcessSupport.h"
#include "app/fixtures/ProcessPeers.h"
#include "security/auth/AuthManager.h"
#include "web/support/TestClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;
// KORDO_SOURCE_DIR must expand to a string literal, since the two parts are joined at compile
// time.
const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";
// Used twice: by the AuthManager in this process to issue tokens, and by the gateway through
// ARVANE_JWT_SECRET. If the two differed, the gateway would not accept the tokens the tests hand
// out.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Resident memory of a process in KiB, as /proc reports it: now (VmRSS), or
// the most it has held since it started (VmHWM).
long statusKiBOf(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps one field name from matching a longer one. std::stol skips the blanks
        // after it and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    // Reached when the field isn't listed, and also when the process is gone and its status file
    // can't be opened.
    return 0;
}
long residentKiBOf(int pid) { return statusKiBOf(pid, "VmRSS"); }

// The messages a probe printed, parsed, in order.
std::vector<json> messagesOf(const std::string& output) {
    std::vector<json> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // The false turns parse exceptions off. A line that isn't valid JSON, such as one caught
        // half printed, becomes a discarded value and still counts as a message.
        if (line.rfind("MSG ", 0) == 0) out.push_back(json::parse(line.substr(4), nullptr, false));
    }
    return out;
}

// Gives each test an empty data directory and the means to fill it. The order matters: addUsers
// and the project file come before the gateway is started, and port_ is set from the gateway's
// output before url() is used. Tests that need no accounts skip addUsers and leave api_ null.
class WebSocketProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test binaries running side by side apart. Tests within one process
        // share the path, which is why leftovers are removed before the directory is made again.
        dir_ = fs::temp_directory_path() / ("kordo-ws-process-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(data());
        // Skipping in SetUp keeps the test body from running; TearDown still removes the
        // directory.
        if (!fs::exists(kPeers + "/node_modules/ws")) GTEST_SKIP() << "npm test peers are not installed (scripts/setup)";
    }
    // Runs after the test body has returned, so the child processes declared there have gone out
    // of scope before their directory is deleted.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path data() const { return dir_ / "data"; }

    // Users the gateway will load, and tokens it will accept.
    void addUsers() {
        // Works on files in the gateway's own data directory, with the secret the gateway is
        // given. That lets the test create users and tokens without asking the gateway for them.
        api_ = std::make_unique<arvane::security::auth::AuthManager>(kSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                                          (data() / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(api_->addUser("admin", "Correct-Horse-42", "Admin"));
        ASSERT_TRUE(api_->addUser("viewer", "Correct-Horse-42", "Viewer"));
        ASSERT_TRUE(api_->saveUsers());
    }
    // Needs addUsers first, as api_ is null until then. The role is taken from the caller, so pass
    // the one the user was added with.
    std::string token(const std::string& user, const std::string& role) { return api_->issueTokenFor(user, role).value(); }

    std::unique_ptr<ChildProcess> probe(const json& config, const std::string& tag) {
        // The whole configuration travels as one JSON argument on the command line. Each child
        // started in a test gets a tag of its own.
        return std::make_unique<ChildProcess>(dir_, std::vector<std::string>{"node", kPeers + "/ws_probe.js", config.dump()},
                                              std::map<std::string, std::string>{}, tag);
    }
    // Runs a probe to its end and returns what it printed.
    std::string run(const json& config, const std::string& tag) {
        auto p = probe(config, tag);
        // The exit code isn't looked at: callers judge a probe by what it printed.
        p->wait(60s);
        return p->output();
    }
    // Waits until the probe has printed a message the predicate accepts.
    static bool heardFrom(ChildProcess& probe, const std::function<bool(const json&)>& predicate,
                          std::chrono::seconds timeout = 30s) {
        // Each pass parses the whole output again, so a message printed before the call counts as
        // well. The sleep sits in the loop's step and therefore follows a pass that found nothing.
        for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            for (const auto& m : messagesOf(probe.output()))
                if (predicate(m)) return true;
        }
        return false;
    }
    // The query is appended as it stands, so the caller joins the parameters with '&' and escapes
    // whatever needs it.
    std::string url(const std::string& query) const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?" + query; }

    fs::path dir_;
    std::unique_ptr<arvane::security::auth::AuthManager> api_;
    // Stays 0 until a test has started its gateway and read the bound port from its output.
    std::uint16_t port_ = 0;
};

// One gateway serves all the steps, and they depend on their order: the session list is expected
// to hold just the live client, so it is read while no other probe is connected, and the signal
// that ends the process comes last.
TEST_F(WebSocketProcessTest, LiveTagsSessionsRevocationAndShutdownThroughTheRealGateway) {
    addUsers();
    // The Modbus peer holds 42 in holding register 5.
    const kordo_test::ModbusTcpPeer modbus(dir_, kordo_test::holdingRegister5(42));
    ASSERT_TRUE(modbus.ready()) << modbus.output();

    // Port 0 lets the system choose a free port, which the gateway then prints. A brace list made
    // up wholly of string-and-value pairs becomes a JSON object and any other list an array, hence
    // the extra braces around the connections, providers and tags. The limit of 4 subscriptions is
    // what the "fifth" one runs into below.
    json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}, {"maxSubscriptionsPerClient", 4}}},
        {"deviceConnections",
         {{{"name", "plc"},
           {"driver", "modbus-tcp"},
           {"pollRateMs", 100},
           {"reconnectDelayMs", 200},
           {"endpoint", modbus.endpoint()}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"}, {"dataType", "int"}},
             {{"path", "Motor"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 3}, {"engUnit", "rpm"}},
             {{"path", "Speed"}, {"type", "memory"}, {"dataType", "float"}, {"initialValue", 0.1},
              {"publicRead", true}}}}}}}};
    // The pattern "0.0" turns the number 9 into the text "9.0", which is how the test can tell a
    // transformed value from a raw one.
    json widget = {{"id", "w1"}, {"bindings", {{"text", {{"type", "tag"}, {"transforms", json::array({{{"type", "format"}, {"pattern", "0.0"}}})}}}}}};
    json screen = {{"name", "Main"}, {"root", widget}};
    // json::array spells out the arrays with one element. A plain brace list around a single json
    // value can be taken as a copy of that value instead of an array holding it.
    project["projects"] = json::array({{{"name", "plant"}, {"screens", json::array({screen})}}});
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the gateway starts and reads it.
    std::ofstream(data() / "arvane_project.json") << project.dump();

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0) << kordo.output();
    // The one chain is the format transform on widget w1's "text" binding.
    EXPECT_NE(kordo.output().find("[WebSocketServer] Binding registry: 1 transform chain(s)"), std::string::npos)
        << kordo.output();
    // The "level" checks need values from the Modbus peer, so the test goes on once the device is
    // connected.
    ASSERT_TRUE(kordo.waitForOutput("[PolledDeviceConnection] Device 'plc': connected.")) << kordo.output();
    const std::string admin = token("admin", "Admin");

    // Handshake refusals and keep-alive.
    const auto mismatch = messagesOf(run({{"url", url("protocol=2")}}, "mismatch"));
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0]["reason"], "protocol_mismatch");
    // The refusal carries the gateway's own version, 1, not the 2 the client declared.
    EXPECT_EQ(mismatch[0]["protocol"], 1);
    const std::string invalid = run({{"url", url("protocol=1&token=forged")}}, "invalid");
    // A bad token is refused outright. The client isn't let in as an anonymous one, although the
    // next probe shows that the same URL without a token is accepted.
    EXPECT_EQ(messagesOf(invalid).at(0)["reason"], "token_invalid");
    EXPECT_NE(invalid.find("CLOSE 1000"), std::string::npos) << invalid;
    EXPECT_EQ(kordo.output().find("forged"), std::string::npos);  // the token is never logged
    const auto pong = messagesOf(run({{"url", url("protocol=1")}, {"send", {{{"type", "ping"}, {"t", 99}}}},
                                      {"untilType", "pong"}},
                                     "ping"));
    // Comparing the whole object shows that "t" comes back unchanged and that nothing else is
    // added.
    EXPECT_EQ(pong.at(0), json({{"type", "pong"}, {"t", 99}}));

    // A live subscription to the device tag, a member, a keyed chain, the cap and browse.
    auto live = probe({{"url", url("protocol=1&client=vantrell&sessionId=tab-7&token=" + admin)},
                       {"lifeMs", 40000},
                       {"send",
                        {{{"type", "subscribe"}, {"id", "level"}, {"path", "[default]Level"}},
                         {{"type", "subscribe"}, {"id", "unit"}, {"path", "[DEFAULT]Motor.EngUnit"}},
                         {{"type", "subscribe"},
                          {"id", "keyed"},
                          {"path", "[DEFAULT]Motor"},
                          {"bindingKey", std::string("plant\x1F" "Main\x1F" "w1.text")}},
                         {{"type", "subscribe"}, {"id", "speed"}, {"path", "[DEFAULT]Speed"}},
                         {{"type", "subscribe"}, {"id", "fifth"}, {"path", "[DEFAULT]Speed"}}}}},
                      "live");
    // "level", "unit", "keyed" and "speed" use up the limit of 4. "fifth" asks for the same path
    // as "speed" and is still refused, so subscriptions are counted by request and not by distinct
    // tag.
    ASSERT_TRUE(live->waitForOutput("subscription_limit_reached", 30s)) << live->output();
    const auto heard = [&](auto&& predicate) {
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            for (const auto& m : messagesOf(live->output()))
                if (predicate(m)) return true;
        }
        return false;
    };
    // The type is tested before the other fields, because operator[] on a const json must not be
    // given a key that is absent. The && stops before "id" is looked up in a message of another
    // type.
    ASSERT_TRUE(heard([](const json& m) { return m["type"] == "tagUpdate" && m["id"] == "level" && m["value"] == 42; }))
        << live->output();
    // A write goes to the device; its next poll brings the stored value back to the client.
    const auto write = [&](const std::string& path, int value) {
        // The lambda has to return void, since ASSERT_TRUE leaves it with a plain return. That
        // ends the lambda and not the test; the waits after the calls then notice a write that had
        // no effect.
        const auto reply = httpRequest(port_, "POST", "/api/tags/" + path,
                                       {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}},
                                       json{{"value", value}}.dump());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
    };
    // Level lives in the device, where it starts at 42, so 77 can reach the client only after the
    // peer has stored it. Motor is a memory tag, and its 9 comes out of the format chain as "9.0".
    write("[DEFAULT]Level", 77);
    write("[DEFAULT]Motor", 9);
    EXPECT_TRUE(heard([](const json& m) { return m["type"] == "tagUpdate" && m["id"] == "level" && m["value"] == 77; }))
        << live->output();
    // With both new values seen, the output read next is sure to contain them, so the checks below
    // need no waiting of their own.
    ASSERT_TRUE(heard([](const json& m) { return m["type"] == "tagUpdate" && m["id"] == "keyed" && m["value"] == "9.0"; }))
        << live->output();

    // Optional, so that a message that never came can be told from one that was received.
    std::optional<json> level;
    std::optional<json> member;
    std::vector<json> keyed;
    bool capped = false;
    // Later messages overwrite earlier ones, which leaves the newest "level" and "unit". For
    // "level" that is 77 and no longer 42.
    for (const auto& m : messagesOf(live->output())) {
        if (m["type"] == "tagUpdate" && m["id"] == "level") level = m;
        if (m["type"] == "tagUpdate" && m["id"] == "unit") member = m;
        if (m["type"] == "tagUpdate" && m["id"] == "keyed") keyed.push_back(m);
        // value() supplies "" for messages without a code. The flag becomes true only if the
        // refusal names the fifth subscription and not one of the four that fit.
        if (m.value("code", "") == "subscription_limit_reached") capped = m["id"] == "fifth";
    }
    ASSERT_TRUE(level);
    // The client subscribed to "[default]Level", and the update answers with the provider's name
    // as the project spells it.
    EXPECT_EQ((*level)["path"], "[DEFAULT]Level");
    EXPECT_EQ((*level)["value"], 77);
    EXPECT_EQ((*level)["quality"], "Good");
    // The bound tells milliseconds from seconds: a current time in seconds is about a thousand
    // times smaller and would fail.
    EXPECT_GT((*level)["timestamp"].get<std::int64_t>(), 1'700'000'000'000);
    ASSERT_TRUE(member);
    // The path "[DEFAULT]Motor.EngUnit" reads a property of the tag, here the "rpm" from the
    // project, and not its value.
    EXPECT_EQ((*member)["value"], "rpm");
    ASSERT_FALSE(keyed.empty());
    EXPECT_EQ(keyed.back()["value"], "9.0");  // the saved chain was applied
    EXPECT_FALSE(keyed.back().contains("transformError"));
    EXPECT_TRUE(capped);

    // Sessions: listed by the sessions endpoint, ended by it.
    const auto sessions = httpRequest(port_, "GET", "/api/sessions", {{"Authorization", "Bearer " + admin}});
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->status, 200) << sessions->body;
    const json listed = json::parse(sessions->body)["sessions"];
    // The earlier probes were run to their end, so the live one is the only client still
    // connected.
    ASSERT_EQ(listed.size(), 1u) << sessions->body;
    // The client kind comes from the URL's "client" parameter, and the user name from the token.
    EXPECT_EQ(listed[0]["client"], "vantrell");
    EXPECT_EQ(listed[0]["username"], "admin");
    const std::string sessionId = listed[0]["id"];
    const auto ended = httpRequest(port_, "DELETE", "/api/sessions/" + sessionId, {{"Authorization", "Bearer " + admin}});
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 200) << ended->body;
    ASSERT_TRUE(live->waitForOutput("CLOSE 1000", 10s)) << live->output();
    // Code 1000 alone doesn't say why the socket was closed; the reason arrives as a message of
    // its own.
    EXPECT_NE(live->output().find("\"reason\":\"session_terminated\""), std::string::npos);

    // Browse answers every tag and follows it.
    const auto browsed = messagesOf(run({{"url", url("protocol=1&token=" + admin)},
                                         {"send", {{{"type", "browse"}}}},
                                         {"untilType", "browseResponse"}},
                                        "browse"));
    ASSERT_FALSE(browsed.empty());
    std::set<std::string> paths;
    for (const auto& t : browsed.back()["tags"]) paths.insert(t["path"].get<std::string>());
    EXPECT_TRUE(paths.count("[DEFAULT]Level") && paths.count("[DEFAULT]Motor") && paths.count("[DEFAULT]Speed"));

    // A revoked token closes its socket within about a second.
    const std::string viewer = token("viewer", "Viewer");
    auto revoked = probe({{"url", url("protocol=1&token=" + viewer)}, {"lifeMs", 30000}}, "revoked");
    ASSERT_TRUE(revoked->waitForOutput("OPEN", 20s)) << revoked->output();
    // "OPEN" is the client's view of the handshake. The pause gives the gateway time to finish its
    // side before the token is revoked.
    std::this_thread::sleep_for(300ms);
    // Taken before the request, so the measured time includes the logout call itself.
    const auto loggedOut = std::chrono::steady_clock::now();
    const auto logout = httpRequest(port_, "POST", "/api/auth/logout", {{"Authorization", "Bearer " + viewer}});
    ASSERT_TRUE(logout);
    ASSERT_TRUE(revoked->waitForOutput("CLOSE 1000", 10s)) << revoked->output();
    // The wait above allows 10 seconds, more than the limit here, so a late close is reported as
    // too slow and not as missing.
    EXPECT_LT(std::chrono::steady_clock::now() - loggedOut, 3s);
    EXPECT_NE(revoked->output().find("\"reason\":\"token_revoked\""), std::string::npos) << revoked->output();

    // SIGTERM says goodbye with 1001 before the listeners stop.
    auto lastClient = probe({{"url", url("protocol=1")}, {"lifeMs", 40000}}, "last");
    ASSERT_TRUE(lastClient->waitForOutput("OPEN", 20s)) << lastClient->output();
    std::this_thread::sleep_for(300ms);
    kordo.signal(SIGTERM);
    ASSERT_TRUE(lastClient->waitForOutput("CLOSE 1001 Kordo is shutting down", 30s)) << lastClient->output();
    // Exit code 0 shows that the process came to an orderly end and wasn't killed by the signal.
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}

TEST_F(WebSocketProcessTest, AnAlarmRaisedOverRestReachesOnlyClientsThatMayReadItsTag) {
    addUsers();
    // The tag starts at 0, below the setpoint of 80, so no alarm is active until the test writes
    // 95.5.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Tank/Level"},
              {"type", "memory"},
              {"dataType", "double"},
              {"value", 0.0},
              {"alarms",
               {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}, {"message", "Tank level high"}}}}}}}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0) << kordo.output();
    const std::string admin = token("admin", "Admin");

    // The "[@ALARMS]" prefix asks for a summary of the alarms under the folder Tank, not for the
    // value of a tag.
    const json folder = {{"type", "subscribe"}, {"id", "tank"}, {"path", "[@ALARMS][DEFAULT]Tank"}};
    const auto summaryOf = [](const json& m) { return m["type"] == "tagUpdate" && m["id"] == "tank"; };
    auto signedIn = probe({{"url", url("protocol=1&token=" + admin)}, {"lifeMs", 40000}, {"send", {folder}}}, "signed-in");
    // Not public-read: an anonymous client may follow the folder but counts none of its alarms.
    auto anonymous = probe({{"url", url("protocol=1")}, {"lifeMs", 40000}, {"send", {folder}}}, "anonymous");
    // Both clients must have their first summary before the write. If the anonymous one were still
    // waiting, its single expected message could be one sent after the alarm, and the test would
    // prove nothing.
    ASSERT_TRUE(heardFrom(*signedIn, summaryOf)) << signedIn->output();
    ASSERT_TRUE(heardFrom(*anonymous, summaryOf)) << anonymous->output();

    const auto reply = httpRequest(port_, "POST", "/api/tags/[DEFAULT]Tank/Level",
                                   {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}},
                                   json{{"value", 95.5}}.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;

    EXPECT_TRUE(heardFrom(*signedIn, [](const json& m) {
        return m["type"] == "alarmEvent" && m["tagPath"] == "[DEFAULT]Tank/Level" && m["limitKey"] == "hi" &&
               m["priority"] == "high" && m["message"] == "Tank level high" && m["active"] == true;
    })) << signedIn->output();
    // The first summary also passes summaryOf, so the counts are compared too. The one "high"
    // alarm shows up as the 1 in fourth place, in both lists because nobody has acknowledged it.
    EXPECT_TRUE(heardFrom(*signedIn, [&](const json& m) {
        return summaryOf(m) && m["value"]["active"] == json::array({0, 0, 0, 1, 0}) &&
               m["value"]["activeUnacked"] == json::array({0, 0, 0, 1, 0});
    })) << signedIn->output();
    // Both sends left the gateway together; give the other one time to land.
    std::this_thread::sleep_for(500ms);
    const auto heardAnonymously = messagesOf(anonymous->output());
    // One message means just the first summary: neither the alarm event nor a changed count was
    // sent to this client.
    ASSERT_EQ(heardAnonymously.size(), 1u) << anonymous->output();
    EXPECT_EQ(heardAnonymously[0]["value"]["active"], json::array({0, 0, 0, 0, 0}));
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}

TEST_F(WebSocketProcessTest, AFailingScriptIsReportedToDesignersOnly) {
    addUsers();
    // The timer script raises an error every 0.3 seconds, so there are failures to report for as
    // long as the test runs.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"scripts",
         {{{"name", "fails"}, {"type", "timer"}, {"intervalSeconds", 0.3}, {"body", "raise ValueError('boom')\n"}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0) << kordo.output();

    // The pong shows that a client is connected and being served. It also gives the two clients
    // that must hear nothing a known count of one message.
    const json ping = {{"type", "ping"}};
    auto designer = probe({{"url", url("protocol=1&token=" + token("admin", "Admin"))}, {"lifeMs", 30000}, {"send", {ping}}},
                          "designer");
    auto viewer = probe({{"url", url("protocol=1&token=" + token("viewer", "Viewer"))}, {"lifeMs", 30000}, {"send", {ping}}},
                        "viewer");
    auto anonymous = probe({{"url", url("protocol=1")}, {"lifeMs", 30000}, {"send", {ping}}}, "anonymous");
    // All three are connected before the error is looked for; a client that joined late would have
    // missed it for the wrong reason.
    for (auto* p : {designer.get(), viewer.get(), anonymous.get()})
        ASSERT_TRUE(heardFrom(*p, [](const json& m) { return m["type"] == "pong"; })) << p->output();
    EXPECT_TRUE(heardFrom(*designer, [](const json& m) {
        return m["type"] == "script_error" && m["script"] == "fails" &&
               m["message"].get<std::string>().find("boom") != std::string::npos;
    })) << designer->output();
    // The script has failed again meanwhile; the others heard only their pong.
    std::this_thread::sleep_for(700ms);
    // The 700 ms cover two of the script's 0.3 second intervals. A count above 1 would mean that
    // an error had reached this client.
    EXPECT_EQ(messagesOf(viewer->output()).size(), 1u) << viewer->output();
    EXPECT_EQ(messagesOf(anonymous->output()).size(), 1u) << anonymous->output();
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}

// A script binding runs as the client that asked for it: the tag write it
// makes is audited under that client's name and from its address, as a write
// of its own would be; a client who may not write gets nothing written.
TEST_F(WebSocketProcessTest, AScriptBindingsWriteIsAuditedWithTheClientsAddress) {
    addUsers();
    ASSERT_TRUE(api_->addUser("operator", "Correct-Horse-42", "Operator"));
    // addUsers has already saved the file without this user, so it is saved again before the
    // gateway starts.
    ASSERT_TRUE(api_->saveUsers());
    // The script both writes and returns, with different numbers: 7 shows up in the tag, which
    // starts at 0, and 1 in the answer to the client.
    const json widget = {
        {"id", "w1"},
        {"bindings",
         {{"calc", {{"type", "script"}, {"source", "arvane.write_tag('[DEFAULT]Setpoint', 7)\nreturn 1"}}}}}};
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", {{{"path", "Setpoint"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 0}}}}}}},
        {"projects", json::array({{{"name", "plant"}, {"screens", json::array({{{"name", "Main"}, {"root", widget}}})}}})}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0) << kordo.output();

    // The client names the binding by project, screen and widget property and doesn't send the
    // script's source. The literal is split after each \x1F so that the characters that follow
    // can't be read as part of the hex escape.
    const json evaluate = {{"type", "evalScriptBinding"}, {"reqId", "w"}, {"key", "plant\x1F" "Main\x1F" "w1.calc"}};
    // Gives the first result message, or a null json if the probe ended without one.
    const auto answerOf = [&](const std::string& query, const std::string& tag) {
        for (const auto& m : messagesOf(run({{"url", url(query)}, {"send", {evaluate}}, {"untilType", "scriptBindingResult"}}, tag)))
            if (m["type"] == "scriptBindingResult") return m;
        return json();
    };
    // The anonymous client goes first. Had its write gone through, the audit log would later show
    // a second successful row.
    const json anonymous = answerOf("protocol=1", "anonymous");
    EXPECT_EQ(anonymous["code"], "E_SCRIPT") << anonymous;
    const json answered = answerOf("protocol=1&token=" + token("operator", "Operator"), "operator");
    EXPECT_EQ(answered["value"], 1) << answered;

    const std::string admin = token("admin", "Admin");
    const auto setpoint = httpRequest(port_, "GET", "/api/tags/[DEFAULT]Setpoint", {{"Authorization", "Bearer " + admin}});
    ASSERT_TRUE(setpoint);
    EXPECT_EQ(json::parse(setpoint->body, nullptr, false).value("value", json()), 7) << setpoint->body;
    // The rows are committed in groups: wait for the write's.
    std::vector<json> writes;
    std::string auditLog;
    // Stops at the first pass that finds a matching row, or after 20 seconds; the size check after
    // the loop reports the second case.
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         writes.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        const auto audit = httpRequest(port_, "GET", "/api/audit/log?limit=500", {{"Authorization", "Bearer " + admin}});
        ASSERT_TRUE(audit);
        ASSERT_EQ(audit->status, 200) << audit->body;
        auditLog = audit->body;
        // Kept in a variable because the parsed document is a temporary: looping straight over its
        // "entries" would leave the loop with a reference into a destroyed object.
        const json rows = json::parse(auditLog)["entries"];
        for (const auto& row : rows)
            if (row["action"] == "TAG_WRITE" && row["target"] == "[DEFAULT]Setpoint" && row["result"] == "success")
                writes.push_back(row);
    }
    // Exactly one row: the operator's write was recorded once, and the anonymous attempt left no
    // successful one.
    ASSERT_EQ(writes.size(), 1u) << auditLog;
    EXPECT_EQ(writes[0]["username"], "operator");
    EXPECT_EQ(writes[0]["role"], "Operator");
    EXPECT_EQ(writes[0]["ip"], "127.0.0.1");
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}

TEST_F(WebSocketProcessTest, AMalformedScreenCostsItsBindingsNotTheGateway) {
    // The number 42 stands where a screen object belongs. The test needs no users or secret, as
    // its only client is anonymous.
    std::ofstream(data() / "arvane_project.json")
        << json{{"schemaVersion", 5},
                {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
                {"screens", json::array({42})}}
               .dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    EXPECT_NE(kordo.output().find("[WebSocketServer] The project's screen bindings could not be read; none are registered"),
              std::string::npos)
        << kordo.output();
    port_ = boundPort(kordo.output());
    const auto pong = messagesOf(
        run({{"url", url("protocol=1")}, {"send", {{{"type", "ping"}}}}, {"untilType", "pong"}}, "ping"));
    ASSERT_EQ(pong.size(), 1u);
    // An answered ping shows that the WebSocket endpoint works even though no bindings were
    // registered.
    EXPECT_EQ(pong[0]["type"], "pong");
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}

TEST_F(WebSocketProcessTest, ABrowserPageFromAForeignOriginIsRefused) {
    if (!kordo::testsupport::chromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
    // A browser that goes away mid-command must fail the test, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    std::ofstream(data() / "arvane_project.json")
        << json{{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}}}.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0);

    // A page served by another local web server is a foreign origin; the
    // gateway's own page is not.
    ChildProcess pages(dir_, {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                              dir_.string()},
                       {}, "pages");
    // Port 0 makes Python pick a free port and print it. The -u switch turns off output buffering;
    // without it the line could sit in Python's buffer and never be seen here.
    ASSERT_TRUE(pages.waitForOutput("Serving HTTP on 127.0.0.1 port ", 30s)) << pages.output();
    std::smatch served;
    // std::smatch keeps iterators into the searched string, so the output needs a variable that
    // outlives the match.
    const std::string pagesOutput = pages.output();
    ASSERT_TRUE(std::regex_search(pagesOutput, served, std::regex("port (\\d+)")));
    const std::string foreignOrigin = "http://127.0.0.1:" + served[1].str();

    const std::string socketUrl = "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1";
    // Runs inside the page, so the browser sends the page's own origin with the handshake.
    // Messages and the close code are left on window for later evaluate calls. The handlers are
    // set in the same run as the constructor, before an event can be delivered.
    const std::string openSocket =
        "(() => { window.seen = []; const s = new WebSocket('" + socketUrl +
        "'); s.onmessage = (e) => window.seen.push(JSON.parse(e.data)); s.onopen = () => s.send(JSON.stringify({type:"
        "'ping'})); s.onclose = (e) => window.closedWith = e.code; return true; })()";
    // Both pages open the same socket URL; only the port in their origin differs. That alone has
    // to decide between refusal and pong.
    for (const std::string& page : {foreignOrigin + "/", "http://127.0.0.1:" + std::to_string(port_) + "/health"}) {
        SCOPED_TRACE(page);
        const bool foreign = page.rfind(foreignOrigin, 0) == 0;
        kordo::testsupport::Browser browser(dir_ / (foreign ? "profile-foreign" : "profile-own"), page);
        // The socket script must wait for this, or it could run in the blank document the browser
        // shows first and lose its window object. Results are compared as JSON text, hence the
        // dump() that adds the quotes.
        ASSERT_TRUE(browser.waitFor("location.href + ' ' + document.readyState", json(page + " complete").dump(), 30s));
        ASSERT_TRUE(browser.evaluate(openSocket));
        if (foreign) {
            // The refusal comes as a message followed by a close, so the page's script can read
            // the reason. The length is tested first because seen[0] is undefined until something
            // has arrived.
            EXPECT_TRUE(browser.waitFor("window.seen.length && window.seen[0].reason", "\"origin_refused\"", 20s))
                << browser.evaluate("JSON.stringify(window.seen)").value_or("");
            EXPECT_TRUE(browser.waitFor("window.closedWith", "1000", 20s));
        } else {
            EXPECT_TRUE(browser.waitFor("window.seen.length && window.seen[0].type", "\"pong\"", 20s))
                << browser.evaluate("JSON.stringify(window.seen)").value_or("");
        }
    }
    EXPECT_NE(kordo.output().find("[WebSocketServer] Refusing a WebSocket from 127.0.0.1 - Origin '" + foreignOrigin + "'"),
              std::string::npos)
        << kordo.output();
    // SIGINT has to end the process as cleanly as the SIGTERM used by the other tests.
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(120s), 0);
}

TEST_F(WebSocketProcessTest, ClientsThatNeverReadNeitherGrowTheGatewayNorStarveAReader) {
    addUsers();
    // The tag is public so that anonymous clients can follow it. It starts as an empty string,
    // which feedNumber doesn't count as a written value.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Feed"}, {"type", "memory"}, {"dataType", "string"}, {"value", ""}, {"publicRead", true}}}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0) << kordo.output();
    const std::string admin = token("admin", "Admin");

    using Client = arvane::web::test::WsClient;
    // Subscribes to the feed and reads up to its first value.
    const auto subscribe = [](Client& client) {
        client.send(json{{"type", "subscribe"}, {"id", "feed"}, {"path", "[DEFAULT]Feed"}}.dump());
        // Reads a few frames, not just one, because other messages may come before the first
        // value.
        for (int n = 0; n < 5; ++n) {
            const auto frame = client.read();
            if (!frame) return false;
            if (json::parse(*frame, nullptr, false).value("type", "") == "tagUpdate") return true;
        }
        return false;
    };
    // The number a feed value starts with, or -1 for anything else.
    const auto feedNumber = [](const std::string& frame) {
        const json m = json::parse(frame, nullptr, false);
        if (!m.is_object() || m.value("type", "") != "tagUpdate" || m.value("id", "") != "feed" ||
            !m["value"].is_string())
            return -1;
        const std::string value = m["value"];
        // "17:xxxx" gives 17. The empty starting value gives -1, like any frame that isn't a feed
        // update.
        return value.empty() ? -1 : std::stoi(value.substr(0, value.find(':')));
    };

    // Anonymous clients of a public tag that take nothing after their first value.
    constexpr int kIdle = 150;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Client>(port_, "/ws/tags?protocol=1"));
        ASSERT_TRUE(subscribe(*idle.back())) << "client " << i;
        // With a small receive buffer the client's kernel takes in little, so the backlog builds
        // up on the gateway's side, where the test measures it.
        idle.back()->shrinkReceiveBuffer();
    }
    // Two clients that read, from the same address: one anonymous, one signed in.
    Client anonymousReader(port_, "/ws/tags?protocol=1");
    Client signedInReader(port_, "/ws/tags?protocol=1&token=" + admin);
    ASSERT_TRUE(subscribe(anonymousReader));
    ASSERT_TRUE(subscribe(signedInReader));

    constexpr int kWrites = 1500;
    std::atomic<int> anonymousSeen{0};
    std::atomic<int> signedInSeen{0};
    // Every value, in order: the count stops at the first one missed.
    const auto follow = [&](Client& client, std::atomic<int>& seen) {
        try {
            // The count is also the next number expected: after the values 0 to 4 it is 5.
            while (seen.load() < kWrites) {
                const auto frame = client.read(30s);
                if (!frame) return;
                const int n = feedNumber(*frame);
                // The empty starting value and other kinds of messages don't break the sequence.
                if (n < 0) continue;
                // A gap ends the thread with the count short of kWrites, so the check after the
                // join shows where the first value went missing.
                if (n != seen.load()) return;
                seen = n + 1;
            }
        } catch (const std::exception&) {  // a read that timed out
        }
    };
    // From here until the join each reader belongs to its own thread, and the writing loop sees
    // just the atomic counts.
    std::thread anonymousThread(follow, std::ref(anonymousReader), std::ref(anonymousSeen));
    std::thread signedInThread(follow, std::ref(signedInReader), std::ref(signedInSeen));

    // Before the fix the idle clients held every value: 150 x 1,500 x 4 KB.
    constexpr long kBoundKiB = 160 * 1024;
    // Measured once all clients are connected and subscribed, so what the connections cost by
    // themselves isn't taken for growth.
    const long baseline = residentKiBOf(kordo.pid());
    long peak = baseline;
    int written = 0;
    const std::string pad(4000, 'x');
    // The idle clients still speak now and then, as a live page does: the
    // gateway closes a client it has heard nothing from for its idle timeout
    // (a minute), and on a busy machine this test and the idle client's
    // reading of its backlog below can take that long.
    auto lastSpoken = std::chrono::steady_clock::now();
    // Takes any range of client pointers: all of them during the writes, and a span of one later.
    // The 10 seconds are shared by both uses.
    const auto speak = [&](auto&& clients) {
        if (std::chrono::steady_clock::now() - lastSpoken < 10s) return;
        for (auto& client : clients) client->send(json{{"type", "ping"}}.dump());
        lastSpoken = std::chrono::steady_clock::now();
    };
    for (; written < kWrites; ++written) {
        speak(idle);
        const auto reply = httpRequest(port_, "POST", "/api/tags/[DEFAULT]Feed",
                                       {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}},
                                       json{{"value", std::to_string(written) + ":" + pad}}.dump());
        if (!reply || reply->status != 200) {
            ADD_FAILURE() << "write " << written << ": " << (reply ? reply->body : std::string("no reply"));
            break;
        }
        // The readers read at their own pace; the writer keeps within 20 values of them.
        if (written % 20 == 19) {
            peak = std::max(peak, residentKiBOf(kordo.pid()));
            // Once the bound is broken the result is settled, and going on would only use up more
            // of the machine's memory.
            if (peak - baseline > kBoundKiB) break;
            // The deadline keeps a reader that has given up from blocking the writer for good.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while ((anonymousSeen.load() <= written || signedInSeen.load() <= written) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
    }
    // A reader still waiting times out on its own.
    anonymousThread.join();
    signedInThread.join();
    EXPECT_LE(peak - baseline, kBoundKiB) << "resident memory grew from " << baseline << " KiB to " << peak
                                          << " KiB after " << written << " writes";
    EXPECT_EQ(written, kWrites);
    EXPECT_EQ(anonymousSeen.load(), kWrites);
    EXPECT_EQ(signedInSeen.load(), kWrites);
    EXPECT_TRUE(kordo.running());
    // Shows that the limit really came into play. Low memory use alone could also mean that the
    // backlog never built up.
    EXPECT_NE(kordo.output().find("is over its share of the outbound budget"), std::string::npos) << kordo.output();

    // An idle client was held to the latest values, not cut off: when it reads, the last value is there.
    // Before it come the frames its socket took before the client stopped reading; on a busy machine
    // they come slowly (the sender's retransmissions backed off while the window was shut). The
    // gateway bounds its send buffer, so they are a few hundred kilobytes, not the megabytes the
    // kernel would let a socket grow to.
    idle.front()->growReceiveBuffer();
    int last = -1;
    int stale = 0;
    // Ends as soon as value 1499 is seen, and after 3,000 frames at the latest.
    for (int n = 0; n < 2 * kWrites && last < kWrites - 1; ++n) {
        speak(std::span(idle).first(1));
        const auto frame = idle.front()->read(60s);
        if (!frame) break;
        // Frames without a feed value give -1, and the maximum keeps them from lowering the
        // result.
        last = std::max(last, feedNumber(*frame));
        // last is updated first, so the newest value itself isn't counted: 0 to 129 followed by
        // 1499 makes 130 stale values.
        if (feedNumber(*frame) >= 0 && last < kWrites - 1) ++stale;
    }
    EXPECT_EQ(last, kWrites - 1);
    // 4 KB values: about 130 with the bound, over 900 without it.
    EXPECT_LT(stale, 300) << "stale values read before the latest";

    idle.clear();
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}


// Heavy traffic: four writers send 8,000-character texts as fast as the
// gateway answers them, a hundred anonymous subscribers never read, and one
// client reads. The gateway holds what it queues for the idle ones to the
// outbound budget, copies and frames on their way included, and the reader
// is not starved by them. The bound is the peak resident memory, read at the end.
TEST_F(WebSocketProcessTest, HeavyWritersAndIdleSubscribersStayWithinTheMemoryBound) {
    addUsers();
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Feed"}, {"type", "memory"}, {"dataType", "string"}, {"value", ""}, {"publicRead", true}}}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = boundPort(kordo.output());
    ASSERT_NE(port_, 0) << kordo.output();
    const std::string admin = token("admin", "Admin");

    using Client = arvane::web::test::WsClient;
    const auto subscribe = [](Client& client) {
        client.send(json{{"type", "subscribe"}, {"id", "feed"}, {"path", "[DEFAULT]Feed"}}.dump());
        for (int n = 0; n < 5; ++n) {
            const auto frame = client.read();
            if (!frame) return false;
            if (json::parse(*frame, nullptr, false).value("type", "") == "tagUpdate") return true;
        }
        return false;
    };
    constexpr int kIdle = 100;
    std::vector<std::unique_ptr<Client>> idle;
    // Each client takes its first value before its buffer is shrunk, so all of them are known to
    // be subscribed when the writers start.
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Client>(port_, "/ws/tags?protocol=1"));
        ASSERT_TRUE(subscribe(*idle.back())) << "client " << i;
        idle.back()->shrinkReceiveBuffer();
    }
    Client reader(port_, "/ws/tags?protocol=1");
    ASSERT_TRUE(subscribe(reader));

    constexpr int kWriters = 4;
    constexpr int kWritesEach = 1500;
    std::atomic<bool> writing{true};
    // Filled by the reading thread alone and looked at after that thread is joined, so it needs no
    // lock. As a set it counts a repeated value once.
    std::set<std::string> seen;
    std::thread reading([&] {
        try {
            while (true) {
                // While writes are going on, a long silence may just be a busy machine. Afterwards
                // 3 seconds without a frame mean that the queue is drained.
                const auto frame = reader.read(writing.load() ? 30s : 3s);
                if (!frame) return;
                // The value's leading "ww:iiiiiiii:" names the write; found
                // without parsing, so the reader keeps up with the writers.
                const auto at = frame->find("\"value\":\"");
                // The searched text is 9 characters long, so the value starts at at + 9. The 12
                // characters taken are two digits, a colon, eight digits and a colon, as the
                // writers format them.
                if (at != std::string::npos && frame->find("\"type\":\"tagUpdate\"") != std::string::npos)
                    seen.insert(frame->substr(at + 9, 12));
            }
        } catch (const std::exception&) {  // the read that finds nothing more
        }
    });
    // Each request raises exactly one of the two counters. Their sum therefore reaches 4 x 1,500 =
    // 6,000 even when writes fail, and the waiting loop below ends.
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            const std::string pad(8000, static_cast<char>('a' + w));
            // One kept-alive connection each, as a busy client writes.
            std::unique_ptr<arvane::web::test::HttpClient> http;
            for (int i = 0; i < kWritesEach; ++i) {
                // The formatted text takes 12 characters and a terminating zero, which fits the 16
                // bytes.
                char head[16];
                std::snprintf(head, sizeof head, "%02d:%08d:", w, i);
                arvane::web::test::ClientRequest request;
                request.method = "POST";
                request.target = "/api/tags/[DEFAULT]Feed";
                request.headers = {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}};
                request.body = json{{"value", std::string(head) + pad}}.dump();
                try {
                    // Opened on first use, and again after the connection was dropped by the reply
                    // or by an error. A failed write is counted and not repeated.
                    if (!http) http = std::make_unique<arvane::web::test::HttpClient>(port_);
                    const auto reply = http->request(request);
                    if (!reply.keepAlive) http.reset();
                    if (reply.status == 200) ++answered;
                    else ++failed;
                } catch (const std::exception&) {
                    http.reset();
                    ++failed;
                }
            }
        });
    // The idle clients still speak now and then, as a live page does, so
    // the gateway keeps them.
    while (answered.load() + failed.load() < kWriters * kWritesEach) {
        for (auto& client : idle) client->send(json{{"type", "ping"}}.dump());
        // Pings go out about every 5 seconds (50 x 100 ms). Testing the counters in between ends
        // the wait soon after the last answer.
        for (int i = 0; i < 50 && answered.load() + failed.load() < kWriters * kWritesEach; ++i)
            std::this_thread::sleep_for(100ms);
    }
    for (auto& t : writers) t.join();
    // Lowered after the writers are joined and before the reader is. Any earlier, the reader could
    // take a pause in the traffic for its end.
    writing = false;
    reading.join();

    // Has to be read while the gateway still runs, since its /proc entry goes away with the
    // process.
    const long peakKiB = statusKiBOf(kordo.pid(), "VmHWM");
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LT(peakKiB, 400 * 1024) << "peak resident memory " << peakKiB << " KiB";
    // With all 6,000 writes answered, the reader needs more than 4,800 different values. Some may
    // be missing, unlike in the test before, because nothing here makes the writers wait for it.
    EXPECT_GT(seen.size(), static_cast<std::size_t>(answered.load()) * 8 / 10)
        << "the reader got " << seen.size() << " of " << answered.load() << " values";
    EXPECT_TRUE(kordo.running());
    idle.clear();
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(120s), 0) << kordo.output();
}

}  // namespace
