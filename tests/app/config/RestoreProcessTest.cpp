// Backup and restore through the real kordo process: a sealed backup taken
// over HTTP, the project changed, the backup restored, and the old settings
// in force at once and after a restart; damaged, oversized and unauthorised
// restores change nothing. Then the single sign-on settings over HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The tests drive a running gateway over HTTP and check both its replies and the files it leaves
// in the data folder. Each one starts with startKordo, sends requests through call, reads the
// replies with parsed, and later uses restartKordo to see what survives on disk. A stored password
// is followed on two paths: configuration replies must show this mask, while the clear text must
// stay out of the project file. The one request that call does not send is the oversized restore,
// which goes over a raw socket.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
const std::string kPassphrase = "correct horse battery";

// The status line of a request whose headers announce `length` body bytes that never come.
int statusOfAnnouncedBody(std::uint16_t port, const std::string& bearer, std::size_t length) {
    // A raw socket lets the header promise a length that is never sent, so a status can only come
    // from a server that answers on the headers alone. One that waited for the body first would
    // leave the recv below waiting too.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // 0 is no HTTP status, so a failed connection cannot match an expected code such as 413.
        return 0;
    }
    const std::string head = "POST /api/config/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                             "\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // One byte is held back from recv, which leaves room for 63 bytes, ample for the start of a
    // status line. Only the first piece of the reply is read.
    char buffer[64] = {};
    const auto n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    const std::string reply(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 413 ..." gives "413" from offset 9. A closed
    // connection or another prefix gives 0.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Adds to the running-gateway fixture a start that keeps an existing project, a restart on the
// same data folder, and a request helper that is the administrator unless told otherwise.
class RestoreProcessTest : public kordo_test::RunningGatewayTest {
protected:
    RestoreProcessTest() : RunningGatewayTest("kordo-restore") {}

    // The project is written only when the folder has none. That lets one function serve the first
    // start, a restart that must find the saved settings, and a start on an emptied folder. Fatal
    // assertions return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void startKordo() {
        if (!fs::exists(data() / "arvane_project.json")) {
            ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(
                kordo_test::loopbackProject({{"providers", {{{"name", "DEFAULT"}, {"tags", json::array()}}}}})));
        }
        ASSERT_NO_FATAL_FAILURE(startGateway());
    }
    void restartKordo() {
        // The old process must have ended, with exit code 0, before its handle is dropped and a
        // new one starts on the same files.
        kordo_->signal(SIGTERM);
        ASSERT_EQ(kordo_->wait(), 0) << kordo_->output();
        kordo_.reset();
        startKordo();
    }

    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr,
                               const std::string& bearer = "admin") {
        // The word "admin" is swapped for the fixture's administrator token; any other value goes
        // out as given. An empty string therefore stands for a caller who is not signed in, which
        // the tests expect to get 401 from the restore route.
        return requestAs(bearer == "admin" ? bearer_ : bearer, method, target, body);
    }

    // With exceptions off, text that is not JSON gives a discarded value instead of a throw, so a
    // bad reply shows up in a check such as is_object().
    static json parsed(const kordo::testsupport::HttpReply& r) { return json::parse(r.body, nullptr, false); }
};

