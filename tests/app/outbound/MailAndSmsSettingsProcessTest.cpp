// The SMTP and SMS settings through the real gateway: credentials go into
// the secret store, the running senders are reconfigured without a restart,
// and a kept credential never follows a changed server.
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
using kordo::testsupport::readFile;
using nlohmann::json;

// The text that the API shows in place of a stored credential. Sent back in a save, it means that
// the stored value is to be kept. It is spelled as bytes so that the comparison does not depend on
// the encoding of the source.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Names this suite's run for the base fixture, which starts the gateway and holds its data folder.
class MailAndSmsSettingsProcess : public kordo_test::RunningGatewayTest {
protected:
    MailAndSmsSettingsProcess() : RunningGatewayTest("kordo-mail-sms-process") {}
};

// One gateway goes through the defaults, a good SMTP save, refused saves and an SMS save. The
// steps build on one another: the mask is only meaningful once the first password has been stored,
// and the missing token is only an error while none has been.
TEST_F(MailAndSmsSettingsProcess, StoresCredentialsAsSecretsAndAppliesThemLive) {
    const json project = kordo_test::loopbackProject();
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const auto headers = adminHeaders();
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    // A null body is sent as an empty one. The lambda returns a value, so it cannot use ASSERT; a
    // missing reply is recorded as a failure and replaced by a default one, which keeps the
    // callers from reading an empty optional.
    const auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
        auto reply =
            kordo::testsupport::httpRequest(port, method, path, headers, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply);
        return reply.value_or(kordo::testsupport::HttpReply{});
    };

    auto reply = call("GET", "/api/config/smtp");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Nothing has been saved yet, so these are the defaults. The password is shown as empty and
    // not as the mask, which lets a client tell an unset credential from a stored one.
    json smtp = json::parse(reply.body)["smtp"];
    EXPECT_EQ(smtp["port"], 587);
    EXPECT_EQ(smtp["useTls"], true);
    EXPECT_EQ(smtp["password"], "");

    const json mailServer = {{"host", "mail.plant.example"},
                             {"port", 2525},
                             {"username", "gateway"},
                             {"password", "smtp-pass-77"},
                             {"fromAddress", "gateway@plant.example"}};
    reply = call("PUT", "/api/config/smtp", mailServer);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The save must report that it took effect in the running process; the log line awaited below
    // confirms it with the new host and port.
    EXPECT_EQ(json::parse(reply.body)["restartRequired"], false);
    EXPECT_EQ(json::parse(reply.body)["smtp"]["password"], kMask);
    // The line travels through the child's output and may arrive after the HTTP reply, so it is
    // waited for instead of being looked up once.
    EXPECT_TRUE(kordo.waitForOutput(
        "[SmtpConfigController] SMTP config saved and applied live (mail.plant.example:2525) - no restart required."));

    // Only the host changes while the password is the mask. Keeping the stored password here would
    // send it to a server it was not entered for, so the save must be refused until it is typed
    // again.
    json moved = mailServer;
    moved["password"] = kMask;
    moved["host"] = "elsewhere.example";
    reply = call("PUT", "/api/config/smtp", moved);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"], "the SMTP server or its TLS mode changed; enter the password again");
    // Port 0 lies below the valid range. Host and sender are filled in so that the port is the
    // value being tested.
    EXPECT_EQ(call("PUT", "/api/config/smtp", json{{"host", "h"}, {"fromAddress", "a@b"}, {"port", 0}}).status, 400);

    // This must come before the successful SMS save: with a token already stored, leaving it out
    // would not test the case where nothing can be fallen back to.
    reply = call("PUT", "/api/config/sms", json{{"accountSid", "AC42"}, {"fromNumber", "+15550001111"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"], "authToken is required — nothing is stored to fall back to");
    // The account id becomes a segment of the provider's request path, so slashes and dots in it
    // could lead the request elsewhere.
    reply = call("PUT", "/api/config/sms",
                 json{{"accountSid", "AC42/../x"}, {"fromNumber", "+15550001111"}, {"authToken", "t"}});
    EXPECT_EQ(json::parse(reply.body)["error"], "accountSid may hold only letters and digits");
    reply = call("PUT", "/api/config/sms",
                 json{{"accountSid", "AC42"}, {"fromNumber", "+15550001111"}, {"authToken", "sms-token-99"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["restartRequired"], false);
    EXPECT_EQ(json::parse(reply.body)["sms"]["authToken"], kMask);
    EXPECT_TRUE(kordo.waitForOutput("[SmsConfigController] SMS config saved and applied live — no restart required."));

    // Neither credential may appear anywhere in the project file, so the raw text is searched
    // before it is parsed.
    const std::string file = readFile(data() / "arvane_project.json");
    EXPECT_EQ(file.find("smtp-pass-77"), std::string::npos);
    EXPECT_EQ(file.find("sms-token-99"), std::string::npos);
    const json saved = json::parse(file);
    // In place of each credential the project file holds an object that names its entry in the
    // secret store.
    EXPECT_EQ(saved["smtp"]["password"], json({{"secret", "smtp-password"}}));
    EXPECT_EQ(saved["sms"]["authToken"], json({{"secret", "sms-auth-token"}}));
    // Only the entry names are looked for in the store; the check says nothing about how the
    // values are held there.
    const std::string secrets = readFile(data() / "arvane_secrets.json");
    EXPECT_NE(secrets.find("smtp-password"), std::string::npos);
    EXPECT_NE(secrets.find("sms-auth-token"), std::string::npos);

    // The process must still stop normally after its senders were reconfigured while running.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
