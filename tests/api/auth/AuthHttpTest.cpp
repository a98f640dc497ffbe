/*
 * Drives sign-in, refresh, two-step, commissioning and session endpoints through real sockets and
 * compares the replies with the audit rows they leave behind. The fixture gives each test a new
 * AuthManager and AuditLogger whose files lie in a temporary directory. A test first prepares
 * users, lockout policy, secret store or commissioning state, then starts an AuthServer on the
 * same objects and sends requests. Because the server is a local of the test, it stops before the
 * fixture's objects go. PyJWT, run through Python, serves as an independent reader and forger of
 * tokens.
 */
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/PeerNamespace.h"
#include "api/auth/AuthHttpSupport.h"
#include "security/auth/AuthTestSupport.h"
#include "api/auth/ClientSessions.h"
#include "security/auth/FirstBoot.h"
#include "security/AuditLogger.h"
#include "security/jwt/PythonPeer.h"

using namespace arvane::api;
using namespace arvane::security;
using namespace arvane::security::auth;
using namespace kordo::test;
using nlohmann::json;

namespace {

class AuthHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 1800 is the access token lifetime in seconds, which the sign-in test finds again in
        // expiresInSeconds and in exp minus iat.
        auth_ = std::make_unique<AuthManager>(kSecret, 1800, (dir_.path() / "arvane_users.json").string(), 12 * 3600,
                                              (dir_.path() / "arvane_refresh_tokens.json").string());
        audit_ = std::make_unique<AuditLogger>((dir_.path() / "audit.db").string());
    }

    // Filters the log by exact action and keeps the order of the query, newest first, so index 0
    // is the latest matching row.
    std::vector<AuditEntry> auditRows(const std::string& action) const {
        std::vector<AuditEntry> out;
        for (auto& row : audit_->query("", "", "", 1000))
            if (row.action == action) out.push_back(row);
        return out;
    }

    static std::map<std::string, std::string> bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }

    // Declared first and so destroyed last, after the manager and the logger that keep their files
    // in it.
    TempDir dir_;
    CommissioningState commissioning_;
    std::unique_ptr<AuthManager> auth_;
    std::unique_ptr<AuditLogger> audit_;
};

}  // namespace

