#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "outbound/DeliveryDrivers.h"
#include "outbound/MailSender.h"
#include "outbound/SmsSender.h"
#include "outbound/VoiceSender.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;
using core::notify::DeliveryRequest;
using core::notify::NotificationChannel;

std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string formField(const std::string& form, const std::string& name) {
    const std::string key = name + "=";
    std::size_t pos = form.rfind(key, 0) == 0 ? 0 : form.find("&" + key);
    if (pos == std::string::npos) return "<absent>";
    if (pos != 0) ++pos;
    const std::size_t end = form.find('&', pos);
    return form.substr(pos + key.size(), end == std::string::npos ? std::string::npos : end - pos - key.size());
}

class TwilioSendersTest : public ::testing::Test {
protected:
    TwilioSendersTest() {
        std::filesystem::create_directories(out_);
        standIn_ = std::make_unique<kordo::testsupport::PeerProcess>(std::vector<std::string>{
            "node", kordo::testsupport::peersDir() + "/twilio_standin.js", std::to_string(port_), cert_.cert, cert_.key, out_});
        ready_ = kordo::testsupport::waitForListener(port_);
    }

    SmsSettings settings() const {
        SmsSettings s;
        s.accountSid = "AC123";
        s.authToken = "tok-secret";
        s.fromNumber = "+15550001111";
        s.apiBase = "https://127.0.0.1:" + std::to_string(port_);
        s.caFile = cert_.cert;
        return s;
    }

    // The n-th request the stand-in received, or null.
    json request(int n) const {
        const std::string file = out_ + "/req-" + std::to_string(n) + ".json";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(file);
        return in ? json::parse(in) : json();
    }
    std::size_t requestCount() const {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(out_))
            n += entry.path().extension() == ".json" ? 1 : 0;
        return n;
    }

    kordo::testsupport::TempDir dir_{"twilio"};
    kordo::testsupport::CertificateFiles cert_ = kordo::testsupport::makeLoopbackCertificate(dir_.path().string());
    std::string out_ = dir_.file("requests");
    std::uint16_t port_ = kordo::testsupport::reserveTcpPort();
    std::unique_ptr<kordo::testsupport::PeerProcess> standIn_;
    bool ready_ = false;
};

