// The write-rate cap through the real kordo process: it holds outside
// writers back, and the gateway's own scripts write at the pace their logic
// sets, whether the cap is the tag's own or the gateway's default.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"

namespace {

using nlohmann::json;

class ScriptWriteRateProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ScriptWriteRateProcessTest() : RunningGatewayTest("kordo-script-write-rate") {}
};

TEST_F(ScriptWriteRateProcessTest, ScriptsAreNotHeldToTheCapThatHoldsOutsideWriters) {
    json project = kordo_test::loopbackProject();
    project["kordo"]["maxTagWritesPerSec"] = 1;
    project["providers"] = {
        {{"name", "DEFAULT"},
         {"tags",
          {{{"path", "Own"}, {"type", "memory"}, {"dataType", "int"}, {"value", 0}, {"maxWritesPerSec", 1}},
           {{"path", "Default"}, {"type", "memory"}, {"dataType", "int"}, {"value", 0}},
           {{"path", "Done"}, {"type", "memory"}, {"dataType", "bool"}, {"value", false}}}}}};
    project["scripts"] = {{{"name", "burst"},
                           {"type", "startup"},
                           {"body", "for i in range(1, 21):\n"
                                    "    arvane.write_tag('[DEFAULT]Own', i)\n"
                                    "    arvane.write_tag('[DEFAULT]Default', i)\n"
                                    "arvane.write_tag('[DEFAULT]Done', True)\n"}}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    ASSERT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Done", [](const json& v) { return v == true; },
                                            std::chrono::seconds(60)))
        << kordo_->output();
    // Every one of the script's writes went in.
    EXPECT_EQ(kordo_test::tagValue(port_, bearer_, "[DEFAULT]Own"), 20);
    EXPECT_EQ(kordo_test::tagValue(port_, bearer_, "[DEFAULT]Default"), 20);
    EXPECT_EQ(kordo_->output().find("throttled"), std::string::npos) << kordo_->output();

    // An outside writer is held to the cap: two writes at once, the second refused.
    for (const char* tag : {"Own", "Default"}) {
        const std::string target = std::string("/api/tags/[DEFAULT]") + tag;
        const auto first = requestAs(bearer_, "POST", target, {{"value", 100}});
        const auto second = requestAs(bearer_, "POST", target, {{"value", 101}});
        EXPECT_EQ(first.status, 200) << tag << ": " << first.body;
        EXPECT_EQ(second.status, 429) << tag << ": " << second.body;
        EXPECT_EQ(json::parse(second.body, nullptr, false).value("code", ""), "E_THROTTLED") << second.body;
    }
    stopGateway();
    const std::string rows = kordo::testsupport::commandOutput(
        "sqlite3 '" + (data() / "arvane_audit.db").string() +
        "' \"SELECT target FROM audit_events WHERE action = 'TAG_WRITE_THROTTLED' ORDER BY id;\"");
    EXPECT_EQ(rows, "[DEFAULT]Own\n[DEFAULT]Default\n");
}

}  // namespace
