// Gateway scripts in the real kordo process: a tag-change script on a
// Modbus-fed tag, a timer script read from a file that is edited while the
// gateway runs, start-up and shutdown scripts, and an endless script that the
// watchdog cuts off.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "support/LoopbackHttpServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

// The helpers take port and token as arguments, and waiting is by exact value, with 20 s as the
// usual limit.
class ScriptingProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ScriptingProcessTest() : RunningGatewayTest("kordo-scripting") {}

    json tag(std::uint16_t port, const std::string& bearer, const std::string& path) const {
        return kordo_test::tagValue(port, bearer, path);
    }
    // JSON numbers compare by value, so an expected integer 84 also matches a tag reported as
    // 84.0.
    bool waitForTag(std::uint16_t port, const std::string& bearer, const std::string& path, const json& expected,
                    std::chrono::seconds limit = 20s) const {
        return kordo_test::waitForTagValue(
            port, bearer, path, [&](const json& value) { return value == expected; }, limit, 50ms);
    }
};

// Milliseconds of the day in the log line that contains `text`; -1 when none does.
long long loggedAt(const std::string& output, const std::string& text) {
    // The first occurrence counts, so the text passed in must single out the wanted event.
    const auto at = output.find(text);
    if (at == std::string::npos) return -1;
    // The line begins just after the preceding newline, or at 0 when the match is in the first
    // line of the output.
    const auto start = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
    std::smatch m;
    // Only the part before the match is searched, so a time inside the message itself cannot be
    // picked up.
    const std::string line = output.substr(start, at - start);
    if (!std::regex_search(line, m, std::regex(R"(\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}))"))) return -1;
    // For example 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

TEST_F(ScriptingProcessTest, GatewayScriptsRunOnTheirTriggersAndReloadFromTheirFiles) {
    // Register 5 holds 42; the device tag Level reads it as HR5, and its arrival triggers the
    // script named double.
    const kordo_test::ModbusTcpPeer modbus(dir_, kordo_test::holdingRegister5(42));
    ASSERT_TRUE(modbus.ready()) << modbus.output();

    // Answers each request with the same small document, from which the fetch script takes n = 5.
    kordo::testsupport::LoopbackHttpServer web(
        [](const kordo::testsupport::ReceivedRequest&) { return kordo::testsupport::LoopbackHttpServer::reply(200, "{\"n\": 5}"); });

    // An output stream does not create missing directories, so the folder has to exist before the
    // script file is written.
    fs::create_directories(data() / "scripts");
    const fs::path ticker = data() / "scripts" / "ticker.py";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // time is changed.
    std::ofstream(ticker) << "arvane.write_tag('[DEFAULT]Version', 1)\n";
    // Backdated by 10 s so that the rewrite later in the test carries a clearly newer modification
    // time, even where file times are coarse.
    fs::last_write_time(ticker, fs::file_time_type::clock::now() - 10s);

    const auto memory = [](const std::string& path) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 0}};
    };
    // The allow list covers the loopback range because the fetch script calls the local web
    // server. Scripts sit at two levels: those of the gateway itself, and count and ticker inside
    // the project plant. Ticker has a path in place of a body. The spin script runs without end
    // next to the others, so the checks that follow also show that it does not hold them up for
    // good.
    const json project = kordo_test::loopbackProject({
        {"outboundHttp", {{"allow", {"127.0.0.0/8"}}}},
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
             memory("Doubled"), memory("Ticks"), memory("Version"), memory("Beats"), memory("Fetched"),
             {{"path", "Started"}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", "no"}}}}}}},
        {"scripts",
         {{{"name", "double"},
           {"type", "tagChange"},
           {"triggerTag", "[DEFAULT]Level"},
           {"body", "arvane.write_tag('[DEFAULT]Doubled', new_value * 2)\n"}},
          {{"name", "hello"}, {"type", "startup"}, {"body", "arvane.write_tag('[DEFAULT]Started', 'yes')\n"}},
          {{"name", "fetch"},
           {"type", "startup"},
           {"body", "arvane.write_tag('[DEFAULT]Fetched', arvane.net.get('" + web.base() + "/n').json()['n'])\n"}},
          {{"name", "spin"}, {"type", "startup"}, {"body", "while True:\n    pass\n"}},
          {{"name", "bye"}, {"type", "shutdown"}, {"body", "arvane.log_info('shutdown script ran')\n"}},
          {{"name", "beat"},
           {"type", "timer"},
           {"intervalSeconds", 0.1},
           {"body", "arvane.write_tag('[DEFAULT]Beats', arvane.read_tag('[DEFAULT]Beats') + 1)\nprint('beat')\n"}},
          {{"name", "drawn"},
           {"type", "timer"},
           {"intervalSeconds", 0.1},
           {"kind", "node"},
           {"graph",
            {{"nodes", {{{"id", "s"}, {"type", "start"}},
                        {{"id", "l"}, {"type", "log"}, {"props", {{"message", "drawn tick"}}}}}},
             {"edges", {{{"fromNode", "s"}, {"toNode", "l"}}}}}}}}},
        {"projects",
         {{{"name", "plant"},
           {"scripts",
            {{{"name", "count"},
              {"type", "timer"},
              {"intervalSeconds", 0.2},
              {"body", "arvane.write_tag('[DEFAULT]Ticks', arvane.read_tag('[DEFAULT]Ticks') + 1)\n"}},
             {{"name", "ticker"}, {"type", "timer"}, {"intervalSeconds", 0.2}, {"scriptPath", "scripts/ticker.py"}}}}}}}});
    // Stops the test when start-up fails, since the references below would otherwise bind to a
    // process that is not there.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const std::string& bearer = bearer_;
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    EXPECT_NE(kordo.output().find("[ScriptEngine] Started ("), std::string::npos) << kordo.output();

    // 42 from the register, times 2.
    EXPECT_TRUE(waitForTag(port, bearer, "[DEFAULT]Doubled", 84)) << kordo.output();
    EXPECT_TRUE(waitForTag(port, bearer, "[DEFAULT]Started", "yes")) << kordo.output();
    EXPECT_TRUE(waitForTag(port, bearer, "[DEFAULT]Fetched", 5)) << kordo.output();
    // A start-up script runs once, so exactly one request is expected; the assertion also guards
    // the index on the next line.
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0].target, "/n");
    EXPECT_TRUE(waitForTag(port, bearer, "[DEFAULT]Version", 1)) << kordo.output();
    const auto ticks = [&] { return tag(port, bearer, "[DEFAULT]Ticks").get<int>(); };
    // At an interval of 0.2 s about five runs fit into the second that follows; asking for three
    // leaves room for a slow machine.
    const int firstTicks = ticks();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(ticks(), firstTicks + 3);

    // The description of the script functions is served to a signed-in caller, while the same
    // request without a token gets 401.
    const auto described = kordo::testsupport::httpRequest(port, "GET", "/api/scripting/api", {{"Authorization", bearer}});
    ASSERT_TRUE(described);
    EXPECT_EQ(described->status, 200);
    const json api = json::parse(described->body);
    EXPECT_EQ(api["module"], "arvane");
    EXPECT_NE(described->body.find(R"("name": "arvane.write_tag")"), std::string::npos) << described->body;
    const auto anonymous = kordo::testsupport::httpRequest(port, "GET", "/api/scripting/api");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);

    // Overwrites the file in place with no call to the gateway, so Version can turn to 2 only if
    // the change on disk is noticed.
    std::ofstream(ticker) << "arvane.write_tag('[DEFAULT]Version', 2)\n";
    EXPECT_TRUE(waitForTag(port, bearer, "[DEFAULT]Version", 2)) << kordo.output();
    EXPECT_TRUE(kordo.waitForOutput("[ScriptEngine] Hot-reloading script: plant/ticker", 10s));

    // A saved switch takes the script out of the running gateway; what it printed went to the log.
    EXPECT_TRUE(kordo.waitForOutput("[Script] beat", 10s));
    // Only the enabled flag is sent, so the script stays in the configuration and is merely
    // switched off.
    const auto patched = kordo::testsupport::httpRequest(port, "PATCH", "/api/config/scripts/beat",
                                                 {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                                 json{{"enabled", false}}.dump());
    ASSERT_TRUE(patched);
    ASSERT_EQ(patched->status, 200) << patched->body;
    // The new set is installed once running scripts let go of the old one
    // (the endless one only when the watchdog ends it).
    bool stopped = false;
    // Two readings 500 ms apart are compared. A running beat script would add about five in that
    // time, so equal values mean it has stopped; otherwise the pair is read again until 20 s have
    // passed.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !stopped && std::chrono::steady_clock::now() < deadline;) {
        const json beats = tag(port, bearer, "[DEFAULT]Beats");
        std::this_thread::sleep_for(500ms);
        stopped = tag(port, bearer, "[DEFAULT]Beats") == beats;
    }
    EXPECT_TRUE(stopped) << kordo.output();
    // The saved set still holds the script drawn as a node graph.
    const auto drawnTicks = [&] {
        // One copy of the output is searched throughout, because the process keeps adding to it
        // while the positions are in use.
        const std::string out = kordo.output();
        std::size_t n = 0;
        for (auto at = out.find("drawn tick"); at != std::string::npos; at = out.find("drawn tick", at + 1)) ++n;
        return n;
    };
    // A positive count shows that the graph script has run; the growth over the next second shows
    // that it still runs after the configuration was saved.
    const std::size_t drawnBefore = drawnTicks();
    EXPECT_GT(drawnBefore, 0u) << kordo.output();
    std::this_thread::sleep_for(1s);
    EXPECT_GT(drawnTicks(), drawnBefore) << kordo.output();

    // This has to be seen before the times are taken, because loggedAt gives -1 for a line that is
    // not there yet.
    ASSERT_TRUE(kordo.waitForOutput("[ScriptEngine] Script 'spin' terminated by Watchdog.", 20s)) << kordo.output();
    const long long cutMs = loggedAt(kordo.output(), "[ScriptEngine] WATCHDOG: Script 'spin'") -
                            loggedAt(kordo.output(), "[ScriptEngine] Started (");
    // Counted from the engine's start, which also covers starting the
    // script's host before its 5 s begin; a watchdog that did not cut it
    // would leave it running far longer.
    EXPECT_GE(cutMs, 4800);
    // Twice the allotted 5 s, which leaves room for the host to start.
    EXPECT_LT(cutMs, 10000);
    EXPECT_NE(kordo.output().find("[ScriptEngine] WATCHDOG: Script 'spin' timeout. Interruption signal sent."),
              std::string::npos);

    // The output is examined only after the process has ended, so whatever the shutdown script
    // logs has arrived by then.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    EXPECT_NE(kordo.output().find("[Script] shutdown script ran"), std::string::npos) << kordo.output();
    EXPECT_NE(kordo.output().find("[ScriptEngine] Stopped (Python interpreter kept for this process)"),
              std::string::npos);
}

}  // namespace
