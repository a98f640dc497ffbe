/*
 * Calls arvane.mail.send from scripts and compares what comes back, "sent" or the error's code and
 * message, with the audit rows left behind and with the file an SMTP peer process writes for a
 * delivered message. The fixture lends the engine's services raw pointers to an audit log and a
 * mail sender, and each test picks its server through useMailServer before its script runs. A
 * refusal made before delivery is tried leaves no audit row, while a delivered message and a
 * failed delivery leave one each.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "outbound/MailSender.h"
#include "scripting/ScriptEngineFixture.h"
#include "scripting/ScriptMail.h"
#include "security/AuditLogger.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"

namespace arvane::scripting::test {

namespace {

using json = nlohmann::json;

// Returns [code, message] of the MailError a call raised, or "sent".
constexpr const char* kSendHelper = R"PY(
def attempt(to, subject='Hello', body='Body', **kw):
    try:
        arvane.mail.send(to, subject, body, **kw)
        return 'sent'
    except arvane.mail.MailError as e:
        return [e.code, e.message]
)PY";

class ScriptMailTest : public ScriptEngineFixture {
protected:
    void SetUp() override {
        ScriptEngineFixture::SetUp();
        // Registered before the engine starts, so no script can run without an audit log in place.
        audit = std::make_unique<security::AuditLogger>(dir.file("audit.db"));
        engine->services().setAuditLogger(audit.get());
        ASSERT_TRUE(engine->start());
    }
    void TearDown() override {
        // sender stays null until useMailServer is called. The services let go of the pointer
        // here, while the sender still exists.
        if (sender) engine->services().clearMailSender(sender.get());
        ScriptEngineFixture::TearDown();
    }

    // May be called several times in one test, but only while no script is sending: the assignment
    // destroys the previous sender just before the services get the new pointer.
    void useMailServer(const std::string& host, std::uint16_t port) {
        outbound::MailSender::Settings settings;
        settings.host = host;
        settings.port = port;
        settings.useTls = false;
        settings.fromAddress = "gateway@plant.test";
        settings.timeoutMs = 5000;
        sender = std::make_unique<outbound::MailSender>(settings);
        engine->services().setMailSender(sender.get());
    }

    // call is a Python expression placed after the helper, normally attempt(...). A MailError
    // comes back as a value, so e.ok is false only for other exceptions, which fail the test here.
    json attempt(const std::string& call) {
        const Evaluation e = evaluate(std::string(kSendHelper) + "return " + call);
        EXPECT_TRUE(e.ok) << call << ": " << e.error;
        return e.ok ? json::parse(e.result) : json();
    }

    std::vector<security::AuditEntry> mailRows() const {
        std::vector<security::AuditEntry> rows;
        // Reads back at most 100 rows and keeps the mail ones, so other audited actions cannot
        // upset the counts.
        for (auto& row : audit->query("", "", "", 100)) {
            if (row.action == "SCRIPT_MAIL") rows.push_back(std::move(row));
        }
        return rows;
    }

    std::unique_ptr<security::AuditLogger> audit;
    std::unique_ptr<outbound::MailSender> sender;
};

json mailRefusal(const char* code, const std::string& message) { return json::array({code, message}); }

TEST_F(ScriptMailTest, RefusesBadMessagesBeforeAnythingIsSent) {
    // Nobody listens here: a refusal that came late would show as SEND_FAILED.
    useMailServer("127.0.0.1", kordo::testsupport::reserveTcpPort());
    // The size rows go one past each limit: 51 recipients for 50, 999 bytes for 998, and 1048577
    // for 1024 * 1024. The doubled backslashes leave the escapes to Python, so that subject holds
    // a real line break. A set is refused, though a tuple is accepted in the next test.
    const std::pair<std::string, json> cases[] = {
        {"attempt('a@plant.test,b@plant.test')", mailRefusal("INVALID", "recipient refused: address contains ','")},
        {"attempt('   ')", mailRefusal("INVALID", "recipient refused: address is empty")},
        {"attempt({'a@plant.test'})", mailRefusal("INVALID", "to must be an address or a list of addresses")},
        {"attempt(['a@plant.test', 7])", mailRefusal("INVALID", "to must be an address or a list of addresses")},
        {"attempt([])", mailRefusal("INVALID", "to names no recipient")},
        {"attempt(['u%d@plant.test' % i for i in range(51)])",
         mailRefusal("INVALID", "at most 50 recipients per message")},
        {"attempt('a@plant.test', subject='s' * 999)", mailRefusal("INVALID", "the subject is longer than 998 bytes")},
        {"attempt('a@plant.test', subject='Hi\\r\\nBcc: x@evil.test')",
         mailRefusal("INVALID", "the subject may not contain a line break")},
        {"attempt('a@plant.test', body='b' * 1048577)", mailRefusal("INVALID", "the body is larger than 1 MB")},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(attempt(call), expected) << call;
    // Evaluated directly because the helper catches MailError only: the TypeError for html=1 ends
    // the script, which attempt() would report as a test failure.
    const Evaluation typed = evaluate(std::string(kSendHelper) + "return attempt('a@plant.test', html=1)");
    EXPECT_TRUE(typed.error.starts_with("TypeError: ")) << typed.error;
    EXPECT_TRUE(mailRows().empty());
}

TEST_F(ScriptMailTest, SendsThroughTheMailServerAndAuditsEachAttempt) {
    const auto certs = kordo::testsupport::makeLoopbackCertificate(dir.path().string());
    const auto port = kordo::testsupport::reserveTcpPort();
    const std::string out = dir.file("sink");
    std::filesystem::create_directories(out);
    kordo::testsupport::PeerProcess sink({"node", kordo::testsupport::peersDir() + "/smtp_sink.js", std::to_string(port),
                                     "plain", out, certs.cert, certs.key});
    // The sink is a separate process that needs time to open its port; a message sent earlier
    // could be refused.
    ASSERT_TRUE(kordo::testsupport::waitForListener(port));

    // No sender at all and a sender without a configured server get different codes, and neither
    // leaves an audit row.
    engine->services().setMailSender(nullptr);
    EXPECT_EQ(attempt("attempt('a@plant.test')"), mailRefusal("DISABLED", "e-mail is not available on this gateway"));
    useMailServer("", port);
    EXPECT_EQ(attempt("attempt('a@plant.test')"),
              mailRefusal("NOT_CONFIGURED",
                          "the gateway has no mail server set; configure one in Wendloria > Mail Server (SMTP)"));
    EXPECT_TRUE(mailRows().empty());

    useMailServer("127.0.0.1", port);
    // A tuple of recipients is accepted, and the spaces around the first address are gone by the
    // time the server sees it.
    EXPECT_EQ(attempt("attempt(('  ops@plant.test ', 'lead@plant.test'), subject='Batch 7', "
                      "body='<b>done</b>', html=True)"),
              "sent");
    const std::string file = out + "/mail-1.json";
    // Another process writes the file, so it may appear only after the script has its answer.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return std::filesystem::exists(file); }));
    std::ifstream in(file);
    const json mail = json::parse(in);
    EXPECT_EQ(mail["rcptTo"], json::array({"ops@plant.test", "lead@plant.test"}));
    EXPECT_EQ(mail["subject"], "Batch 7");
    EXPECT_EQ(mail["html"], "<b>done</b>");

    // A server that went away: the failure reaches the script and the trail.
    useMailServer("127.0.0.1", kordo::testsupport::reserveTcpPort());
    const json failed = attempt("attempt('a@plant.test')");
    ASSERT_TRUE(failed.is_array()) << failed;
    EXPECT_EQ(failed[0], "SEND_FAILED");

    const auto rows = mailRows();
    ASSERT_EQ(rows.size(), 2u);
    // The rows are told apart by result, not by position, so the order the query returns them in
    // does not matter.
    const auto& sent = rows[0].result == "success" ? rows[0] : rows[1];
    const auto& lost = rows[0].result == "success" ? rows[1] : rows[0];
    EXPECT_EQ(sent.result, "success");
    // The target counts the recipients and leaves their addresses out.
    EXPECT_EQ(sent.target, "test -> 2 recipient(s)");
    EXPECT_EQ(sent.username, "script");
    EXPECT_EQ(sent.role, "Gateway");
    EXPECT_EQ(lost.result, "failure");
    EXPECT_EQ(lost.target, "test -> 1 recipient(s)");
}

TEST_F(ScriptMailTest, RefusesToWaitOffAScriptRun) {
    useMailServer("127.0.0.1", kordo::testsupport::reserveTcpPort());
    // Switched off for a script that imports threading and starts its own thread, so the refusal
    // has to come from the mail call.
    engine->setSandboxEnabled(false);
    // join() makes sure the thread has appended its result before out[0] is read. The helper
    // catches the MailError inside the thread, so the refusal travels back as a value.
    const Evaluation e = evaluate(std::string(kSendHelper) +
                                  "import threading\nout = []\n"
                                  "t = threading.Thread(target=lambda: out.append(attempt('a@plant.test')))\n"
                                  "t.start()\nt.join()\nreturn out[0]");
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(json::parse(e.result),
              mailRefusal("CONTEXT",
                          "arvane.mail.send was called outside a script run (a strict-sandbox run, or a "
                          "thread the script started itself), where it cannot wait."));
}

}  // namespace

}  // namespace arvane::scripting::test