TEST_F(AuthHttpTest, SignInTokenVerifiesWithPyJwtAndForgeriesAreRefused) {
    ASSERT_TRUE(auth_->addUser("alice", "correct horse", "Operator"));
    AuthServer server(auth_.get(), audit_.get());
    ASSERT_NE(server.port(), 0) << server.error();

    const auto login = server.post("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}});
    ASSERT_EQ(login.status, 200) << login.body;
    const auto body = login.json();
    EXPECT_EQ(body["username"], "alice");
    EXPECT_EQ(body["role"], "Operator");
    // The tolerance allows for seconds passing between the issue of the token and the calculation
    // of the remaining time.
    EXPECT_NEAR(body["expiresInSeconds"].get<double>(), 1800, 5);
    EXPECT_EQ(body["refreshToken"].get<std::string>().size(), 64u);
    const std::string token = body["token"];

    // PyJWT checks signature, algorithm, audience and issuer on its own. A failed check raises an
    // exception, so Python exits with a non-zero status and the assertion below stops the test.
    const auto py = runPython(R"(
import sys, json, jwt
c = jwt.decode(sys.argv[1], sys.argv[2], algorithms=["HS256"], audience="arvane-api", issuer="arvane-kordo")
print(json.dumps(c))
)", {token, kSecret});
    ASSERT_EQ(py.status, 0) << py.out;
    const auto claims = json::parse(py.out);
    EXPECT_EQ(claims["sub"], "alice");
    EXPECT_EQ(claims["role"], "Operator");
    EXPECT_EQ(claims["authSource"], "local");
    // A list of plain strings becomes a JSON array, and arrays compare by position, so the order
    // of the capabilities is part of what is checked.
    EXPECT_EQ(claims["caps"], json({"TagWrite", "HistoryRead", "RuntimeAccess", "ReportView"}));
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 1800);
    EXPECT_EQ(claims["nbf"], claims["iat"]);
    // ims is the issue time in milliseconds. Integer division drops the fraction: 1700000000123 /
    // 1000 gives 1700000000, which must equal iat.
    EXPECT_EQ(claims["ims"].get<std::int64_t>() / 1000, claims["iat"].get<std::int64_t>());
    EXPECT_EQ(claims["jti"].get<std::string>().size(), 32u);
    EXPECT_EQ(claims["uid"].get<std::string>().size(), 32u);

    // The genuine token has to work first; otherwise the refusals of the forged ones below would
    // prove nothing.
    EXPECT_EQ(server.get("/api/auth/mfa", bearer(token)).status, 200);
    EXPECT_EQ(server.get("/api/auth/mfa").json(), json({{"error", "Missing or malformed Authorization header"}}));

    // Starts from the genuine claims and prints six bad tokens, one per line: expired an hour ago,
    // valid only in an hour, unsigned, signed with HS512 under the right secret, signed with HS256
    // under a wrong secret, and a payload raised to Admin that keeps the old signature. The same
    // 401 text is expected for each, so a caller does not learn which check failed.
    const auto forged = runPython(R"(
import sys, json, time, jwt
token, secret = sys.argv[1], sys.argv[2]
c = jwt.decode(token, secret, algorithms=["HS256"], audience="arvane-api")
now = int(time.time())
expired = dict(c, iat=now - 7200, nbf=now - 7200, ims=(now - 7200) * 1000, exp=now - 3600)
future = dict(c, iat=now + 3600, nbf=now + 3600, ims=(now + 3600) * 1000)
admin = dict(c, role="Admin")
h, p, s = token.split(".")
forged_payload = jwt.utils.base64url_encode(json.dumps(admin).encode()).decode()
print(jwt.encode(expired, secret, algorithm="HS256"))
print(jwt.encode(future, secret, algorithm="HS256"))
print(jwt.encode(c, None, algorithm="none"))
print(jwt.encode(c, secret, algorithm="HS512"))
print(jwt.encode(c, secret + "x", algorithm="HS256"))
print(h + "." + forged_payload + "." + s)
)", {token, kSecret});
    ASSERT_EQ(forged.status, 0) << forged.out;
    std::istringstream lines(forged.out);
    std::string bad;
    int n = 0;
    while (std::getline(lines, bad)) {
        const auto r = server.get("/api/auth/mfa", bearer(bad));
        EXPECT_EQ(r.status, 401) << bad;
        EXPECT_EQ(r.json(), json({{"error", "Invalid or expired token"}}));
        ++n;
    }
    // Without this count the loop would also pass if Python had printed nothing.
    EXPECT_EQ(n, 6);

    // Using a token, good or forged, is not a sign-in, so the password login remains the single
    // row.
    const auto rows = auditRows("LOGIN");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, "alice");
    EXPECT_EQ(rows[0].target, "session");
    EXPECT_EQ(rows[0].ip, "127.0.0.1");
}

