// The real kordo process and an edit of its project file made by hand while
// it runs: a device re-pointed and an alarm limit changed take effect without
// any save; an edit the gateway cannot read changes nothing until it is mended.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class OutsideEditProcessTest : public kordo_test::RunningGatewayTest {
protected:
    OutsideEditProcessTest() : RunningGatewayTest("kordo-outside-edit") {}

    fs::path projectFile() const { return data() / "arvane_project.json"; }

    // As an editor saves: a new file renamed over the old one.
    void handEdit(const std::function<void(json&)>& edit) const {
        json project = json::parse(kordo::testsupport::readFile(projectFile()));
        edit(project);
        writeText(project.dump(2));
    }
    void writeText(const std::string& text) const {
        const fs::path temporary = data() / "arvane_project.json.edit";
        std::ofstream(temporary) << text;
        fs::rename(temporary, projectFile());
    }

    bool eventually(const std::function<bool()>& condition) const {
        for (int i = 0; i < 200; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    json activeAlarms() const {
        const auto reply = requestAs(bearer_, "GET", "/api/alarms/active");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    void writeLevel(double value) const {
        const auto reply = requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Tank/Level", {{"value", value}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    json plcValue() const { return kordo_test::goodTagValue(port_, bearer_, "[DEFAULT]Plc/Level"); }
};

TEST_F(OutsideEditProcessTest, AHandEditedDeviceAndAlarmLimitTakeEffectWithoutASave) {
    const kordo_test::ModbusTcpPeer first(dir_, kordo_test::holdingRegister5(7), "first");
    const kordo_test::ModbusTcpPeer second(dir_, kordo_test::holdingRegister5(42), "second");
    ASSERT_TRUE(first.ready()) << first.output();
    ASSERT_TRUE(second.ready()) << second.output();
    const json alarmAt80{{"hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 0}, {"message", "Tank high"}}}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"deviceConnections",
          json::array({{{"name", "plc"}, {"protocol", "modbus"}, {"driver", "modbus-tcp"}, {"enabled", true},
                        {"pollRateMs", 100}, {"reconnectDelayMs", 200}, {"endpoint", first.endpoint()}}})},
         {"providers",
          json::array({{{"name", "DEFAULT"},
                        {"tags", json::array({{{"path", "Plc/Level"}, {"type", "device"}, {"dataType", "int"},
                                               {"device", "plc"}, {"address", "HR5"}},
                                              {{"path", "Tank/Level"}, {"type", "memory"}, {"dataType", "double"},
                                               {"value", 0.0}, {"alarms", alarmAt80}}})}}})}})));
    ASSERT_TRUE(eventually([&] { return plcValue() == 7; })) << kordo_->output();
    writeLevel(70);
    EXPECT_EQ(activeAlarms(), json::array());

    // A broken edit is not applied: the running gateway keeps what it had.
    const std::string good = kordo::testsupport::readFile(projectFile());
    writeText(good.substr(0, good.size() / 2));
    ASSERT_TRUE(kordo_->waitForOutput("was changed outside the gateway but cannot be read")) << kordo_->output();
    EXPECT_EQ(plcValue(), 7);
    writeText(good);

    handEdit([&](json& project) {
        project["deviceConnections"][0]["endpoint"] = second.endpoint();
        project["providers"][0]["tags"][1]["alarms"]["hi"]["setpoint"] = 50;
    });
    const std::string edited = kordo::testsupport::readFile(projectFile());
    EXPECT_TRUE(eventually([&] { return plcValue() == 42; })) << kordo_->output();
    // The new limit judges the next value.
    EXPECT_TRUE(eventually([&] {
        writeLevel(60);
        const json active = activeAlarms();
        return active.is_array() && active.size() == 1 && active[0].value("message", "") == "Tank high";
    })) << kordo_->output();
    // Nothing was saved over the edit.
    EXPECT_EQ(kordo::testsupport::readFile(projectFile()), edited);

    // A device removed by hand stops; one added by hand starts.
    handEdit([&](json& project) {
        project["deviceConnections"][0]["name"] = "plc2";
        project["providers"][0]["tags"][0]["device"] = "plc2";
    });
    EXPECT_TRUE(eventually([&] {
        const auto reply = requestAs(bearer_, "GET", "/api/devices");
        const json devices = json::parse(reply.body, nullptr, false);
        return reply.status == 200 && devices.dump().find("\"plc2\"") != std::string::npos &&
               devices.dump().find("\"plc\"") == std::string::npos;
    })) << kordo_->output();
}

}  // namespace
