// Alarm notifications leave the real gateway by mail, SMS and voice call:
// the SMTP and SMS settings are saved over REST, then a raised alarm's
// pipeline reaches an npm smtp-server (STARTTLS) and an HTTPS stand-in of
// the SMS provider.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Polls every 50 ms for up to 20 seconds until the file exists, because the peers write it only
// after the gateway has delivered. A file that never appears gives a null value, and one that does
// not parse gives a discarded value. Neither is an object, so a caller's is_object() check catches
// both.
json readJsonWhenThere(const fs::path& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The steady clock keeps the wait at 20 seconds even if the system time is adjusted meanwhile.
    while (!fs::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(file);
    // The false argument turns parse exceptions off, so bad content reaches the caller as a value
    // and fails an assertion with its message.
    return in ? json::parse(in, nullptr, false) : json();
}

// Names this suite's run for the base fixture, which supplies the working directory, the gateway
// process, its port and the admin headers used below.
class AlarmDeliveryProcess : public kordo_test::RunningGatewayTest {
protected:
    AlarmDeliveryProcess() : RunningGatewayTest("kordo-alarm-delivery") {}
};

// Runs the whole chain in order: certificate, two peers, gateway, settings, tag write, and then
// the files that the peers leave behind. One alarm must end up as one mail and two provider
// requests.
TEST_F(AlarmDeliveryProcess, ARaisedAlarmIsMailedTextedAndCalledOut) {
    const fs::path cert = dir_ / "cert.pem";
    const fs::path key = dir_ / "key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                           "' >/dev/null 2>&1").c_str()),
              0);
    // Both folders are passed to the peers at start and read by the checks at the end, so they are
    // created first.
    fs::create_directories(dir_ / "mail");
    fs::create_directories(dir_ / "provider");
    // The ports are chosen up front because the same number goes to the peer's command line and
    // into the gateway's settings.
    const std::uint16_t smtpPort = kordo::testsupport::reserveTcpPort();
    const std::uint16_t providerPort = kordo::testsupport::reserveTcpPort();
    // The two scripts take their arguments in different orders: this one wants the output folder
    // before certificate and key, the provider wants it after them.
    kordo::testsupport::ChildProcess smtp(dir_, {"node", kordo_test::kPeersDir + "/smtp_sink.js", std::to_string(smtpPort),
                                         "starttls", (dir_ / "mail").string(), cert.string(), key.string()},
                                  {}, "smtp");
    kordo::testsupport::ChildProcess provider(dir_, {"node", kordo_test::kPeersDir + "/twilio_standin.js",
                                             std::to_string(providerPort), cert.string(), key.string(),
                                             (dir_ / "provider").string()},
                                      {}, "provider");
    // Both peers must be listening before an alarm can fire, or a delivery could meet a refused
    // connection.
    ASSERT_TRUE(smtp.waitForOutput("listening")) << smtp.output();
    ASSERT_TRUE(provider.waitForOutput("listening")) << provider.output();

    // The tag starts at 0, below the setpoint of 80, so the alarm is raised by the later write of
    // 95 and not by the start itself.
    const json level = {{"path", "Tank/Level"}, {"type", "memory"}, {"dataType", "double"}, {"value", 0.0},
                        {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"},
                                            {"message", "Tank level high"}}}}}};
    // The parts refer to one another by id: the pipeline's notification node names policy plant,
    // its stage names roster day, and the roster sends to ann by email, sms and voice. A renamed
    // id breaks the chain. The acknowledge timeout of 3600 seconds lies far beyond the test's
    // waits.
    const json project = kordo_test::loopbackProject({
        {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array({level})}}})},
        {"notification", json::parse(R"({"enabled": true,
            "contacts": [{"id": "ann", "email": "ann@plant.example", "phone": "+15550100"}],
            "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["email", "sms", "voice"]}]}],
            "policies": [{"id": "plant", "stages": [{"roster": "day", "ackTimeoutSec": 3600}]}]})")},
        {"alarmPipelines", json::parse(R"({"enabled": true, "pipelines": [{"id": "main", "nodes": [
            {"id": "s", "type": "start"}, {"id": "n", "type": "notification", "props": {"policy": "plant"}},
            {"id": "e", "type": "end"}],
          "edges": [{"fromNode": "s", "toNode": "n"}, {"fromNode": "n", "toNode": "e"}]}]})")},
    });
    // A fatal assertion inside a helper leaves only that helper, so this wrapper is needed to stop
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const auto headers = adminHeaders();
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    // Saves one settings block. ASSERT macros return without a value, so the lambda has to return
    // void.
    const auto put = [&](const std::string& path, const json& body) {
        const auto reply = kordo::testsupport::httpRequest(port, "PUT", path, headers, body.dump());
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
    };
    // Both settings are saved before the tag is written, so the senders are configured when the
    // alarm fires. The caFile lets the gateway verify the self-signed certificate made above.
    put("/api/config/smtp", {{"host", "127.0.0.1"}, {"port", smtpPort}, {"fromAddress", "gateway@plant.example"},
                             {"caFile", cert.string()}});
    // The apiBase sends provider requests to the local peer, and the accountSid becomes part of
    // the request paths checked below.
    put("/api/config/sms", {{"accountSid", "AC77"}, {"fromNumber", "+15550001111"}, {"authToken", "tok-77"},
                            {"apiBase", "https://127.0.0.1:" + std::to_string(providerPort)},
                            {"caFile", cert.string()}});

    // Writing 95 crosses the hi setpoint of 80 and starts the pipeline.
    const auto write = kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]Tank/Level", headers,
                                               json{{"value", 95}}.dump());
    ASSERT_TRUE(write && write->status == 200);

    const json mail = readJsonWhenThere(dir_ / "mail" / "mail-1.json");
    ASSERT_TRUE(mail.is_object()) << kordo.output();
    // The peer was started in starttls mode, and this checks that the message arrived over the
    // encrypted connection.
    EXPECT_TRUE(mail["secure"].get<bool>());
    EXPECT_EQ(mail["rcptTo"], json({"ann@plant.example"}));
    EXPECT_EQ(mail["from"], "gateway@plant.example");

    // The text message and the call may arrive in either order, so the two numbered files are
    // indexed by request path. If req-1 is the call and req-2 the message, the lookups below still
    // find the right one.
    std::map<std::string, json> byPath;
    for (int n = 1; n <= 2; ++n) {
        const json seen = readJsonWhenThere(dir_ / "provider" / ("req-" + std::to_string(n) + ".json"));
        ASSERT_TRUE(seen.is_object()) << kordo.output();
        byPath[seen["path"]] = seen;
    }
    // A path that was not requested yields a null entry here, which the is_object() check then
    // reports.
    const json& sms = byPath["/2010-04-01/Accounts/AC77/Messages.json"];
    ASSERT_TRUE(sms.is_object());
    // Basic authentication carries the account and token joined by a colon in base64, so this text
    // must change whenever accountSid or authToken above does.
    EXPECT_EQ(sms["headers"]["authorization"], "Basic QUM3Nzp0b2stNzc=");
    // Searching with rfind at position 0 tests for a prefix. The plus signs must arrive as %2B,
    // since a bare plus in a form body means a space. The message text after Body= is left open.
    EXPECT_EQ(sms["body"].get<std::string>().rfind("From=%2B15550001111&To=%2B15550100&Body=", 0), 0u);
    const json& call = byPath["/2010-04-01/Accounts/AC77/Calls.json"];
    ASSERT_TRUE(call.is_object());
    // The call carries its spoken instructions inline as percent-encoded XML; %3C%3Fxml is the
    // start of an XML declaration.
    EXPECT_NE(call["body"].get<std::string>().find("&Twiml=%3C%3Fxml"), std::string::npos);

    // A normal termination request must end in exit code 0, so a crash while stopping fails the
    // test too.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
