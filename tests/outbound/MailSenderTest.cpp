/*
 * Covers outgoing mail in two layers. Pure functions are checked first: header encoding, address
 * checks, and the choice of endpoint and attachment type. The sender is then run against a local
 * SMTP server in a Node process, which writes each mail it receives to a JSON file that the test
 * polls for and reads. Refusals are expected as exceptions with fixed texts, and most of them
 * happen before any connection is made. The TLS tests rely on a loopback certificate created for
 * the test and named as the sender's CA file.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "outbound/MailMessage.h"
#include "outbound/MailSender.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;

// ASCII text passes through unfolded at any length tested here, while a single non-ASCII character
// switches the whole text to encoded words. Line breaks and tabs become spaces first, so a subject
// cannot start a new header line.
TEST(MailMessage, EncodesSubjectsAsWordsOnlyWhenNeeded) {
    const std::string ascii(200, 'a');
    EXPECT_EQ(outbound::mail::encodeHeaderText(ascii), ascii);
    EXPECT_EQ(outbound::mail::encodeHeaderText("a\nb\tc"), "a b c");
    EXPECT_EQ(outbound::mail::encodeHeaderText("\xC3\xA9"), "=?UTF-8?B?w6k=?=");
    EXPECT_EQ(outbound::mail::encodeHeaderText(""), "");
    // 38 ASCII bytes then "é": byte 39 is a continuation byte, so the first
    // word stops before the character and the second begins with it.
    const std::string split = std::string(38, 'x') + "\xC3\xA9";
    // Twelve groups of eHh4 are 36 letters x, and the eHg= added below holds the last two, which
    // makes 38.
    std::string thirtyEightX;
    for (int i = 0; i < 12; ++i) thirtyEightX += "eHh4";
    EXPECT_EQ(outbound::mail::encodeHeaderText(split), "=?UTF-8?B?" + thirtyEightX + "eHg=?=\r\n =?UTF-8?B?w6k=?=");
    const std::string full = outbound::mail::encodeHeaderText(std::string(39, 'y') + "\xC3\xA9");
    // A full word carries 39 bytes, which is 52 base64 characters. With the 10 characters before
    // them and the 2 after, the fold comes at offset 64.
    EXPECT_EQ(full.find("\r\n "), 64u);
}

// The function returns the reason for refusal, so no value means the address is accepted. Only the
// rough form is checked: a second @ passes.
TEST(MailMessage, ChecksOneAddressAtATime) {
    // Where an address breaks several rules, one is reported: the display-name form is refused for
    // its spaces before its angle bracket is mentioned. A tab is reported as a control character,
    // not as whitespace.
    const std::pair<const char*, const char*> cases[] = {
        {"a@b", nullptr},
        {"a@b@c", nullptr},
        {"", "address is empty"},
        {"@b", "address is not of the form local@domain"},
        {"a@", "address is not of the form local@domain"},
        {"ab", "address is not of the form local@domain"},
        {"Plant Ops <ops@plant.example>", "address contains whitespace"},
        {"a@b>", "address contains '>'"},
        {"a;b@c", "address contains ';'"},
        {"a\t@b", "address contains a control character"},
        {"caf\xC3\xA9@b", "address contains a non-ASCII character"},
    };
    for (const auto& [address, refusal] : cases) {
        const auto result = MailSender::parseAddressList(address);
        if (refusal == nullptr) {
            EXPECT_FALSE(result) << address;
        } else {
            // The placeholder makes a wrongly accepted address show up as readable text in the
            // failure.
            EXPECT_EQ(result.value_or("accepted"), refusal) << address;
        }
    }
}

TEST(MailMessage, ChoosesTheEndpointAndTheReportAttachmentType) {
    // Port 465 means TLS from the first byte, but only when TLS is on. With TLS off the same port
    // gets a plain smtp URL.
    const std::tuple<bool, int, const char*, MailSender::TlsMode> endpoints[] = {
        {true, 587, "smtp://mail.plant:587", MailSender::TlsMode::StartTls},
        {true, 465, "smtps://mail.plant:465", MailSender::TlsMode::Implicit},
        {false, 465, "smtp://mail.plant:465", MailSender::TlsMode::None},
    };
    for (const auto& [tls, port, url, mode] : endpoints) {
        MailSender::Settings settings;
        settings.host = "mail.plant";
        settings.port = port;
        settings.useTls = tls;
        const auto endpoint = MailSender::smtpEndpoint(settings);
        EXPECT_EQ(endpoint.url, url);
        EXPECT_EQ(endpoint.tls, mode);
    }
    // The last extension decides, without regard to case. An unknown, empty or absent one falls
    // back to PDF, so daily.tar.gz is labelled PDF too.
    const std::tuple<const char*, const char*, const char*> files[] = {
        {"Q3.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "spreadsheet"},
        {"daily.HTM", "text/html", "HTML report"},
        {"daily.csv", "text/csv", "CSV"},
        {"daily.tar.gz", "application/pdf", "PDF"},
        {"daily", "application/pdf", "PDF"},
        {"daily.", "application/pdf", "PDF"},
    };
    for (const auto& [name, type, label] : files) {
        const auto report = outbound::mail::composeReportMail("Shift", name);
        EXPECT_EQ(report.contentType, type) << name;
        EXPECT_EQ(report.label, label) << name;
    }
    const auto report = outbound::mail::composeReportMail("Shift", "s.pdf");
    EXPECT_EQ(report.subject, "[Arvane Report] Shift");
    // The time in the middle of the body changes with each run, so only the text before and after
    // it is fixed.
    EXPECT_EQ(report.body.rfind("Scheduled report 'Shift' generated at ", 0), 0u);
    EXPECT_TRUE(report.body.ends_with(" UTC.\n\nSee attached PDF."));
}

// One npm smtp-server on 127.0.0.1 for one test.
class SmtpSink {
public:
    // The output folder is named after the mode, so two sinks in one test need different modes or
    // their mail files would mix. The arguments are positional, and the user and password are
    // passed as a pair or not at all.
    SmtpSink(const kordo::testsupport::TempDir& dir, const std::string& mode, std::uint16_t port,
             const kordo::testsupport::CertificateFiles& cert, const std::string& user = {}, const std::string& pass = {})
        : out_(dir.file("mail-" + mode)), port_(port) {
        std::filesystem::create_directories(out_);
        std::vector<std::string> argv{"node", kordo::testsupport::peersDir() + "/smtp_sink.js", std::to_string(port), mode, out_,
                                      cert.cert, cert.key};
        if (!user.empty()) {
            argv.push_back(user);
            argv.push_back(pass);
        }
        process_ = std::make_unique<kordo::testsupport::PeerProcess>(argv);
        // Sending before the server listens would fail with a refused connection. The result is
        // kept for the test to assert, since a constructor cannot use ASSERT.
        ready_ = kordo::testsupport::waitForListener(port);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // Waits for the n-th mail file, looking every 20 ms. On timeout it returns a null JSON value
    // instead of failing, so callers check is_object(). A timeout of 0 looks once, which suits a
    // check that nothing arrived.
    json mail(int n, int timeoutMs = 10000) const {
        const std::string file = out_ + "/mail-" + std::to_string(n) + ".json";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(file);
        return in ? json::parse(in) : json();
    }

private:
    std::string out_;
    std::uint16_t port_;
    // Owns the server process, tying it to the lifetime of the sink.
    std::unique_ptr<kordo::testsupport::PeerProcess> process_;
    bool ready_ = false;
};

// Provides settings that work against a sink with login, so each test changes just the field it is
// about.
class MailSenderTest : public ::testing::Test {
protected:
    MailSender::Settings settingsFor(std::uint16_t port) const {
        MailSender::Settings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.username = "plant";
        settings.password = "pump-42";
        settings.fromAddress = "gateway@plant.example";
        // The server's certificate is not signed by a public authority, so it has to be named here
        // for verification to succeed.
        settings.caFile = cert_.cert;
        settings.timeoutMs = 10000;
        return settings;
    }

    kordo::testsupport::TempDir dir_{"mail"};
    // Initialised from dir_, so it must stay declared after it.
    kordo::testsupport::CertificateFiles cert_ = kordo::testsupport::makeLoopbackCertificate(dir_.path().string());
};

TEST_F(MailSenderTest, SendsOverStartTlsWithLoginEncodedSubjectAndTheWholeBody) {
    SmtpSink sink(dir_, "starttls", kordo::testsupport::reserveTcpPort(), cert_, "plant", "pump-42");
    ASSERT_TRUE(sink.ready());
    MailSender sender(settingsFor(sink.port()));
    EXPECT_TRUE(sender.isConfigured());
    // The literal is split before the letter e because a hexadecimal escape takes in all hex
    // digits that follow, and \xA9e would be read as one number.
    const std::string subject = "Temp\xC3\xA9rature \xC3\xA9lev\xC3\xA9" "e \xE2\x80\x94 Tank 3 above its high limit";
    // The explicit length of 14 counts 9 characters, the zero byte and "kept". Without it the
    // string would end at the zero byte and the check for the whole body would prove nothing.
    sender.sendText({"ops@plant.example", "shift@plant.example"}, subject, std::string("level 93%\0kept", 14));

    const json mail = sink.mail(1);
    ASSERT_TRUE(mail.is_object());
    EXPECT_TRUE(mail["secure"].get<bool>());
    EXPECT_EQ(mail["user"], "plant");
    EXPECT_EQ(mail["mailFrom"], "gateway@plant.example");
    EXPECT_EQ(mail["rcptTo"], json({"ops@plant.example", "shift@plant.example"}));
    EXPECT_EQ(mail["subject"], subject);
    EXPECT_EQ(mail["from"], "gateway@plant.example");
    EXPECT_EQ(mail["to"], "ops@plant.example, shift@plant.example");
    const std::string raw = mail["raw"];
    EXPECT_NE(raw.find("Subject: =?UTF-8?B?"), std::string::npos);
    // The subject is longer than one encoded word can hold, so the raw mail must contain a fold
    // between two words.
    EXPECT_NE(raw.find("?=\r\n =?UTF-8?B?"), std::string::npos);
    const std::string text = mail["text"];
    EXPECT_EQ(text.substr(0, 9), "level 93%");
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(MailSenderTest, SendsAReportOverImplicitTlsWithItsAttachment) {
    // The port is fixed because the sender picks implicit TLS for 465 alone. Systems that restrict
    // ports below 1024 need to permit this one.
    SmtpSink sink(dir_, "implicit", 465, cert_);
    ASSERT_TRUE(sink.ready()) << "port 465 on 127.0.0.1 is needed for implicit TLS";
    auto settings = settingsFor(465);
    // This sink was started without a login, so the sender's credentials are cleared to match.
    settings.username.clear();
    settings.password.clear();
    MailSender sender(settings);
    // The zero bytes and 0xff would be lost or altered if the attachment were handled as text.
    // Nine bytes give exactly twelve base64 characters, with no padding.
    std::vector<std::uint8_t> pdf = {'%', 'P', 'D', 'F', 0, 1, 2, 0xff, 0};
    sender.send({"ops@plant.example"}, "Shift", pdf, "Shift-2026.pdf");
    const json mail = sink.mail(1);
    ASSERT_TRUE(mail.is_object());
    EXPECT_TRUE(mail["secure"].get<bool>());
    EXPECT_EQ(mail["subject"], "[Arvane Report] Shift");
    ASSERT_EQ(mail["attachments"].size(), 1u);
    EXPECT_EQ(mail["attachments"][0]["filename"], "Shift-2026.pdf");
    EXPECT_EQ(mail["attachments"][0]["contentType"], "application/pdf");
    EXPECT_EQ(mail["attachments"][0]["base64"], "JVBERgABAv8A");
    EXPECT_NE(mail["text"].get<std::string>().find("See attached PDF."), std::string::npos);
}

TEST_F(MailSenderTest, RefusesBeforeConnectingAndReportsFailedTransfers) {
    SmtpSink sink(dir_, "starttls", kordo::testsupport::reserveTcpPort(), cert_, "plant", "pump-42");
    SmtpSink plain(dir_, "plain", kordo::testsupport::reserveTcpPort(), cert_);
    ASSERT_TRUE(sink.ready() && plain.ready());
    // Reserved but with no server started on it, so a connection attempt is refused.
    const std::uint16_t closed = kordo::testsupport::reserveTcpPort();
    struct Case {
        // Applied to working settings, so the failure comes from this one change.
        std::function<void(MailSender::Settings&)> change;
        std::vector<std::string> to;
        std::string message;  // the whole text, or its start when it ends in "..."
    };
    // The first case also has a bad recipient and must still report the absent configuration,
    // which fixes the order of those checks. In the third, one bad recipient stops the whole mail
    // although the other is valid. Messages ending in dots leave open the library's own wording
    // for TLS failures.
    const std::vector<Case> cases = {
        {[](auto& s) { s.host.clear(); }, {"bad address"},
         "[MailSender] No SMTP configuration — the email channel is registered but not configured."},
        {[](auto& s) { s.fromAddress.clear(); }, {"ops@plant.example"},
         "[MailSender] From address refused: address is empty"},
        {[](auto&) {}, {"ops@plant.example", "Ops <x@y>"}, "[MailSender] Recipient refused: address contains whitespace"},
        {[](auto&) {}, {}, "[MailSender] No recipients."},
        {[](auto& s) { s.useTls = false; }, {"ops@plant.example"},
         "[MailSender] Sign-in without TLS is refused: turn TLS on, or allow sign-in without TLS in the SMTP settings."},
        {[](auto& s) { s.password = "wrong"; }, {"ops@plant.example"},
         "[MailSender] curl_easy_perform() failed: Login denied (last SMTP response 535)"},
        {[](auto& s) { s.caFile.clear(); }, {"ops@plant.example"}, "[MailSender] curl_easy_perform() failed: ..."},
        {[&](auto& s) { s.port = plain.port(); }, {"ops@plant.example"},
         "[MailSender] curl_easy_perform() failed: ..."},
        {[&](auto& s) { s.port = closed; }, {"ops@plant.example"},
         "[MailSender] curl_easy_perform() failed: Couldn't connect to server"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto settings = settingsFor(sink.port());
        cases[i].change(settings);
        MailSender sender(settings);
        try {
            sender.sendText(cases[i].to, "s", "b");
            // Reached only if the call did not throw; without it, a mail that was sent by mistake
            // would pass unnoticed.
            ADD_FAILURE() << "sent";
        } catch (const MailSendError& e) {
            const std::string& expected = cases[i].message;
            if (expected.ends_with("...")) {
                // Drops the three dots and requires the message to begin with the rest.
                EXPECT_EQ(std::string(e.what()).rfind(expected.substr(0, expected.size() - 3), 0), 0u) << e.what();
            } else {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
    // The plain server is fine once no password has to cross it.
    auto open = settingsFor(plain.port());
    open.useTls = false;
    open.username.clear();
    open.password.clear();
    MailSender(open).sendHtml({"ops@plant.example"}, "html", "<p>hi</p>", true);
    const json mail = plain.mail(1);
    EXPECT_EQ(mail["html"], "<p>hi</p>");
    EXPECT_FALSE(mail["secure"].get<bool>());
    // None of the failed attempts may have delivered a mail to the TLS server. The timeout of 0 is
    // enough, because those calls have already returned.
    EXPECT_FALSE(sink.mail(1, 0).is_object());
}

}  // namespace
}  // namespace arvane::outbound
