// The real kordo binary polling a Logix controller (the simulator) through an
// "ab-eip" device of a project file: over a thousand tags (structure members
// and repeated addresses among them) polled in one cycle, REST writes of every
// kind of value reaching the controller, the device's poll diagnostics and a
// browse over the device API.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "drivers/cip/LogixSimulator.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::boundPort;
using kordo::testsupport::httpRequest;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Follows one device from project file to controller and back: a simulated controller holds known
// values, and a child gateway process polls it through over a thousand tags. The expected values
// are collected while the tag list is built, so a single REST listing can be compared with the
// whole map. Poll figures are then checked, values written and compared with the controller's raw
// bytes, and its tags browsed. Order matters: initial values are checked before the writes change
// them, and the HTTP port is known only from the startup output.
class AbProcessTest : public kordo::testsupport::DataDirTest {
protected:
    AbProcessTest() : DataDirTest("kordo-ab") {}
};

TEST_F(AbProcessTest, PollsWritesAndBrowsesALogixController) {
    // Checked before the simulator is built, so a machine without node reports a skip and not a
    // failure.
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    // Tag0..Tag799 hold their index; Motor_i holds Speed i + 0.5 and Count i.
    constexpr int kPlainTags = 800;
    constexpr int kMotors = 50;
    constexpr int kRepeats = 100;
    // Built first because its gateway address goes into the project file and into the log line
    // awaited below. Being declared before the child process, it is also destroyed after it, even
    // when an ASSERT returns early.
    kordo::test::LogixSimulator sim(kPlainTags, kMotors);
    ASSERT_TRUE(sim.ready());

    // The path is the tag's name in the gateway and the address its name in the controller;
    // MotorCount, for example, reads Motor1.Count. The device name "line" must match the
    // connection in the project and the browse URL.
    auto tag = [](const std::string& path, const std::string& address, const std::string& type) {
        return nlohmann::json{{"path", path}, {"type", "device"}, {"device", "line"}, {"address", address},
                              {"dataType", type}};
    };
    // The expected value of every polled tag, checked in one listing.
    std::map<std::string, nlohmann::json> expected = {
        {"Count", 42},         {"Ratio", 1.5},     {"Label", "hello"}, {"Speed", 12.5},
        {"MotorCount", 7},     {"Running", true},  {"Step", 5},        {"Bit3", true}};
    // A brace list of JSON objects becomes an array, because nlohmann builds an object only from
    // pairs that start with a string. The push_back calls below rely on that.
    nlohmann::json tags = {tag("Count", "Count", "int"),         tag("Ratio", "Ratio", "float"),
                           tag("Label", "Label", "string"),       tag("Speed", "Motor1.Speed", "float"),
                           tag("MotorCount", "Motor1.Count", "int"), tag("Running", "Motor1.Running", "bool"),
                           tag("Step", "Program:Main.Step", "int"),  tag("Bit3", "Flags.3", "bool")};
    for (int i = 0; i < kPlainTags; ++i) {
        const auto name = "Tag" + std::to_string(i);
        tags.push_back(tag("Plain/" + name, name, "int"));
        expected["Plain/" + name] = i;
    }
    // Values such as 49.5 are exact in binary floating point, so the float members can be compared
    // for equality without a tolerance.
    for (int i = 0; i < kMotors; ++i) {
        const auto base = "Motor_" + std::to_string(i);
        tags.push_back(tag("Motors/" + base + "/Speed", base + ".Speed", "float"));
        tags.push_back(tag("Motors/" + base + "/Count", base + ".Count", "int"));
        expected["Motors/" + base + "/Speed"] = i + 0.5;
        expected["Motors/" + base + "/Count"] = i;
    }
    // Further tags on addresses already polled: served by the same reads.
    for (int i = 0; i < kRepeats; ++i) {
        // R0 to R99 reuse Tag0 to Tag99. kRepeats must not exceed kPlainTags, or some repeats
        // would have no first tag whose read they could share.
        tags.push_back(tag("Repeat/R" + std::to_string(i), "Tag" + std::to_string(i), "int"));
        expected["Repeat/R" + std::to_string(i)] = i;
    }
    // 8 single tags + 800 plain + 2 * 50 motor members + 100 repeats = 1008 slots. The assertion
    // stops a smaller constant from quietly turning this into a light load.
    const int slots = static_cast<int>(tags.size());
    ASSERT_GE(slots, 1000);

    // Port 0 lets the system pick a free port, which is read back from the output later. The extra
    // braces around the connection and the provider make each an array of one object.
    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"deviceConnections",
         {{{"name", "line"}, {"driver", "ab-eip"}, {"gateway", sim.gateway()}, {"plcType", "controllogix"},
           {"path", "1,0"}, {"pollRateMs", 200}, {"reconnectDelayMs", 200}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", tags}}}}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the gateway starts.
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = kordo::testsupport::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    // The child receives the same secret that was used for the bearer; the two must stay equal for
    // the requests below to be accepted.
    kordo::testsupport::ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}},
                                   "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    // The port is taken from the output captured so far, so this has to follow the wait for the
    // startup message.
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    ASSERT_TRUE(kordo.waitForOutput("[ABDriver] Connected to '" + sim.gateway() + "'", 20s)) << kordo.output();

    const std::map<std::string, std::string> auth{{"Authorization", bearer}};
    // Any failure, including a quality other than Good, gives JSON null. Null equals none of the
    // awaited values, so a waitFor around this simply tries again.
    auto valueOf = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, auth);
        if (!reply || reply->status != 200) return nlohmann::json();
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        if (!body.is_object() || body.value("quality", std::string()) != "Good") return nlohmann::json();
        return body.value("value", nlohmann::json());
    };
    // Every polled tag Good with the controller's value, in one listing.
    auto mismatches = [&] {
        std::vector<std::string> wrong;
        const auto reply = httpRequest(port, "GET", "/api/tags", auth);
        // A placeholder entry keeps the result from being empty, which the caller would take as a
        // full match.
        if (!reply || reply->status != 200) return std::vector<std::string>{"no tag listing"};
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        std::map<std::string, nlohmann::json> seen;
        for (const auto& t : body.value("tags", nlohmann::json::array()))
            if (t.value("quality", std::string()) == "Good") seen[t.value("path", std::string())] = t["value"];
        for (const auto& [path, value] : expected) {
            const auto it = seen.find("[DEFAULT]" + path);
            // JSON comparison is strict about booleans: a bool tag reported as 1 does not equal
            // true. Listed tags that are not in the map are ignored.
            if (it == seen.end() || it->second != value) wrong.push_back(path);
        }
        return wrong;
    };
    // Declared outside the wait so that the failure message shows the mismatches of the last
    // attempt.
    std::vector<std::string> wrong;
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return (wrong = mismatches()).empty(); }, 30s))
        << wrong.size() << " tags wrong, first " << (wrong.empty() ? "" : wrong.front()) << "\n" << kordo.output();

    // The gateway's own figures: every slot in one cycle well inside two
    // seconds, the motors' members served by structure reads and the repeated
    // addresses by the reads of their first tags.
    nlohmann::json diagnostics;
    // Keeps the last fetched figures in diagnostics, so the checks after the wait all read the one
    // snapshot that was accepted. Index 0 is enough because the project has a single connection.
    auto diagnosticsShow = [&](auto&& accept) {
        return kordo::testsupport::waitFor(
            [&] {
                const auto reply = httpRequest(port, "GET", "/api/devices", auth);
                if (!reply || reply->status != 200) return false;
                const auto body = nlohmann::json::parse(reply->body, nullptr, false);
                if (!body.is_object() || !body.contains("devices") || body["devices"].empty()) return false;
                diagnostics = body["devices"][0].value("pollDiagnostics", nlohmann::json());
                return diagnostics.is_object() && accept(diagnostics);
            },
            30s);
    };
    // The defaults make a missing figure fail: 0 slots never equals 1008, and 1 << 30 ms is far
    // above the limit.
    EXPECT_TRUE(diagnosticsShow([&](const nlohmann::json& d) {
        return d.value("slotsLastCycle", 0) == slots && d.value("lastCycleDurationMs", 1 << 30) < 2000;
    })) << diagnostics.dump();
    // Motor1 and each Motor_i read whole for their members.
    EXPECT_EQ(diagnostics.value("aggregateReadsLastCycle", 0), 1 + kMotors) << diagnostics.dump();
    // The 100 repeats add no requests. With the 103 structure members and 805 individually read
    // tags they make up the 1008 slots.
    EXPECT_EQ(diagnostics.value("dedupedSlotsLastCycle", 0), kRepeats) << diagnostics.dump();
    // Count, Ratio, Label, Program:Main.Step, Flags and the plain tags.
    EXPECT_EQ(diagnostics.value("individualReadsLastCycle", 0), 5 + kPlainTags) << diagnostics.dump();
    // 51 structure reads + 805 individual reads = 856 requests for 1008 slots.
    EXPECT_EQ(diagnostics.value("cipRequestsLastCycle", 0), 1 + kMotors + 5 + kPlainTags) << diagnostics.dump();
    EXPECT_GT(diagnostics.value("cycles", 0), 0);
    EXPECT_GT(diagnostics.value("requestLatencySamples", 0), 0);
    EXPECT_TRUE(diagnostics.contains("avgCycleDurationMs"));
    RecordProperty("pollDiagnostics", diagnostics.dump());

    // Status 0 stands for no reply at all, so it cannot pass for an HTTP status.
    auto write = [&](const std::string& path, const nlohmann::json& value) {
        const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]" + path,
                                       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                       nlohmann::json{{"value", value}}.dump());
        return reply ? reply->status : 0;
    };
    // A DINT, a REAL, a STRING and members of a structure (a DINT and a REAL).
    EXPECT_EQ(write("Count", 4711), 200);
    EXPECT_EQ(write("Ratio", 2.75), 200);
    EXPECT_EQ(write("Label", "from rest"), 200);
    EXPECT_EQ(write("MotorCount", -3), 200);
    EXPECT_EQ(write("Speed", 99.5), 200);
    // The controller holds the values, and the next polls read them back.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Count") == "67120000"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Ratio") == "00003040"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Label").substr(0, 26) == "0900000066726f6d2072657374"; }, 20s));
    // Two hex digits make a byte, so offset 16 is byte 8 of the structure, where Count lies; -3 is
    // fdffffff. Speed lies at byte 0, and 99.5 is 0x42C70000.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Motor1").substr(16, 8) == "fdffffff"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Motor1").substr(0, 8) == "0000c742"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Label") == "from rest"; }, 20s)) << kordo.output();
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Count") == 4711; }, 20s)) << kordo.output();
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Ratio") == 2.75; }, 20s)) << kordo.output();
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Speed") == 99.5; }, 20s)) << kordo.output();
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("MotorCount") == -3; }, 20s)) << kordo.output();

    // Maps each node's path to whether it is a folder. Callers must percent-encode the path
    // themselves, as in %3CController%3E for <Controller>. A failed request gives an empty map, so
    // a count of 0 also covers errors.
    auto browse = [&](const std::string& path) {
        std::map<std::string, bool> nodes;
        const auto reply = httpRequest(port, "GET", "/api/devices/line/browse?path=" + path, auth);
        if (!reply || reply->status != 200) return nodes;
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        if (!body.is_object()) return nodes;
        for (const auto& n : body.value("nodes", nlohmann::json::array()))
            nodes[n.value("path", std::string())] = n.value("isFolder", false);
        return nodes;
    };
    // Only this first browse is retried; the ones after it must succeed at once.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return browse("").count("<Programs>") == 1; }, 20s));
    const auto controller = browse("%3CController%3E");
    EXPECT_EQ(controller.count("Count"), 1u);
    // The count is tested first because at() throws for a missing key.
    EXPECT_TRUE(controller.count("Motor1") && controller.at("Motor1"));
    EXPECT_EQ(browse("Motor1").count("Motor1.Speed"), 1u);
    EXPECT_EQ(browse("Arr").count("Arr[9]"), 1u);
    EXPECT_EQ(browse("%3CPrograms%3E").count("Program:Main"), 1u);
    EXPECT_EQ(browse("Program%3AMain").count("Program:Main.Step"), 1u);
    EXPECT_EQ(browse("Motors").count("Motors[4]"), 1u);
    EXPECT_EQ(browse("Motors%5B3%5D").count("Motors[3].Count"), 1u);

    // Exit code 0 shows that the gateway handled the signal and shut down by itself, since SIGINT
    // left to its default action would kill the process.
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
