// A tag's own write checks (ReadOnly, Enabled, RequiresSignature and the
// engineering range) as a REST caller meets them through the real kordo
// process: each refusal answers its code and leaves its audit row, the tag
// keeps what it held, and a write the checks pass is stored.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/ProcessSupport.h"

namespace {

using kordo_test::boundPort;
using kordo_test::ChildProcess;
using kordo_test::commandOutput;
using kordo_test::httpRequest;
using nlohmann::json;

const std::string kKordo = KORDO_BINARY_DIR "/src/kordo";
const std::string kJwtSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TagWriteChecksProcessTest : public kordo_test::DataDirTest {
protected:
    TagWriteChecksProcessTest() : DataDirTest("kordo-write-checks") {}
};

TEST_F(TagWriteChecksProcessTest, EachCheckAnswersItsRefusalAndLeavesItsAuditRow) {
    const auto memory = [](const char* path, json extra) {
        json tag = {{"path", path}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 1}};
        tag.update(extra);
        return tag;
    };
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {memory("Ranged", {{"engLow", -5}, {"engHigh", 10}, {"engUnit", "bar"}}),
             memory("Locked", {{"readOnly", true}, {"engHigh", 10}}), memory("Off", {{"enabled", false}}),
             memory("Signed", {{"requiresSignature", true}}),
             memory("LockedOff", {{"readOnly", true}, {"enabled", false}})}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = kordo_test::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    const std::map<std::string, std::string> headers = {{"Authorization", bearer},
                                                        {"Content-Type", "application/json"}};
    const auto valueOf = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, {{"Authorization", bearer}});
        return reply && reply->status == 200 ? json::parse(reply->body).value("value", json()) : json();
    };
    const auto auditRows = [&](const std::string& path) {
        return commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                             "' \"SELECT action || ' ' || result FROM audit_events WHERE target = '[DEFAULT]" + path +
                             "' AND action LIKE 'TAG_WRITE%' ORDER BY id;\"");
    };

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
        const auto reply = httpRequest(port, "POST", std::string("/api/tags/[DEFAULT]") + c.path, headers,
                                       json{{"value", c.value}}.dump());
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path << " " << reply->body;
        const auto body = json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body.value("code", std::string()), c.code) << c.path << " " << reply->body;
        EXPECT_EQ(valueOf(c.path), json(1.0)) << c.path;
        EXPECT_EQ(auditRows(c.path), c.audit) << c.path;
    }
    // The range's refusal names its bound, limit and unit.
    const auto high = httpRequest(port, "POST", "/api/tags/[DEFAULT]Ranged", headers, json{{"value", 10.5}}.dump());
    ASSERT_TRUE(high);
    const auto refused = json::parse(high->body, nullptr, false);
    EXPECT_EQ(refused.value("bound", std::string()), "high") << high->body;
    EXPECT_EQ(refused.value("limit", json()), json(10.0)) << high->body;
    EXPECT_EQ(refused.value("unit", std::string()), "bar") << high->body;

    // Inside the range the write is stored, with its old and new values.
    const auto inside = httpRequest(port, "POST", "/api/tags/[DEFAULT]Ranged", headers, json{{"value", 9.5}}.dump());
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->status, 200) << inside->body;
    EXPECT_EQ(valueOf("Ranged"), json(9.5));
    EXPECT_EQ(commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                            "' \"SELECT old_value || ' ' || new_value FROM audit_events WHERE target = "
                            "'[DEFAULT]Ranged' AND action = 'TAG_WRITE';\""),
              "double:1 double:9.5\n");

    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
