// The outbound HTTP settings through the real gateway: a save keeps secret
// values in the secret store (never in the project file), is audited and
// applied live, and refusals leave the file alone.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::commandOutput;
using kordo::testsupport::readFile;
using nlohmann::json;

// Stands for a stored secret value in replies, and asks for the stored value to be kept when a
// save sends it back.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Names this suite's run for the base fixture, whose data folder holds the project, secret and
// audit files read below.
class OutboundSettingsProcess : public kordo_test::RunningGatewayTest {
protected:
    OutboundSettingsProcess() : RunningGatewayTest("kordo-outbound-process") {}
};

// Follows one secret through its life: stored, kept, refused for wider use and dropped. The final
// audit check counts the successful saves, so adding or removing one means changing the expected
// rows.
TEST_F(OutboundSettingsProcess, SavesSecretsIntoTheStoreAndAppliesThePolicyLive) {
    const json project = kordo_test::loopbackProject({
        {"outboundHttp", {{"allow", {"127.0.0.0/8"}}, {"timeoutMs", 5000}}},
    });
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const auto headers = adminHeaders();
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    // Every call goes to the same settings path. A null body is sent as an empty one, and a
    // missing reply becomes a recorded failure with a default reply.
    const auto call = [&](const std::string& method, const json& body = nullptr) {
        auto reply = kordo::testsupport::httpRequest(port, method, "/api/config/outbound-http", headers,
                                             body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply);
        return reply.value_or(kordo::testsupport::HttpReply{});
    };

    // Without the admin headers even reading the settings is refused.
    const auto unauthenticated = kordo::testsupport::httpRequest(port, "GET", "/api/config/outbound-http");
    ASSERT_TRUE(unauthenticated);
    EXPECT_EQ(unauthenticated->status, 401);

    auto reply = call("GET");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The view starts from the project file's own values, and the list of secrets is an empty
    // array, not a missing key.
    json view = json::parse(reply.body)["outboundHttp"];
    EXPECT_EQ(view["allow"], json({"127.0.0.0/8"}));
    EXPECT_EQ(view["timeoutMs"], 5000);
    EXPECT_EQ(view["secrets"], json::array());

    // The host is written in mixed case on purpose: the reply must list it as erp.plant.local, so
    // that rules compare in one form.
    const json saved = {{"allow", {"127.0.0.0/8", "ERP.Plant.Local"}},
                        {"blockPrivate", true},
                        {"secrets", {{{"name", "erp"}, {"hosts", {"erp.plant.local"}}, {"value", "s3cret-token"}}}}};
    reply = call("PUT", saved);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json answer = json::parse(reply.body);
    EXPECT_EQ(answer["restartRequired"], false);
    EXPECT_EQ(answer["outboundHttp"]["allow"], json({"127.0.0.0/8", "erp.plant.local"}));
    EXPECT_EQ(answer["outboundHttp"]["secrets"][0]["value"], kMask);
    // The counts follow from the body just saved: two allow entries, no deny list and one secret.
    EXPECT_TRUE(kordo.waitForOutput("[OutboundHttp] Settings saved and applied live (no restart): 2 allow, 0 deny, "
                                    "private ranges blocked, 1 secret(s)."));

    // The value must be absent from the raw file. In its place stands a reference whose name is
    // built from the secret's own, so erp becomes outbound-erp.
    const std::string file = readFile(data() / "arvane_project.json");
    EXPECT_EQ(file.find("s3cret-token"), std::string::npos);
    EXPECT_EQ(json::parse(file)["outboundHttp"]["secrets"][0]["value"], json({{"secret", "outbound-erp"}}));
    EXPECT_NE(readFile(data() / "arvane_secrets.json").find("outbound-erp"), std::string::npos);

    // Keeping the value is fine; sending it somewhere new needs it typed again.
    json kept = saved;
    // With the mask and the same host list the save passes. With the hosts then widened to a
    // wildcard, the same mask is refused, because the stored value could go to destinations it was
    // not entered for.
    kept["secrets"][0]["value"] = kMask;
    EXPECT_EQ(call("PUT", kept).status, 200);
    kept["secrets"][0]["hosts"] = {"*"};
    reply = call("PUT", kept);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"],
              "secret 'erp' may now be sent to other destinations; enter its value again");

    // A value of 5 is below the lower limit of 100, and the error states both limits.
    reply = call("PUT", json{{"timeoutMs", 5}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"], "timeoutMs must be between 100 and 60000");

    // Dropping the secret removes its stored value.
    reply = call("PUT", json{{"allow", {"127.0.0.0/8"}}});
    // A save replaces the list of secrets, so a body that does not mention them leaves none. The
    // store entry must go too, or an unused credential would remain on disk.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(readFile(data() / "arvane_secrets.json").find("outbound-erp"), std::string::npos);

    // The gateway is stopped before the audit database is opened, so its writes are finished when
    // the rows are counted.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    // Three rows are expected: the first save, the save that kept the value and the save that
    // dropped the secret. The two refused saves leave no such row. The SQL sits in double quotes
    // for the shell, so its own single quotes reach sqlite3 unchanged.
    EXPECT_EQ(commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                            "' \"SELECT action || ' ' || target || ' ' || result FROM audit_events WHERE action LIKE "
                            "'OUTBOUND%' ORDER BY id\""),
              "OUTBOUND_HTTP_CONFIG_SAVE outboundHttp success\nOUTBOUND_HTTP_CONFIG_SAVE outboundHttp success\n"
              "OUTBOUND_HTTP_CONFIG_SAVE outboundHttp success\n");
}

}  // namespace
