// Alarm notifications delivered by the real gateway to real peers on
// loopback: the e-mail of the first stage reaches an SMTP server, the SMS and
// the call of the second stage reach a stand-in of the SMS provider, and
// acknowledging over the alarm API stops the escalation before it repeats.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::boundPort;
using kordo::testsupport::commandOutput;
using nlohmann::json;

using kordo::testsupport::kKordo;
// Joined by the preprocessor's literal concatenation, so KORDO_SOURCE_DIR must be defined as a
// quoted string.
const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";
using kordo::testsupport::kJwtSecret;

using kordo::testsupport::waitFor;

// Gives a discarded value instead of throwing when the file is missing or is not valid JSON.
json readJson(const fs::path& file) {
    std::ifstream in(file);
    return json::parse(in, nullptr, false);
}

// Counts the .json files only. With the error_code overload a missing folder yields an empty range
// and so 0, not an exception, which lets the function be used inside a poll.
std::size_t filesIn(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        n += entry.path().extension() == ".json";
    return n;
}

TEST(NotificationDeliveryProcess, MailSmsAndCallReachTheirPeersAndAnAcknowledgementStopsTheEscalation) {
    const fs::path dir = fs::temp_directory_path() / ("kordo-notify-delivery-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "mail");
    fs::create_directories(dir / "provider");
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    commandOutput("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                  "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
    // The command's own errors are discarded, so the file's existence is the check that openssl
    // worked.
    ASSERT_TRUE(fs::exists(cert));

    // Both ports are fixed in advance because they go into the peers' command lines and into the
    // project file, before the gateway runs.
    const std::uint16_t smtpPort = kordo::testsupport::reserveTcpPort();
    const std::uint16_t providerPort = kordo::testsupport::reserveTcpPort();
    kordo::testsupport::ChildProcess smtp(dir, {"node", kPeers + "/smtp_sink.js", std::to_string(smtpPort), "plain",
                                        (dir / "mail").string()},
                                  {}, "smtp");
    kordo::testsupport::ChildProcess provider(dir, {"node", kPeers + "/twilio_standin.js", std::to_string(providerPort), cert,
                                            key, (dir / "provider").string()},
                                      {}, "provider");
    // The peers must be listening before the alarm is raised, or the first delivery would find
    // nobody there.
    ASSERT_TRUE(smtp.waitForOutput("listening")) << smtp.output();
    ASSERT_TRUE(provider.waitForOutput("listening")) << provider.output();

    const json level = {{"path", "Tank/Level"},
                        {"type", "memory"},
                        {"dataType", "double"},
                        {"value", 0.0},
                        {"alarms",
                         {{"hi",
                           {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}, {"message", "Tank level high"}}}}}};
    // One pass of the policy takes about 6 s: the e-mail at once, SMS and call after 2 s, and a
    // repeat 4 s later unless someone acknowledges. Bob has two channels in one roster entry, so
    // the second stage makes two requests. The loopback range is allowed under outboundHttp
    // because apiBase points there.
    json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array({level})}}})},
        {"outboundHttp", {{"allow", {"127.0.0.0/8"}}}},
        {"smtp", {{"host", "127.0.0.1"}, {"port", smtpPort}, {"useTls", false}, {"fromAddress", "kordo@plant.example"}}},
        {"sms",
         {{"accountSid", "AC0123456789abcdef"},
          {"authToken", "token-for-tests"},
          {"fromNumber", "+15550000"},
          {"apiBase", "https://127.0.0.1:" + std::to_string(providerPort)},
          {"caFile", cert}}},
        {"notification", json::parse(R"({"enabled": true,
            "contacts": [{"id": "ann", "email": "ann@plant.example"}, {"id": "bob", "phone": "+15550100"}],
            "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["email"]}]},
                        {"id": "night", "entries": [{"contact": "bob", "channels": ["sms", "voice"]}]}],
            "policies": [{"id": "plant", "maxRepeats": 1, "stages": [
                {"roster": "day", "ackTimeoutSec": 2}, {"roster": "night", "ackTimeoutSec": 4}]}]})")},
        {"alarmPipelines", json::parse(R"({"enabled": true, "pipelines": [{"id": "main", "nodes": [
            {"id": "s", "type": "start"}, {"id": "n", "type": "notification", "props": {"policy": "plant"}},
            {"id": "e", "type": "end"}],
          "edges": [{"fromNode": "s", "toNode": "n"}, {"fromNode": "n", "toNode": "e"}]}]})")},
    };
    std::ofstream(dir / "data" / "arvane_project.json") << project.dump();
    std::string bearer;
    {
        // Writes the user file and issues the token with the gateway's own secret. The block
        // closes the manager before the gateway starts on the same files.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (dir / "data" / "arvane_users.json").string(), 3600,
                                      (dir / "data" / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("olga", "Correct-Horse-42", "Operator"));
        ASSERT_TRUE(auth.saveUsers());
        bearer = "Bearer " + auth.issueTokenFor("olga", "Operator").value_or("");
    }
    const std::map<std::string, std::string> headers = {{"Authorization", bearer}, {"Content-Type", "application/json"}};

    // Declared after the two peers, so it is destroyed before them if an ASSERT leaves the test
    // early.
    kordo::testsupport::ChildProcess kordo(dir, {kKordo, "--data-dir", (dir / "data").string()},
                                   {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    // 95 is above the setpoint of 80, and from here the 2 s of the first stage are running.
    const auto write =
        kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]Tank/Level", headers, json{{"value", 95}}.dump());
    ASSERT_TRUE(write && write->status == 200);
    const auto active = kordo::testsupport::httpRequest(port, "GET", "/api/alarms/active", headers);
    ASSERT_TRUE(active && active->status == 200);
    const std::string alarmId = json::parse(active->body).at(0)["id"];

    // The sink's output is awaited as a file, so the mail has really crossed the connection and
    // not just been logged as sent.
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "mail" / "mail-1.json"); })) << kordo.output();
    const json mail = readJson(dir / "mail" / "mail-1.json");
    EXPECT_EQ(mail["rcptTo"], json::array({"ann@plant.example"}));
    EXPECT_EQ(mail["subject"], "[HIGH] [DEFAULT]Tank/Level HI");
    // Ties the mail to this alarm: the id in the text must be the one the alarm API returned.
    EXPECT_NE(mail["text"].get<std::string>().find("Acknowledge this alarm in Arvane (alarm id " + alarmId + ")."),
              std::string::npos)
        << mail["text"];

    // The first stage's acknowledgement time runs out: the SMS and the call follow.
    ASSERT_TRUE(waitFor([&] { return filesIn(dir / "provider") == 2; })) << kordo.output();
    std::string bodies;
    // The order in which SMS and call arrive is not fixed, so both requests are joined into one
    // text and searched there, rather than expecting req-1 to be the SMS.
    for (int i = 1; i <= 2; ++i) {
        const json request = readJson(dir / "provider" / ("req-" + std::to_string(i) + ".json"));
        bodies += request["path"].get<std::string>() + " " + request["body"].get<std::string>() + "\n";
    }
    EXPECT_NE(bodies.find("/Messages.json"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("/Calls.json"), std::string::npos) << bodies;
    // The plus sign must arrive as %2B, because a bare + in a form body is read as a space.
    EXPECT_NE(bodies.find("To=%2B15550100"), std::string::npos) << bodies;

    // Has to arrive within the 4 s of the second stage, before the policy repeats.
    const auto ack = kordo::testsupport::httpRequest(port, "POST", "/api/alarms/" + alarmId + "/ack", headers);
    ASSERT_TRUE(ack && ack->status == 200) << (ack ? ack->body : "");
    // Without the acknowledgement the policy would start over with a second e-mail after 4 s.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // The 6 s of waiting outlast the 4 s timeout, so a repeat would have added a file by now.
    // Exact counts catch both a second mail and further requests to the provider.
    EXPECT_EQ(filesIn(dir / "mail"), 1u);
    EXPECT_EQ(filesIn(dir / "provider"), 2u);
    // Read while the gateway is still running, so the run was removed by the acknowledgement and
    // not by the shutdown.
    EXPECT_EQ(readJson(dir / "data" / "arvane_notification_state.json")["runs"], json::array());
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    // The peers stop after the gateway, so it never loses them while running. Only the gateway's
    // exit code is checked.
    smtp.signal(SIGTERM);
    provider.signal(SIGTERM);
    smtp.wait();
    provider.wait();
    fs::remove_all(dir);
}

}  // namespace
