// Tags in a leased group scan at the slow rate until someone watches them;
// a tag that has alarms or records history is watched by the gateway itself
// and keeps the group's full rate from start-up on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"

namespace {

using nlohmann::json;

class ImplicitLeaseProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ImplicitLeaseProcessTest() : RunningGatewayTest("kordo-implicit-lease") {}
};

TEST_F(ImplicitLeaseProcessTest, AlarmedAndHistorisedTagsHoldALeaseAndOthersDoNot) {
    const auto tag = [](const char* path, json extra) {
        json t = {{"path", path}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 1}, {"tagGroup", "slow"}};
        t.update(extra);
        return t;
    };
    const json alarms = {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}, {"message", "High"}}}};
    const json disabledAlarms = {{"hi", {{"enabled", false}, {"setpoint", 80}}}};
    const json tags = {tag("Alarmed", {{"alarms", alarms}}), tag("AlarmOff", {{"alarms", disabledAlarms}}),
                       tag("Historised", {{"historyConnection", "plant"}}), tag("Plain", json::object())};
    const json groups = {{{"name", "slow"}, {"mode", "leased"}, {"rateMs", 500}, {"slowRateMs", 60000}}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"tagGroups", groups}, {"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}})));

    struct Case {
        const char* path;
        int leases;
        int rateMs;
    };
    for (const auto& c : std::vector<Case>{{"[DEFAULT]Alarmed", 1, 500},
                                           {"[DEFAULT]Historised", 1, 500},
                                           {"[DEFAULT]AlarmOff", 0, 60000},
                                           {"[DEFAULT]Plain", 0, 60000}}) {
        SCOPED_TRACE(c.path);
        const auto reply = requestAs(bearer_, "GET", std::string("/api/config/tag-groups/resolve?tag=") + c.path);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto info = json::parse(reply.body);
        EXPECT_EQ(info["group"], "slow");
        EXPECT_EQ(info["mode"], "leased");
        EXPECT_EQ(info["leaseCount"], c.leases);
        EXPECT_EQ(info["effectiveRateMs"], c.rateMs);
    }
    // The rates are the designer's to see, not everyone's.
    EXPECT_EQ(requestAs("", "GET", "/api/config/tag-groups/resolve?tag=[DEFAULT]Alarmed").status, 401);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace
