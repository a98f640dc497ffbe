// The real kordo binary as the DNP3 master of two outstations (the simulator
// in tests/peers/dnp3_outstation.py) through a project file: tags read from
// Class 0 and event polls, REST writes that operate control points, and an
// unsolicited event that reaches its tag with the outstation's own time.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "drivers/TestPeers.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::boundPort;
using kordo::testsupport::httpRequest;
using kordo::testsupport::waitFor;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;
const char* const kPython = "/usr/bin/python3";

// Runs one simulator process and talks to it by lines: a command goes to its input and the answer
// is awaited before the call returns, so commands and answers stay in step.
class Outstation {
public:
    explicit Outstation(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{kPython, kordo::test::peersDir() + "/dnp3_outstation.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<kordo::test::ChildProcess>(argv, true);
        const auto ready = process_->waitForLine("READY ", 10s);
        // "READY 20000" yields 20000. If the script does not start in time the port stays 0, which
        // the test checks before it builds the project.
        if (!ready.empty()) port_ = std::stoi(ready.substr(6));
    }
    int port() const { return port_; }
    void tell(const std::string& command) {
        process_->writeLine(command);
        // Waiting for the OK means the outstation has taken the command before the test goes on.
        // The answer is not checked here, so a command that failed shows up as a time-out in the
        // wait that follows it.
        process_->waitForLine("OK", 5s);
    }
    std::string value(const std::string& type, int index) {
        process_->writeLine("get " + type + " " + std::to_string(index));
        const auto line = process_->waitForLine("VALUE ", 5s);
        // "VALUE 55" gives "55". A missing or bare answer gives an empty string, which matches no
        // expected value, so a surrounding waitFor simply asks again.
        return line.size() > 6 ? line.substr(6) : std::string();
    }

private:
    std::unique_ptr<kordo::test::ChildProcess> process_;
    int port_ = 0;
};

class Dnp3ProcessTest : public kordo::testsupport::DataDirTest {
protected:
    Dnp3ProcessTest() : DataDirTest("kordo-dnp3") {}
};

TEST_F(Dnp3ProcessTest, PollsOperatesAndTakesEventsFromOutstations) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is not installed";
    Outstation substation({"--float-ai"});  // polled: Class 0 and events every cycle, select-before-operate
    Outstation feeder;      // reports by unsolicited responses, operated directly
    ASSERT_NE(substation.port(), 0);
    ASSERT_NE(feeder.port(), 0);