TEST_F(RestoreProcessTest, SealedBackupRestoresTheOldSettingsLiveAndAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    // 12 is the value the backup must carry. It is lowered to 8 after the backup, so the two
    // states can be told apart.
    ASSERT_EQ(call("PUT", "/api/config/password-policy", {{"minLength", 12}}).status, 200);
    auto r = call("POST", "/api/config/devices",
                  {{"name", "line opc"}, {"protocol", "opcua"}, {"driver", "opc-ua"}, {"reconnectDelayMs", 60000},
                   {"endpoint", "opc.tcp://127.0.0.1:1"}, {"security", {{"username", "op"}, {"password", "s3cret-pw"}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    r = call("POST", "/api/config/backup", {{"passphrase", kPassphrase}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json backup = parsed(r);
    ASSERT_TRUE(backup.is_object()) << r.body;

    // The project moves on.
    ASSERT_EQ(call("PUT", "/api/config/password-policy", {{"minLength", 8}}).status, 200);
    ASSERT_EQ(call("DELETE", "/api/config/devices/line%20opc").status, 200);
    // Kept as the exact text to compare with after the refused restores.
    const std::string changed = kordo::testsupport::readFile(data() / "arvane_project.json");
    ASSERT_EQ(changed.find("line opc"), std::string::npos);

    // Refused restores leave it as it is.
    json tampered = backup;
    std::string ciphertext = tampered["secretsEnvelope"]["ciphertext"].get<std::string>();
    // Swapping A for B, or anything else for A, changes the first character whatever it was and
    // keeps the length. The envelope stays well formed but no longer opens, and the gateway
    // answers with the same code as for a wrong passphrase.
    ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
    tampered["secretsEnvelope"]["ciphertext"] = ciphertext;
    r = call("POST", "/api/config/restore", {{"backup", tampered}, {"passphrase", kPassphrase}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(parsed(r)["code"], "BACKUP_PASSPHRASE_WRONG");
    r = call("POST", "/api/config/restore", {{"backup", backup}, {"passphrase", "wrong horse battery"}});
    EXPECT_EQ(parsed(r)["code"], "BACKUP_PASSPHRASE_WRONG");
    // This caller is signed in but lacks the right to restore, hence 403; the empty bearer below
    // is not signed in at all, hence 401.
    const std::string operatorBearer = bearerFor("ops", {"TagWrite", "RuntimeAccess"});
    EXPECT_EQ(call("POST", "/api/config/restore", {{"backup", backup}, {"passphrase", kPassphrase}}, operatorBearer).status,
              403);
    EXPECT_EQ(call("POST", "/api/config/restore", {{"backup", backup}, {"passphrase", kPassphrase}}, "").status, 401);
    EXPECT_EQ(statusOfAnnouncedBody(port_, bearer_, 64u * 1024 * 1024), 413) << "refused before the body is read";
    // Comparing the whole text shows that none of the five refusals above left even a partial
    // change.
    EXPECT_EQ(kordo::testsupport::readFile(data() / "arvane_project.json"), changed);

    r = call("POST", "/api/config/restore", {{"backup", backup}, {"passphrase", kPassphrase}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = parsed(r);
    // The restored device connections wait for a restart, while the password policy is not listed
    // and must apply at once. The two halves of the test below follow that split.
    EXPECT_EQ(reply["restartRequired"], true);
    EXPECT_EQ(reply["restartSections"], json({"deviceConnections"}));
    EXPECT_EQ(reply["secrets"], "restored 1") << reply.dump();

    // In force at once: the restored minimum length refuses a shorter password.
    r = call("POST", "/api/config/users", {{"username", "ivan"}, {"password", "elevenchars"}, {"role", "opsRole"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(parsed(r)["error"], "The password must be at least 12 characters.");
    const std::string restored = kordo::testsupport::readFile(data() / "arvane_project.json");
    EXPECT_NE(restored.find("line opc"), std::string::npos);
    EXPECT_EQ(restored.find("s3cret-pw"), std::string::npos) << "the password went back to the secret store";
    // The clear text belongs in the secrets file and not in the project file, so both are
    // searched.
    EXPECT_NE(kordo::testsupport::readFile(data() / "arvane_secrets.json").find("s3cret-pw"), std::string::npos);
    EXPECT_TRUE(kordo_->waitForOutput("Configuration restored from a backup by 'admin'"));

    // startKordo finds the restored project file and leaves it alone, so what follows is read from
    // disk by a new process.
    ASSERT_NO_FATAL_FAILURE(restartKordo());
    EXPECT_EQ(parsed(call("GET", "/api/config/password-policy"))["minLength"], 12);
    const json devices = parsed(call("GET", "/api/config/devices"))["devices"];
    ASSERT_TRUE(devices.is_array()) << devices.dump();
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(devices[0]["name"], "line opc");
    EXPECT_EQ(devices[0]["security"]["password"], kMask);
}

}  // namespace

TEST_F(RestoreProcessTest, ASealedBackupBringsItsSecretsOntoAFreshDataFolder) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    auto r = call("POST", "/api/config/devices",
                  {{"name", "line opc"}, {"protocol", "opcua"}, {"driver", "opc-ua"}, {"reconnectDelayMs", 60000},
                   {"endpoint", "opc.tcp://127.0.0.1:1"}, {"security", {{"username", "op"}, {"password", "s3cret-pw"}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    r = call("POST", "/api/config/backup", {{"passphrase", kPassphrase}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json backup = parsed(r);
    // The backup still travels with the secret inside, but its clear text must not be readable in
    // the reply.
    EXPECT_EQ(r.body.find("s3cret-pw"), std::string::npos);

    // Another machine: nothing of the first gateway's files or keys is left.
    kordo_->signal(SIGTERM);
    // The process has to be gone before the folder is emptied, or it could still write into it.
    ASSERT_EQ(kordo_->wait(), 0) << kordo_->output();
    kordo_.reset();
    for (const auto& entry : fs::directory_iterator(data())) fs::remove_all(entry.path());
    ASSERT_NO_FATAL_FAILURE(startKordo());
    // Confirms that the new project starts without the device, so finding it later can only be the
    // work of the restore.
    ASSERT_EQ(kordo::testsupport::readFile(data() / "arvane_project.json").find("line opc"), std::string::npos);

    r = call("POST", "/api/config/restore", {{"backup", backup}, {"passphrase", kPassphrase}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["secrets"], "restored 1") << r.body;
    // The folder was wiped, so the backup is the only place this password can have come from.
    EXPECT_NE(kordo::testsupport::readFile(data() / "arvane_secrets.json").find("s3cret-pw"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(restartKordo());
    const json devices = parsed(call("GET", "/api/config/devices"))["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(devices[0]["security"]["password"], kMask) << "a stored secret, shown masked";
}

TEST_F(RestoreProcessTest, SingleSignOnSettingsReachSignInsAtOnceAndSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    // The empty bearer asks as a visitor who has not signed in, as a login page must.
    auto status = parsed(call("GET", "/api/auth/oidc/status", nullptr, ""));
    EXPECT_EQ(status["enabled"], false);

    auto r = call("PUT", "/api/config/sso",
                  {{"enabled", true},
                   {"displayName", "Plant sign-in"},
                   {"issuer", "https://idp.example"},
                   {"clientId", "kordo"},
                   {"clientSecret", "client-secret-value"},
                   {"publicBaseUrl", "https://gateway.example"},
                   {"loginPresentation", "both"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["clientSecret"], kMask);
    EXPECT_FALSE(parsed(r).contains("warning")) << r.body;
    // The login page's question is answered from the new settings without a restart.
    status = parsed(call("GET", "/api/auth/oidc/status", nullptr, ""));
    // The comparison is with the whole object, so the issuer, the client id or any other extra
    // field in this public reply would fail it.
    EXPECT_EQ(status, json({{"enabled", true}, {"displayName", "Plant sign-in"}, {"loginPresentation", "both"}}));

    const std::string projectText = kordo::testsupport::readFile(data() / "arvane_project.json");
    EXPECT_EQ(projectText.find("client-secret-value"), std::string::npos) << "the secret lives in the store only";
    // In place of the secret, the project holds an object naming the entry to look up in the
    // store.
    EXPECT_EQ(json::parse(projectText)["sso"]["clientSecret"], json({{"secret", "sso-client-secret"}}));

    // A refused change stores nothing, and a caller without UserManagement
    // cannot hand out roles through single sign-on.
    r = call("PUT", "/api/config/sso", {{"loginPresentation", "SSO"}});
    EXPECT_EQ(r.status, 400) << r.body;
    const std::string configurer = bearerFor("configurer", {"KordoConfig"});
    r = call("PUT", "/api/config/sso", {{"defaultRole", "Admin"}}, configurer);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(call("GET", "/api/config/sso", nullptr, "Bearer not-a-token").status, 401);

    ASSERT_NO_FATAL_FAILURE(restartKordo());
    r = call("GET", "/api/config/sso");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["displayName"], "Plant sign-in");
    EXPECT_EQ(parsed(r)["clientSecret"], kMask);
    EXPECT_EQ(parsed(r)["defaultRole"], "");
    status = parsed(call("GET", "/api/auth/oidc/status", nullptr, ""));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["loginPresentation"], "both");
}
