// The real kordo binary polling a Logix controller (the simulator) through an
// "ab-eip" device of a project file: values over REST, a REST write that
// reaches the controller, the device's poll diagnostics and a browse over the
// device API.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/ProcessSupport.h"
#include "drivers/cip/LogixSimulator.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo_test::boundPort;
using kordo_test::httpRequest;

const std::string kKordo = KORDO_BINARY_DIR "/src/kordo";
const std::string kJwtSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class AbProcessTest : public kordo_test::DataDirTest {
protected:
    AbProcessTest() : DataDirTest("kordo-ab") {}
};

TEST_F(AbProcessTest, PollsWritesAndBrowsesALogixController) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    kordo::test::LogixSimulator sim;
    ASSERT_TRUE(sim.ready());

    auto tag = [](const std::string& path, const std::string& address, const std::string& type) {
        return nlohmann::json{{"path", path}, {"type", "device"}, {"device", "line"}, {"address", address},
                              {"dataType", type}};
    };
    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"deviceConnections",
         {{{"name", "line"}, {"driver", "ab-eip"}, {"gateway", sim.gateway()}, {"plcType", "controllogix"},
           {"path", "1,0"}, {"pollRateMs", 200}, {"reconnectDelayMs", 200}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {tag("Count", "Count", "int"), tag("Ratio", "Ratio", "float"), tag("Label", "Label", "string"),
             tag("Speed", "Motor1.Speed", "float"), tag("MotorCount", "Motor1.Count", "int"),
             tag("Running", "Motor1.Running", "bool"), tag("Step", "Program:Main.Step", "int"),
             tag("Bit3", "Flags.3", "bool")}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = kordo_test::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    kordo_test::ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}},
                                   "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    ASSERT_TRUE(kordo.waitForOutput("[ABDriver] Connected to '" + sim.gateway() + "'", 20s)) << kordo.output();

    const std::map<std::string, std::string> auth{{"Authorization", bearer}};
    auto valueOf = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, auth);
        if (!reply || reply->status != 200) return nlohmann::json();
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        if (!body.is_object() || body.value("quality", std::string()) != "Good") return nlohmann::json();
        return body.value("value", nlohmann::json());
    };
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Count") == 42; }, 20s)) << kordo.output();
    EXPECT_EQ(valueOf("Ratio"), 1.5);
    EXPECT_EQ(valueOf("Label"), "hello");
    EXPECT_EQ(valueOf("Speed"), 12.5);
    EXPECT_EQ(valueOf("MotorCount"), 7);
    EXPECT_EQ(valueOf("Running"), true);
    EXPECT_EQ(valueOf("Step"), 5);
    EXPECT_EQ(valueOf("Bit3"), true);

    auto write = [&](const std::string& path, const nlohmann::json& value) {
        const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]" + path,
                                       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                       nlohmann::json{{"value", value}}.dump());
        return reply ? reply->status : 0;
    };
    EXPECT_EQ(write("Count", 4711), 200);
    EXPECT_EQ(write("Label", "from rest"), 200);
    EXPECT_EQ(write("MotorCount", -3), 200);
    // The controller holds the values, and the next polls read them back.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Count") == "67120000"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return sim.bytesOf("Motor1").substr(16, 8) == "fdffffff"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Label") == "from rest"; }, 20s)) << kordo.output();
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Count") == 4711; }, 20s)) << kordo.output();

    // The device list carries the driver's poll diagnostics: the three Motor1
    // members share one read of the structure.
    nlohmann::json diagnostics;
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] {
            const auto reply = httpRequest(port, "GET", "/api/devices", auth);
            if (!reply || reply->status != 200) return false;
            const auto body = nlohmann::json::parse(reply->body, nullptr, false);
            if (!body.is_object() || !body.contains("devices") || body["devices"].empty()) return false;
            diagnostics = body["devices"][0].value("pollDiagnostics", nlohmann::json());
            return diagnostics.is_object() && diagnostics.value("aggregateReadsLastCycle", 0) == 1;
        },
        20s))
        << diagnostics.dump();
    EXPECT_GT(diagnostics.value("cycles", 0), 0);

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
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return browse("").count("<Programs>") == 1; }, 20s));
    const auto controller = browse("%3CController%3E");
    EXPECT_EQ(controller.count("Count"), 1u);
    EXPECT_TRUE(controller.count("Motor1") && controller.at("Motor1"));
    EXPECT_EQ(browse("Motor1").count("Motor1.Speed"), 1u);
    EXPECT_EQ(browse("Arr").count("Arr[9]"), 1u);
    EXPECT_EQ(browse("Program%3AMain").count("Program:Main.Step"), 1u);

    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