    // Tags join the 200 ms "default" group unless another is named.
    auto tag = [](const std::string& device, const std::string& path, const std::string& address,
                  const std::string& type, const std::string& group = "default") {
        return nlohmann::json{{"path", path},       {"type", "device"}, {"device", device},
                              {"address", address}, {"dataType", type}, {"tagGroup", group}};
    };
    // The two devices differ on purpose in how data can reach them. The substation is polled
    // through the 200 ms group. The feeder has its three event polls off and its tags in the
    // "slow" group of 600000 ms, ten minutes, so a change that shows within a 20-second wait
    // cannot come from its regular poll. The feeder also gives its address as "endpoint" where the
    // substation uses "host".
    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"tagGroups",
         {{{"name", "default"}, {"mode", "direct"}, {"rateMs", 200}},
          {{"name", "slow"}, {"mode", "direct"}, {"rateMs", 600000}}}},
        {"deviceConnections",
         {{{"name", "substation"},
           {"driver", "dnp3"},
           {"host", "127.0.0.1"},
           {"port", substation.port()},
           {"masterAddress", 1},
           {"outstationAddress", 10},
           {"reconnectDelayMs", 200}},
          {{"name", "feeder"},
           {"driver", "dnp3"},
           {"endpoint", "127.0.0.1"},
           {"port", feeder.port()},
           {"controlMode", "direct-operate"},
           {"pollClass1Events", false},
           {"pollClass2Events", false},
           {"pollClass3Events", false},
           {"reconnectDelayMs", 200}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {tag("substation", "Flow", "AI5", "int"), tag("substation", "Breaker", "BI1", "bool"),
             tag("substation", "Energy", "CT3", "int64"), tag("substation", "Pressure", "AI7", "int"),
             tag("substation", "Pump", "BO3", "bool"), tag("substation", "Setpoint", "AO2", "int"),
             tag("substation", "Temperature", "AI100", "float"), tag("substation", "Density", "AI102", "double"),
             tag("feeder", "Load", "AI6", "int", "slow"), tag("feeder", "Recloser", "BO1", "bool", "slow")}}}}}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // kordo starts and reads it.
    std::ofstream(data() / "arvane_project.json") << project.dump();
    // Made with the same secret that kordo receives through its environment below; the two must
    // match for the token to be accepted.
    const std::string bearer = kordo::testsupport::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    kordo::testsupport::ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}},
                                   "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    // The project asks for port 0, so the system picks a free one and the real number is known
    // only from the output, once startup is complete.
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    // The port tells the two connections apart, as both lines name the same link addresses. The
    // feeder's entry leaves them out, so its line also shows that they default to 1 and 10.
    for (const auto* peer : {&substation, &feeder}) {
        ASSERT_TRUE(kordo.waitForOutput("[Dnp3Driver] Connected to '127.0.0.1:" + std::to_string(peer->port()) +
                                            "' (master=1, outstation=10) — link reset acknowledged",
                                        20s))
            << kordo.output();
    }

    const std::map<std::string, std::string> auth{{"Authorization", bearer}};
    // Gives an empty object unless the reply is 200 and the tag is Good. valueOf() then falls back
    // to null, which equals none of the expected values, so a tag that is not yet read cannot pass
    // a check.
    auto tagOf = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, auth);
        if (!reply || reply->status != 200) return nlohmann::json::object();
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        if (!body.is_object() || body.value("quality", std::string()) != "Good") return nlohmann::json::object();
        return body;
    };
    auto valueOf = [&](const std::string& path) { return tagOf(path).value("value", nlohmann::json()); };
    // Only Flow is waited for. The other substation tags are then read at once, counting on the
    // same poll to have brought them.
    EXPECT_TRUE(waitFor([&] { return valueOf("Flow") == 50; }, 20s)) << kordo.output();
    EXPECT_EQ(valueOf("Breaker"), true);
    EXPECT_EQ(valueOf("Energy"), 1003);
    EXPECT_EQ(valueOf("Setpoint"), -2);
    EXPECT_EQ(valueOf("Pump"), false);
    // Floating-point analog inputs, single and double precision.
    EXPECT_EQ(valueOf("Temperature"), 1.5);
    // 1.5 is exact in single precision but -1234.5678 is not, so this equality holds only if the
    // value stays a double all the way.
    EXPECT_EQ(valueOf("Density"), -1234.5678);
    // An outstation keeps this indication set after a restart until its master clears it, so the
    // two lines together show the whole exchange.
    EXPECT_TRUE(kordo.waitForOutput("reports DEVICE_RESTART (IIN1.7)", 10s)) << kordo.output();
    EXPECT_TRUE(kordo.waitForOutput("restart indication cleared", 10s)) << kordo.output();

    auto write = [&](const std::string& path, const nlohmann::json& value) {
        const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]" + path,
                                       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                       nlohmann::json{{"value", value}}.dump());
        // 0 stands for no reply at all and equals no HTTP status.
        return reply ? reply->status : 0;
    };
    // Writes operate the outstations' control points, and the polls read them back.
    EXPECT_EQ(write("Pump", true), 200);
    EXPECT_EQ(write("Setpoint", 55), 200);
    EXPECT_EQ(write("Recloser", true), 200);
    // The outstation is asked first, since a 200 shows only what kordo answered; the tags are
    // checked after that to see the change come back through polling.
    EXPECT_TRUE(waitFor([&] { return substation.value("BO", 3) == "1"; }, 20s)) << kordo.output();
    EXPECT_TRUE(waitFor([&] { return substation.value("AO", 2) == "55"; }, 20s)) << kordo.output();
    // Recloser gets no check through its tag, because its group is polled only every ten minutes.
    EXPECT_TRUE(waitFor([&] { return feeder.value("BO", 1) == "1"; }, 20s)) << kordo.output();
    EXPECT_TRUE(waitFor([&] { return valueOf("Pump") == true; }, 20s)) << kordo.output();
    EXPECT_TRUE(waitFor([&] { return valueOf("Setpoint") == 55; }, 20s)) << kordo.output();

    // A polled event brings its value with the outstation's time of the change.
    substation.tell("set AI 7 321 event 1000000000000");
    EXPECT_TRUE(waitFor([&] { return valueOf("Pressure") == 321; }, 20s)) << kordo.output();
    // The stamp lies in 2001, far from the current clock, so it cannot be mistaken for the time at
    // which kordo received the value.
    EXPECT_EQ(tagOf("Pressure").value("timestamp", std::int64_t{0}), 1000000000000);

    // An unsolicited one reaches a tag whose group is not due for minutes.
    feeder.tell("set AI 6 654 event 1000000005000 unsol");
    EXPECT_TRUE(waitFor([&] { return valueOf("Load") == 654; }, 20s)) << kordo.output();
    EXPECT_EQ(tagOf("Load").value("timestamp", std::int64_t{0}), 1000000005000);

    // The outstations outlive kordo in this scope, so the shutdown has to close two live
    // connections and still exit with 0.
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
