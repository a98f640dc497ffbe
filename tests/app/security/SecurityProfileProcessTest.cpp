// The security profile through the real kordo process: a fresh project denies
// anonymous acknowledgement and script runs, the Hardened profile applied by
// an Admin shuts plain HTTP and plain WebSockets for remote peers and asks
// for longer passwords, and the on-demand verification finds a row edited
// behind the gateway's back. Remote peers live in a network namespace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"
#include "support/PeerNamespace.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/ShellQuote.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::commandOutput;
using kordo::testsupport::httpRequest;
using nlohmann::json;

// Shared by the accounts and by the signed writes, which must repeat the password of the signing
// user.
constexpr const char* kPassword = "Correct-Horse-42";

using kordo::testsupport::shellQuote;

// Status code and body of a curl from inside the namespace.
std::string curlFrom(const kordo::testsupport::PeerNamespace& peer, const std::string& url, const std::string& bearer = {}) {
    // The header contains a space, so it is quoted as one shell argument; without a token it is
    // left out and the request is anonymous.
    const std::string auth = bearer.empty() ? std::string() : " -H " + shellQuote("Authorization: " + bearer);
    // The status is appended after the body, separated by a space, so callers find it in the last
    // three characters. Certificate checks are off (-k), which lets the same helper reach the
    // gateway's own HTTPS port.
    return commandOutput(peer.exec("curl -sk --max-time 20" + auth + " -w ' %{http_code}' " + shellQuote(url)));
}

// A WebSocket client that says "open" after the upgrade and "close <code>"
// or "eof" when the gateway ends the connection.
constexpr const char* kWsClient = R"PY(
import base64, os, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=120)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws/tags?protocol=1 HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (sys.argv[1], sys.argv[2], key)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    chunk = s.recv(4096)
    if not chunk:
        print("eof before upgrade", flush=True); sys.exit(1)
    buf += chunk
head, buf = buf.split(b"\r\n\r\n", 1)
print("open" if b" 101 " in head.split(b"\r\n")[0] else "refused", flush=True)
def need(n):
    global buf
    while len(buf) < n:
        chunk = s.recv(4096)
        if not chunk:
            print("eof", flush=True); sys.exit(0)
        buf += chunk
    out, buf = buf[:n], buf[n:]
    return out
while True:
    b0, b1 = need(2)
    length = b1 & 0x7f
    if length == 126: length = int.from_bytes(need(2), "big")
    elif length == 127: length = int.from_bytes(need(8), "big")
    payload = need(length)
    if b0 & 0x0f == 8:
        print("close %d" % int.from_bytes(payload[:2], "big"), flush=True); sys.exit(0)
)PY";

// Each test starts the gateway itself because the projects differ. SetUp prepares what has to be
// on disk beforehand: three accounts of different rank, a token for each, and the WebSocket
// client.
class SecurityProfileProcessTest : public kordo_test::RunningGatewayTest {
protected:
    SecurityProfileProcessTest() : RunningGatewayTest("kordo-secprofile") {}

    void SetUp() override {
        RunningGatewayTest::SetUp();
        const auto auth = kordo_test::accountStore(data());
        // Engineer may configure the gateway and manage users but is not an Admin, which separates
        // the two kinds of endpoint: it may verify the audit chain, yet gets 403 when applying a
        // profile.
        ASSERT_TRUE(auth->addRole("Engineer", {arvane::security::auth::Capability::KordoConfig,
                                               arvane::security::auth::Capability::UserManagement}));
        ASSERT_TRUE(auth->addUser("root", kPassword, "Admin"));
        ASSERT_TRUE(auth->addUser("eng", kPassword, "Engineer"));
        ASSERT_TRUE(auth->addUser("operator1", kPassword, "Operator"));
        // The gateway is a separate process and knows these accounts only through the saved file,
        // so this comes before any start.
        ASSERT_TRUE(auth->saveUsers());
        admin_ = kordo_test::bearerOf(*auth, "root", "Admin");
        engineer_ = kordo_test::bearerOf(*auth, "eng", "Engineer");
        operator_ = kordo_test::bearerOf(*auth, "operator1", "Operator");
        std::ofstream(dir_ / "ws_client.py") << kWsClient;
    }
    void TearDown() override {
        stopGateway();
        RunningGatewayTest::TearDown();
    }

    // Writes the project first when one is given.
    void start(const std::optional<json>& project) {
        // With no project given, the file already on disk stays as the gateway left it, which is
        // how the restart check sees the saved profile.
        if (project) kordo_test::writeProject(data(), *project);
        startGateway();
    }

