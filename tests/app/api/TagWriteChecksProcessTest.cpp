// A tag's own write checks (ReadOnly, Enabled, RequiresSignature and the
// engineering range) as a REST caller meets them through the real kordo
// process: each refusal answers its code and leaves its audit row, the tag
// keeps what it held, and a write the checks pass is stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"

namespace {

using kordo::testsupport::commandOutput;
using kordo_test::tagValue;
using nlohmann::json;

class TagWriteChecksProcessTest : public kordo_test::RunningGatewayTest {
protected:
    TagWriteChecksProcessTest() : RunningGatewayTest("kordo-write-checks") {}
    // One line per row of the audit log's answer to `sql`.
    std::string audit(const std::string& sql) const {
        return commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() + "' \"" + sql + "\"");
    }
};

TEST_F(TagWriteChecksProcessTest, EachCheckAnswersItsRefusalAndLeavesItsAuditRow) {
    const auto memory = [](const char* path, json extra) {
        json tag = {{"path", path}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 1}};
        tag.update(extra);
        return tag;
    };
    const json tags = {memory("Ranged", {{"engLow", -5}, {"engHigh", 10}, {"engUnit", "bar"}}),
                       memory("Locked", {{"readOnly", true}, {"engHigh", 10}}), memory("Off", {{"enabled", false}}),
                       memory("Signed", {{"requiresSignature", true}}),
                       memory("LockedOff", {{"readOnly", true}, {"enabled", false}})};
    ASSERT_NO_FATAL_FAILURE(
        startGatewayWith(kordo_test::loopbackProject({{"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}})));
    const auto write = [&](const std::string& path, double value) {
        return requestAs(bearer_, "POST", "/api/tags/[DEFAULT]" + path, json{{"value", value}});
    };
    const auto valueOf = [&](const std::string& path) { return tagValue(port_, bearer_, "[DEFAULT]" + path); };

    struct Case {
        const char* path;
        double value;
        int status;
        const char* code;
        const char* audit;  // the rows the write leaves, in order
    } cases[] = {
        {"Ranged", 11, 400, "E_RANGE", "TAG_WRITE_OUT_OF_RANGE failure\n"},
        {"Ranged", -6, 400, "E_RANGE", "TAG_WRITE_OUT_OF_RANGE failure\nTAG_WRITE_OUT_OF_RANGE failure\n"},
        // A read-only tag says so before its range is looked at, and before
        // it says it is disabled.
        {"Locked", 20, 403, "E_READONLY", "TAG_WRITE_READONLY failure\n"},
        {"Off", 2, 403, "E_DISABLED", "TAG_WRITE_DISABLED failure\n"},
        {"Signed", 2, 403, "SIGNATURE_REQUIRED", "TAG_WRITE_SIGNATURE_REQUIRED failure\n"},
        {"LockedOff", 2, 403, "E_READONLY", "TAG_WRITE_READONLY failure\n"},
    };
    for (const auto& c : cases) {
        const auto reply = write(c.path, c.value);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
        const auto body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body.value("code", std::string()), c.code) << c.path << " " << reply.body;
        EXPECT_EQ(valueOf(c.path), json(1.0)) << c.path;
        EXPECT_EQ(audit(std::string("SELECT action || ' ' || result FROM audit_events WHERE target = '[DEFAULT]") +
                        c.path + "' AND action LIKE 'TAG_WRITE%' ORDER BY id;"),
                  c.audit)
            << c.path;
    }
    // The range's refusal names its bound, limit and unit.
    const auto high = write("Ranged", 10.5);
    const auto refused = json::parse(high.body, nullptr, false);
    EXPECT_EQ(refused.value("bound", std::string()), "high") << high.body;
    EXPECT_EQ(refused.value("limit", json()), json(10.0)) << high.body;
    EXPECT_EQ(refused.value("unit", std::string()), "bar") << high.body;

    // Inside the range the write is stored, with its old and new values.
    const auto inside = write("Ranged", 9.5);
    EXPECT_EQ(inside.status, 200) << inside.body;
    EXPECT_EQ(valueOf("Ranged"), json(9.5));
    EXPECT_EQ(audit("SELECT old_value || ' ' || new_value FROM audit_events WHERE target = '[DEFAULT]Ranged' "
                    "AND action = 'TAG_WRITE';"),
              "1 9.5\n");

    stopGateway();
}

}  // namespace