TEST_F(AuthHttpTest, RepeatedFailuresGive429WithRetryAfter) {
    ASSERT_TRUE(auth_->addUser("alice", "correct horse", "Operator"));
    LockoutPolicy policy;
    policy.delayCapSeconds = 0;  // only the pair limit, so exactly ten failures close it
    auth_->setLockoutPolicy(policy);
    AuthServer server(auth_.get(), audit_.get());
    ASSERT_NE(server.port(), 0) << server.error();

    // Incomplete requests do not count as failures: if this one did, the last of the ten attempts
    // below would already meet the closed limit and not get its 401.
    EXPECT_EQ(server.post("/api/auth/login", {{"username", "alice"}}).json(),
              json({{"error", "Missing username or password"}}));
    EXPECT_EQ(server.post("/api/auth/login", nullptr).status, 400);
    // Kept as the reference reply. Its failure belongs to another user name and uses up none of
    // alice's ten.
    const auto unknown = server.post("/api/auth/login", {{"username", "nobody"}, {"password", "x"}});
    for (int i = 0; i < 10; ++i) {
        const auto r = server.post("/api/auth/login", {{"username", "alice"}, {"password", "wrong"}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, unknown.body) << "unknown user and wrong password look the same";
    }
    // The right password is sent on purpose, so the refusal can come only from the limit and not
    // from the credentials.
    const auto refused = server.post("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}});
    EXPECT_EQ(refused.status, 429);
    // atoi gives 0 for a missing or non-numeric header, so the lower bound also proves that the
    // header is there.
    const int wait = std::atoi(refused.header("retry-after").c_str());
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 300);
    // rfind with position 0 is a prefix test; the rest of the sentence depends on how much time is
    // left.
    EXPECT_EQ(refused.json()["error"].get<std::string>().rfind("Too many login attempts. Try again in ", 0), 0u);
}

TEST_F(AuthHttpTest, RefreshRotationReuseDetectionAndLogout) {
    ASSERT_TRUE(auth_->addUser("alice", "correct horse", "Operator"));
    AuthServer server(auth_.get(), audit_.get());
    ASSERT_NE(server.port(), 0) << server.error();
    auto login = server.post("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}}).json();
    const std::string r1 = login["refreshToken"];

    // Each refresh spends the token it is given and returns a successor, so r1 leads to r2 and r2
    // to r3.
    const auto rot1 = server.post("/api/auth/refresh", {{"refreshToken", r1}});
    ASSERT_EQ(rot1.status, 200) << rot1.body;
    const std::string r2 = rot1.json()["refreshToken"];
    EXPECT_NE(r2, r1);
    EXPECT_EQ(server.get("/api/auth/mfa", bearer(rot1.json()["token"])).status, 200);
    const auto rot2 = server.post("/api/auth/refresh", {{"refreshToken", r2}});
    ASSERT_EQ(rot2.status, 200);
    const std::string r3 = rot2.json()["refreshToken"];

    // r1 was spent two steps ago. Presenting it again counts as reuse and ends the whole chain,
    // which is why r3, though never used, is refused below.
    const auto reuse = server.post("/api/auth/refresh", {{"refreshToken", r1}});
    EXPECT_EQ(reuse.status, 401);
    EXPECT_EQ(reuse.json(), json({{"error", "Invalid refresh token"}}));
    const auto reuseRows = auditRows("REFRESH_TOKEN_REUSE_DETECTED");
    ASSERT_EQ(reuseRows.size(), 1u);
    // The row names no account, although the chain was alice's.
    EXPECT_EQ(reuseRows[0].username, "unknown");
    EXPECT_EQ(server.post("/api/auth/refresh", {{"refreshToken", r3}}).status, 401) << "the chain is gone";
    // An empty object is a body without the field, which gets its own message and not the answer
    // for an invalid token.
    EXPECT_EQ(server.post("/api/auth/refresh", json::object()).json(), json({{"error", "Missing refreshToken"}}));

    // The reuse above ended the first chain, so the logout part needs a new sign-in.
    login = server.post("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}}).json();
    const std::string token = login["token"];
    // Logout gets the refresh token in the body and the access token in the header. The checks
    // that follow show that neither works afterwards.
    const auto out = server.post("/api/auth/logout", {{"refreshToken", login["refreshToken"]}}, bearer(token));
    EXPECT_EQ(out.status, 204);
    EXPECT_TRUE(out.body.empty());
    EXPECT_EQ(auditRows("LOGOUT").size(), 1u);
    EXPECT_EQ(server.get("/api/auth/mfa", bearer(token)).status, 401);
    EXPECT_EQ(server.post("/api/auth/refresh", {{"refreshToken", login["refreshToken"]}}).status, 401);
    // Logging out with no token and no body also succeeds, but it ends no session and so leaves
    // the count of audit rows at one.
    EXPECT_EQ(server.post("/api/auth/logout", nullptr).status, 204);
    EXPECT_EQ(auditRows("LOGOUT").size(), 1u);
}

TEST_F(AuthHttpTest, TwoStepEnrolmentAndSignInOverHttp) {
    // Declared before the server so that the store is still there while the server thread may be
    // using it.
    MemorySecretStore store;
    auth_->setSecretStore(&store);
    ASSERT_TRUE(auth_->addUser("alice", "correct horse", "Operator"));
    AuthServer server(auth_.get(), audit_.get());
    ASSERT_NE(server.port(), 0) << server.error();
    const std::string first =
        server.post("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}}).json()["token"];

    EXPECT_EQ(server.post("/api/auth/mfa/enroll", {{"password", "nope"}}, bearer(first)).json(),
              json({{"error", "Incorrect password. Nothing was changed."}}));
    const auto enroll = server.post("/api/auth/mfa/enroll", {{"password", "correct horse"}}, bearer(first));
    ASSERT_EQ(enroll.status, 200) << enroll.body;
    const std::string secret = enroll.json()["secret"];
    // A number is refused like a missing code. The refusal leaves the started enrolment in place,
    // since the confirmation right after it succeeds.
    EXPECT_EQ(server.post("/api/auth/mfa/enroll/confirm", {{"code", 123}}, bearer(first)).json(),
              json({{"error", "Required: code"}}));
    // The code is computed from the secret just handed out and the current time, as an
    // authenticator app would do it.
    const auto confirm = server.post("/api/auth/mfa/enroll/confirm",
                                     {{"code", totpCode(secret, std::time(nullptr))}}, bearer(first));
    ASSERT_EQ(confirm.status, 200) << confirm.body;
    const auto codes = confirm.json()["recoveryCodes"];
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_EQ(server.get("/api/auth/mfa", bearer(first)).status, 401) << "older tokens end at enrolment";
    // The confirmation reply carries a new access token, so the user who enrolled stays signed in
    // although the earlier token has ended.
    const auto status = server.get("/api/auth/mfa", bearer(confirm.json()["token"])).json();
    EXPECT_EQ(status["enrolled"], true);
    EXPECT_EQ(status["recoveryCodesRemaining"], 10);

    // For an enrolled account the password alone yields a challenge and no token; the challenge is
    // what links the second step to this sign-in.
    const auto pending = server.post("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}}).json();
    ASSERT_EQ(pending["mfaRequired"], true);
    EXPECT_EQ(pending["mfaMethod"], "code");
    EXPECT_FALSE(pending.contains("token"));
    const std::string challenge = pending["mfaChallenge"];
    const auto wrong = server.post("/api/auth/mfa/verify", {{"challenge", challenge}, {"code", "000000"}});
    EXPECT_EQ(wrong.status, 401);
    // Four left after one wrong code means that a challenge allows five tries. The challenge
    // itself stays usable, as the next call shows.
    EXPECT_EQ(wrong.json()["attemptsRemaining"], 4);
    EXPECT_EQ(wrong.json()["challengeExpired"], false);
    // A recovery code is accepted in place of an authenticator code and is spent by it, so nine of
    // the ten remain.
    const auto ok = server.post("/api/auth/mfa/verify", {{"challenge", challenge}, {"code", codes[0]}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()["recoveryCodeUsed"], true);
    EXPECT_EQ(ok.json()["recoveryCodesRemaining"], 9);
    EXPECT_FALSE(ok.json().contains("recoveryCodes"));
    // codes[1] is still unused, so this refusal comes from the challenge, which ended with the
    // successful sign-in.
    EXPECT_EQ(server.post("/api/auth/mfa/verify", {{"challenge", challenge}, {"code", codes[1]}}).json(),
              json({{"error", "This sign-in has expired. Sign in again."}, {"challengeExpired", true}}));
    const auto used = auditRows("MFA_RECOVERY_CODE_USED");
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].target, "9 left");
    // Only the wrong code is audited as a failure; the attempt on the spent challenge adds no row.
    EXPECT_EQ(auditRows("MFA_CODE_FAILURE").size(), 1u);
}

TEST_F(AuthHttpTest, CommissioningFromLoopbackAndForwardedRequests) {
    // Opens commissioning and writes the first-boot file. It has to run while no user exists and
    // before the server is given the state.
    ASSERT_FALSE(openFirstRunCommissioning(*auth_, commissioning_, dir_.path()).empty());
    const std::string fileText = readFile(dir_.path() / "arvane_first_boot.txt");
    EXPECT_EQ(fileText.rfind("Arvane Kordo — first-run commissioning\n", 0), 0u);
    AuthServer server(auth_.get(), audit_.get(), "127.0.0.1", nullptr, &commissioning_);
    ASSERT_NE(server.port(), 0) << server.error();

    const auto state = server.get("/api/commissioning");
    EXPECT_EQ(state.json(), json({{"commissioned", false}, {"tokenRequired", false}, {"minPasswordLength", 8}}));
    EXPECT_EQ(state.header("cache-control"), "no-store");
    // The connection still comes from loopback, but a forwarding header makes the caller count as
    // remote, and a remote caller must show the token.
    EXPECT_EQ(server.get("/api/commissioning", {{"X-Forwarded-For", "203.0.113.9"}}).json()["tokenRequired"], true);
    // The credentials are acceptable, so the missing token is the sole reason for the refusal.
    const auto proxied = server.post("/api/commissioning/admin", {{"username", "root"}, {"password", "password123"}},
                                     {{"X-Forwarded-For", "203.0.113.9"}});
    EXPECT_EQ(proxied.status, 401);
    EXPECT_EQ(proxied.json()["code"], "COMMISSIONING_TOKEN_REQUIRED");

    // "short" has 5 characters against a minimum of 8. The refusal does not close commissioning,
    // since the next request creates the account.
    const auto weak = server.post("/api/commissioning/admin", {{"username", "root"}, {"password", "short"}});
    EXPECT_EQ(weak.status, 400);
    EXPECT_EQ(weak.json(), json({{"error", "The password must be at least 8 characters."},
                                 {"code", "COMMISSIONING_CREDENTIALS_INVALID"}}));
    const auto created = server.post("/api/commissioning/admin", {{"username", "root"}, {"password", "password123"}});
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json(), json({{"commissioned", true}, {"username", "root"}}));
    // Once commissioned, the state reply no longer reveals the token rule or the password length.
    EXPECT_EQ(server.get("/api/commissioning").json(), json({{"commissioned", true}}));
    // A different user name shows that the conflict comes from commissioning being closed and not
    // from a name already taken.
    const auto again = server.post("/api/commissioning/admin", {{"username", "root2"}, {"password", "password123"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["code"], "COMMISSIONING_CLOSED");
    EXPECT_EQ(server.post("/api/auth/login", {{"username", "root"}, {"password", "password123"}}).json()["role"],
              "Admin");
    const auto rows = auditRows("COMMISSION_GATEWAY");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].result, "failure");  // newest first: the refused second attempt
}

TEST_F(AuthHttpTest, RemoteCommissioningNeedsTheFirstBootToken) {
    // Provides a second network address on the same machine, so that requests arrive from a peer
    // that is not loopback. Where the environment cannot offer this, the test is skipped instead
    // of failing.
    const kordo::testsupport::PeerNamespace remote;
    if (!remote.ok()) GTEST_SKIP() << remote.unavailable();
    const std::string& hostIp = remote.hostIp();
    const std::string& peerIp = remote.peerIp();
    const std::string& ns = remote.name();

    ASSERT_FALSE(openFirstRunCommissioning(*auth_, commissioning_, dir_.path()).empty());
    const std::string fileText = readFile(dir_.path() / "arvane_first_boot.txt");
    const auto at = fileText.find("token:\n\n    ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 12 characters long: "token:" has 6, then come 2 line breaks and 4
    // spaces. The 64 characters after it are the token.
    const std::string token = fileText.substr(at + 12, 64);

    AuthServer server(auth_.get(), audit_.get(), hostIp, nullptr, &commissioning_);
    ASSERT_NE(server.port(), 0) << server.error();
    const std::string url = "http://" + hostIp + ":" + std::to_string(server.port());
    // Runs curl inside the peer's namespace and returns the HTTP status with the parsed body. The
    // arguments are split at white space, so none may contain a blank; this is why the headers and
    // the JSON below are written without any.
    auto fromPeer = [&](const std::string& args) {
        const auto r = runPython(R"(
import sys, subprocess
print(subprocess.run(["ip", "netns", "exec", sys.argv[1], "curl", "-s", "-m", "20", "-w", "\n%{http_code}"] + sys.argv[2:],
                     capture_output=True, text=True).stdout)
)", [&] {
            std::vector<std::string> a{ns};
            std::istringstream in(args);
            for (std::string w; in >> w;) a.push_back(w);
            return a;
        }());
        // curl writes a line break and the status after the body, so "{...}\n401" splits into 401
        // and the object. This relies on the output ending right after the status, with no further
        // line break.
        const auto nl = r.out.rfind('\n');
        return std::make_pair(std::atoi(r.out.substr(nl + 1).c_str()), json::parse(r.out.substr(0, nl), nullptr, false));
    };
    const std::string post = "-X POST -H Content-Type:application/json " + url + "/api/commissioning/admin -d ";
    const std::string creds = R"({"username":"root","password":"password123"})";

    auto [st, state] = fromPeer(url + "/api/commissioning");
    EXPECT_EQ(st, 200);
    EXPECT_EQ(state["tokenRequired"], true);
    auto [s1, noToken] = fromPeer(post + creds);
    EXPECT_EQ(s1, 401);
    EXPECT_EQ(noToken["code"], "COMMISSIONING_TOKEN_REQUIRED");
    // The wrong token has the same length as the real one, so it is its value that gets refused.
    auto [s2, wrongToken] = fromPeer("-H x-arvane-commissioning-token:" + std::string(64, 'a') + " " + post + creds);
    EXPECT_EQ(s2, 401);
    EXPECT_EQ(wrongToken["code"], "COMMISSIONING_TOKEN_INVALID");
    auto [s3, created] = fromPeer("-H x-arvane-commissioning-token:" + token + " " + post + creds);
    EXPECT_EQ(s3, 201) << created.dump();
    EXPECT_EQ(created["username"], "root");
    std::vector<std::string> results;
    for (const auto& row : auditRows("COMMISSION_GATEWAY"))
        if (row.ip == peerIp) results.push_back(row.result);
    // The peer's successful request over plain HTTP leaves two rows, the one marked as cleartext
    // being the older. The lower bound leaves room for rows from the refused attempts before it.
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results[0], "success");
    EXPECT_EQ(results[1], "success-cleartext");
}

namespace {

// A session registry held in a plain vector. It has no lock, so the test fills it before the
// server starts.
class FakeSessions final : public IClientSessions {
public:
    std::vector<ClientSessionInfo> listSessions() const override { return sessions; }
    bool terminateSession(const std::string& id, const std::string&, const std::string&, const std::string&) override {
        // Returns as soon as the entry is erased, because erase invalidates the iterator the loop
        // would go on with. An unknown id gives false, which the endpoint turns into 404.
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (it->id == id) return sessions.erase(it), true;
        return false;
    }
    std::vector<ClientSessionInfo> sessions;
};

}  // namespace

TEST_F(AuthHttpTest, SessionEndpointsNeedKordoConfig) {
    ASSERT_TRUE(auth_->addUser("admin", "password123", "Admin"));
    ASSERT_TRUE(auth_->addUser("op", "password123", "Operator"));
    // Issued straight by the manager, so this test depends on neither the login endpoint nor its
    // limits.
    const std::string admin = *auth_->issueToken("admin", "", "local");
    const std::string op = *auth_->issueToken("op", "", "local");
    {
        // With no registry set, the three callers show the order of the checks: a missing token
        // first, then the capability, and the absent registry only for a caller who passed both.
        AuthServer bare(auth_.get(), audit_.get());
        ASSERT_NE(bare.port(), 0) << bare.error();
        EXPECT_EQ(bare.get("/api/sessions").status, 401);
        EXPECT_EQ(bare.get("/api/sessions", bearer(op)).json(), json({{"error", "Insufficient capability"}}));
        EXPECT_EQ(bare.get("/api/sessions", bearer(admin)).json(), json({{"error", "WebSocketServer not set"}}));
    }

    FakeSessions sessions;
    sessions.sessions.push_back({"s-1", ClientKind::Zorv, "op", "10.0.0.7", "plant", 1700000000000, 2});
    AuthServer server(auth_.get(), audit_.get(), "127.0.0.1", &sessions);
    ASSERT_NE(server.port(), 0) << server.error();
    EXPECT_EQ(server.get("/api/sessions", bearer(op)).json(), json({{"error", "Insufficient capability"}}));
    const auto list = server.get("/api/sessions", bearer(admin)).json();
    // Parsed rather than compared as text, so the line break and the order of keys do not matter.
    // It fixes how the entry's positional fields map to the reply, for example the final 2 to
    // "connections".
    EXPECT_EQ(list, json::parse(R"({"sessions":[{"id":"s-1","client":"zorv","username":"op","remoteAddress":"10.0.0.7",
                                   "project":"plant","connectedAt":1700000000000,"connections":2}]})"));
    const auto del = httpRequest("127.0.0.1", server.port(), "DELETE", "/api/sessions/s-1", {}, bearer(admin));
    EXPECT_EQ(del.json(), json({{"terminated", true}, {"id", "s-1"}}));
    // The first call removed the entry, so repeating it finds nothing to end.
    EXPECT_EQ(httpRequest("127.0.0.1", server.port(), "DELETE", "/api/sessions/s-1", {}, bearer(admin)).status, 404);
}