    // An empty bearer sends no Authorization header, and a null body sends neither content nor a
    // content type.
    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const std::string& bearer,
                               const json& body = nullptr) {
        std::map<std::string, std::string> headers;
        if (!bearer.empty()) headers["Authorization"] = bearer;
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        auto reply = httpRequest(port_, method, target, headers, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply) << method << " " << target;
        // A missing reply is recorded as a failure, and an empty one is handed back so that the
        // caller's own checks can go on.
        return reply.value_or(kordo::testsupport::HttpReply{});
    }

    // The caller supplies the network settings; the rest is fixed. Dose requires a signature, so
    // the writes to it go through the signing endpoint and leave records in the chain.
    static json project(json kordo) {
        return {{"schemaVersion", 5},
                {"kordo", std::move(kordo)},
                {"providers",
                 json::array({{{"name", "PLANT"},
                               {"tags", json::array({{{"path", "Dose"},
                                                      {"dataType", "double"},
                                                      {"initialValue", 1.5},
                                                      {"requiresSignature", true}}})}}})}};
    }

    std::string admin_, engineer_, operator_;
};

TEST_F(SecurityProfileProcessTest, AFreshProjectDeniesAnonymousActionsAndVerifiesItsChainOnRequest) {
    // Plain HTTP on loopback is enough here, since this test has no remote peer.
    start(project({{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}));

    auto r = call("GET", "/api/config/anonymous-access", admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole object is compared, so an added or missing field fails as well as a changed one.
    EXPECT_EQ(json::parse(r.body),
              json({{"allowAnonymousAlarmAck", false}, {"allowAnonymousScriptRun", false}, {"anonymousRuntime", false},
                    {"projectOverrides", json::array()}, {"restartRequired", false}}));
    // The project defines no alarm, so the refusal cannot hang on one existing; the message must
    // be about the missing sign-in.
    r = call("POST", "/api/alarms/any/ack", "");
    EXPECT_NE(r.status, 200);
    EXPECT_NE(r.body.find("Alarm acknowledge from anonymous sessions is disabled - sign in"), std::string::npos)
        << r.body;
    r = call("GET", "/api/config/security-profile", admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    const json profile = json::parse(r.body);
    // Without defaultTagAccess tags are closed to anonymous callers, as the runtime has them.
    EXPECT_EQ(profile["profile"], "custom");
    // The entries are addressed by position: 0 is HTTPS, 1 anonymous access and 7 the audit chain,
    // so their order is part of what is tested. This text names what anonymous callers may do,
    // hence a denied action must be absent from it.
    const std::string anonymous = profile["items"][1]["current"];
    EXPECT_EQ(anonymous.find("alarm acknowledge"), std::string::npos) << anonymous;
    EXPECT_EQ(anonymous.find("script runs"), std::string::npos) << anonymous;
    EXPECT_EQ(profile["items"][0]["current"], "Off (HTTPS is not configured on this gateway)");

    // Two signed writes, then a row edited behind the gateway's back.
    for (const double value : {2.5, 3.5}) {
        // The request names the signer and carries the password again, in addition to the bearer
        // token.
        const json signing{{"action", "tagWrite"}, {"meaning", "approved"}, {"targetPath", "[PLANT]Dose"},
                           {"value", value},       {"username", "operator1"}, {"password", kPassword}};
        r = call("POST", "/api/audit/sign-and-execute", operator_, signing);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // An operator may sign a write but not check the chain.
    EXPECT_EQ(call("POST", "/api/config/audit-chain/verify", operator_).status, 403);
    r = call("POST", "/api/config/audit-chain/verify", engineer_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["ok"], true) << r.body;
    // One record for each of the two signed writes.
    EXPECT_EQ(json::parse(r.body)["recordsChecked"], 2);

    // Changes a stored value directly in the database and leaves the rest of the row alone, so the
    // record no longer agrees with its hash.
    commandOutput("sqlite3 '" + (data() / "arvane_esignature_chain.db").string() +
                  "' \"UPDATE signature_audit_chain SET new_value = 'double:9' WHERE entry_id = 1\"");
    // A broken chain is a finding, not a failed request: the status stays 200 and the body carries
    // ok = false.
    r = call("POST", "/api/config/audit-chain/verify", engineer_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["ok"], false) << r.body;
    EXPECT_TRUE(kordo_->waitForOutput("chain integrity violation (manual): HashMismatch at entry 1")) << kordo_->output();
    // The match is exact, so one row is expected in all: the earlier successful check by the same
    // user must not have left one. The column named ip holds the word manual here.
    EXPECT_EQ(commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                            "' \"SELECT username, result, ip FROM audit_events WHERE action = 'AUDIT_CHAIN_VERIFY'\""),
              "eng|failure|manual\n");
    // The profile page must show the result of the last verification, both in its own section and
    // in the list of items.
    r = call("GET", "/api/config/security-profile", admin_);
    EXPECT_EQ(json::parse(r.body)["auditChain"]["ok"], false) << r.body;
    EXPECT_NE(json::parse(r.body)["items"][7]["current"].get<std::string>().find("FAILED"), std::string::npos);
}

TEST_F(SecurityProfileProcessTest, TheHardenedProfileClosesPlainHttpToRemotePeersAndAsksForLongerPasswords) {
    // Creating the namespace needs root and support from the system; without either the test is
    // skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    const kordo::testsupport::PeerNamespace peer;
    if (!peer.ok()) GTEST_SKIP() << peer.unavailable();
    // Both ports are fixed in advance because the remote URLs contain them and must still be valid
    // after the restart.
    const std::uint16_t http = kordo::testsupport::reserveTcpPort();
    const std::uint16_t https = kordo::testsupport::reserveTcpPort();
    // Listens on all interfaces, as the peer in the namespace comes in through the host's address
    // and not through loopback.
    start(project({{"port", http}, {"httpsPort", https}, {"bindAddress", "0.0.0.0"}}));
    ASSERT_EQ(port_, http);
    const std::string remote = "http://" + peer.hostIp() + ":" + std::to_string(http);

    // Before: a remote peer is served over plain HTTP and keeps a plain WebSocket.
    EXPECT_EQ(curlFrom(peer, remote + "/api/config/https-only", admin_).substr(0, 1), "{");
    // The client runs inside the namespace, so the gateway sees it as a remote peer.
    ChildProcess ws(dir_,
                    {"ip", "netns", "exec", peer.name(), "/usr/bin/python3",
                     (dir_ / "ws_client.py").string(), peer.hostIp(), std::to_string(http)},
                    {}, "ws");
    // The socket has to be open before the profile is applied, or there would be nothing to close.
    ASSERT_TRUE(ws.waitForOutput("open", std::chrono::seconds(30))) << ws.output();

    // The engineer's attempt comes first: it must be refused while the profile is still unapplied,
    // and the admin's call then makes the change.
    auto r = call("POST", "/api/config/security-profile/apply", engineer_, {{"profile", "hardened"}});
    EXPECT_EQ(r.status, 403) << r.body;
    r = call("POST", "/api/config/security-profile/apply", admin_, {{"profile", "hardened"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json applied = json::parse(r.body);
    EXPECT_EQ(applied["applied"][0], "httpsOnly");
    EXPECT_EQ(applied["httpsPort"], https);
    // An empty list means that no step of the profile was reported as failed.
    EXPECT_EQ(applied["failed"], json::array());

    // The plain WebSocket is closed, and plain API calls from afar are refused.
    EXPECT_TRUE(ws.waitForOutput("close 1008", std::chrono::seconds(30))) << ws.output();
    // The earlier curl has ended, so the WebSocket is the one connection left to count.
    EXPECT_TRUE(kordo_->waitForOutput("Closed 1 plain-HTTP socket(s): HTTPS only is on.", std::chrono::seconds(10)))
        << kordo_->output();
    // The same URL and admin token were accepted before, so the refusal is due to the transport
    // and not to the account.
    const std::string refused = curlFrom(peer, remote + "/api/config/https-only", admin_);
    EXPECT_NE(refused.find("This gateway accepts HTTPS only. Use https on port " + std::to_string(https) + "."),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.substr(refused.size() - 3), "403");
    // The same peer and token get through over TLS, which shows that remote access as such remains
    // open.
    const std::string overTls =
        curlFrom(peer, "https://" + peer.hostIp() + ":" + std::to_string(https) + "/api/config/https-only", admin_);
    EXPECT_NE(overTls.find("\"httpsOnly\":true"), std::string::npos) << overTls;

    // New passwords must be 12 characters long now.
    r = call("POST", "/api/config/users", admin_, {{"username", "newbie"}, {"password", "elevenchars"}, {"role", "Operator"}});
    // "elevenchars" has 11 characters, one short of the minimum. The request itself goes to the
    // plain HTTP port, which still answers the test's own calls although remote ones are refused.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], "The password must be at least 12 characters.");
    // Exactly 12 characters, the space included, so the limit itself is accepted.
    r = call("POST", "/api/config/users", admin_, {{"username", "newbie"}, {"password", "twelve chars"}, {"role", "Operator"}});
    EXPECT_EQ(r.status, 200) << r.body;

    // Read from disk and not through the API, because the file is what the next start goes by.
    const json saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    EXPECT_EQ(saved["kordo"]["httpsOnly"], true);
    EXPECT_EQ(saved["passwordPolicy"]["minLength"], 12);
    // Any row will do here; an empty output would mean that the change left no audit entry.
    EXPECT_NE(commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                            "' \"SELECT username FROM audit_events WHERE action = 'SECURITY_PROFILE_APPLY'\""),
              "");

    // The saved profile holds after a restart.
    stopGateway();
    // Starts from the project file the gateway saved, with the same ports, so the remote URL is
    // still right.
    start(std::nullopt);
    EXPECT_NE(curlFrom(peer, remote + "/api/config/https-only", admin_).find("This gateway accepts HTTPS only"),
              std::string::npos);
}

}  // namespace