TEST_F(TwilioSendersTest, PostsTheMessageFormWithBasicCredentials) {
    ASSERT_TRUE(ready_);
    SmsSender sender(settings());
    EXPECT_TRUE(sender.isConfigured());
    sender.send("+15551230001", "Temp > 80 & rising");
    const json seen = request(1);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/2010-04-01/Accounts/AC123/Messages.json");
    EXPECT_EQ(seen["headers"]["authorization"], "Basic QUMxMjM6dG9rLXNlY3JldA==");
    EXPECT_EQ(seen["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(seen["body"], "From=%2B15550001111&To=%2B15551230001&Body=Temp%20%3E%2080%20%26%20rising");

    sender.send("+15551230001", "");
    EXPECT_EQ(request(2)["body"], "From=%2B15550001111&To=%2B15551230001&Body=");
}

TEST_F(TwilioSendersTest, ReportsEveryRefusalAndFailureAsAnError) {
    ASSERT_TRUE(ready_);
    struct Case {
        std::function<void(SmsSettings&)> change;
        std::string to;
        std::string message;  // ends in "..." when only the start is fixed
        bool reachesProvider;
    };
    const std::vector<Case> cases = {
        {[](auto& s) { s.authToken.clear(); }, "+1",
         "[SmsSender] No Twilio configuration — the SMS channel is registered but not configured.", false},
        {[](auto& s) { s.accountSid = "AC1/../Calls.json?x="; }, "+1",
         "[SmsSender] The account SID may hold only letters and digits; nothing was sent.", false},
        {[](auto&) {}, "+15550000400",
         "[SmsSender] Twilio returned HTTP 400: {\"code\":21211,\"message\":\"The 'To' number is not valid.\"}", true},
        {[](auto&) {}, "+15550000302", "[SmsSender] Twilio returned HTTP 302: moved", true},
        {[](auto&) {}, "+15550000413", "[SmsSender] Twilio returned HTTP 400: " + std::string(65536, 'x'), true},
        {[](auto& s) { s.caFile.clear(); }, "+1", "[SmsSender] curl_easy_perform() failed: ...", false},
        {[](auto& s) { s.apiBase = "http://127.0.0.1:1"; }, "+1", "[SmsSender] curl_easy_perform() failed: ...", false},
    };
    std::size_t expectedRequests = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto s = settings();
        cases[i].change(s);
        SmsSender sender(s);
        try {
            sender.send(cases[i].to, "x");
            ADD_FAILURE() << "sent";
        } catch (const SmsSendError& e) {
            const std::string& expected = cases[i].message;
            if (expected.ends_with("..."))
                EXPECT_EQ(std::string(e.what()).rfind(expected.substr(0, expected.size() - 3), 0), 0u) << e.what();
            else
                EXPECT_EQ(e.what(), expected);
        }
        if (cases[i].reachesProvider) ++expectedRequests;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(requestCount(), expectedRequests);
    }
}

TEST_F(TwilioSendersTest, PlacesACallWithTheMessageEscapedIntoTwiml) {
    ASSERT_TRUE(ready_);
    VoiceSender voice(settings());
    voice.call("+15551230002", "Tank 3 > 90% & 'rising'\x01\n<b>\xEF\xBF\xBE\xFF");
    const json seen = request(1);
    EXPECT_EQ(seen["path"], "/2010-04-01/Accounts/AC123/Calls.json");
    const std::string form = seen["body"];
    EXPECT_EQ(form.rfind("From=%2B15550001111&To=%2B15551230002&Twiml=", 0), 0u);
    EXPECT_EQ(percentDecode(formField(form, "Twiml")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Say>Tank 3 &gt; 90% &amp; &apos;rising&apos;\n"
              "&lt;b&gt;</Say></Response>");

    SmsSettings empty;
    try {
        VoiceSender(empty).call("+1", "x");
        ADD_FAILURE();
    } catch (const VoiceSendError& e) {
        EXPECT_STREQ(e.what(),
                     "[VoiceSender] No Twilio configuration — the voice channel is registered but not configured.");
    }
    try {
        voice.call("+15550000400", "x");
        ADD_FAILURE();
    } catch (const VoiceSendError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[VoiceSender] Twilio returned HTTP 400: {", 0), 0u);
    }
}

TEST_F(TwilioSendersTest, DriversServeTheirOwnChannelAndNeverThrow) {
    ASSERT_TRUE(ready_);
    SmsSender sms{SmsSettings{}};
    VoiceSender voice(settings());
    MailSender mail{MailSender::Settings{}};
    EmailDeliveryDriver email(&mail);
    SmsDeliveryDriver smsDriver(&sms);
    VoiceDeliveryDriver voiceDriver(&voice);
    EXPECT_TRUE(voiceDriver.supports(NotificationChannel::Voice));
    EXPECT_FALSE(voiceDriver.supports(NotificationChannel::Sms));
    EXPECT_TRUE(email.supports(NotificationChannel::Email));
    EXPECT_TRUE(smsDriver.supports(NotificationChannel::Sms));

    kordo::testsupport::LogCapture log;
    const DeliveryRequest toSms{NotificationChannel::Sms, "c1", "+15551230003", "ignored subject", "Level high"};
    EXPECT_FALSE(email.deliver(toSms));
    EXPECT_FALSE(smsDriver.deliver(toSms));
    sms.reconfigure(settings());
    EXPECT_TRUE(smsDriver.deliver(toSms));
    EXPECT_EQ(formField(request(1)["body"], "Body"), "Level%20high");
    EXPECT_TRUE(voiceDriver.deliver({NotificationChannel::Voice, "c1", "+15551230004", "", "Call me"}));
    EXPECT_FALSE(email.deliver({NotificationChannel::Email, "c1", "ops@plant.example", "s", "b"}));
    SmsDeliveryDriver unwired(nullptr);
    EXPECT_FALSE(unwired.deliver(toSms));

    const auto lines = log.lines();
    const auto logged = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(logged("[EmailDeliveryDriver] Asked to send a non-email request to +15551230003 — refusing."));
    EXPECT_TRUE(logged("[SmsDeliveryDriver] Failed to send to +15551230003: [SmsSender] No Twilio configuration — the "
                       "SMS channel is registered but not configured."));
    EXPECT_TRUE(logged("[EmailDeliveryDriver] Failed to send to ops@plant.example: [MailSender] No SMTP configuration "
                       "— the email channel is registered but not configured."));
    EXPECT_TRUE(logged("[SmsDeliveryDriver] Unexpected error sending to +15551230003: no SMS sender is wired"));
}

}  // namespace
}  // namespace arvane::outbound
