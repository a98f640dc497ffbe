// The first-admin decision rules, driven through the handlers with requests
// built in memory (peer addresses a socket test cannot choose freely).

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/auth/AuthController.h"
#include "api/auth/CommissioningController.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthTestSupport.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

using namespace arvane::api;
using namespace arvane::security::auth;
using namespace kordo::test;
using nlohmann::json;
using std::chrono::seconds;

namespace {

// What one handler call sent back, copied out of the response so that a test can check it after
// the response object is gone. A status still at 0 means the callback never ran.
struct CommissioningAnswer {
    int status = 0;
    json body;
    std::string cacheControl;
};

// Runs the handlers in-process: each test picks the peer address as a string and moves time
// through clock_, so limits of minutes or a day are checked without waiting. Commissioning starts
// open because the temporary directory holds no users file until a test creates an administrator
// or writes one.
class CommissioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth_ = std::make_unique<AuthManager>(kSecret, 1800, (dir_.path() / "arvane_users.json").string(), 3600,
                                              (dir_.path() / "arvane_refresh_tokens.json").string());
        controller_ = std::make_unique<CommissioningController>(
            CommissioningController::Deps{.auth = *auth_, .audit = audit_, .commissioning = commissioning_});
    }

    // The callback writes into a local by reference, so this works only for a handler that answers
    // before it returns. A null body sends neither content nor Content-Type.
    CommissioningAnswer call(void (CommissioningController::*handler)(const arvane::web::HttpRequestPtr&,
                                                                      arvane::web::ResponseCallback&&),
                             const std::string& peer, const json& body,
                             const std::map<std::string, std::string>& headers = {}) {
        auto req = arvane::web::HttpRequest::newRequest();
        req->setMethod(arvane::web::HttpMethod::Post);
        req->setPeer(peer, 40000);
        for (const auto& [k, v] : headers) req->addHeader(k, v);
        if (!body.is_null()) {
            req->addHeader("Content-Type", "application/json");
            req->setBody(body.dump());
        }
        CommissioningAnswer a;
        (controller_.get()->*handler)(req, [&a](const arvane::web::HttpResponsePtr& r) {
            a.status = r->status();
            // With exceptions switched off, a body that isn't JSON becomes a discarded value, and
            // the test fails on its own expectations instead of on a parse error.
            a.body = json::parse(r->body(), nullptr, false);
            a.cacheControl = r->getHeader("Cache-Control");
        });
        return a;
    }
    // The credentials are fixed and acceptable, so the answer depends on the peer, the token and
    // the state so far. An empty token leaves the header out altogether rather than sending it
    // empty.
    CommissioningAnswer create(const std::string& peer, const std::string& token) {
        return call(&CommissioningController::createFirstAdmin, peer,
                    {{"username", "root"}, {"password", "password123"}},
                    token.empty() ? std::map<std::string, std::string>{}
                                  : std::map<std::string, std::string>{{"x-arvane-commissioning-token", token}});
    }

    // Members are destroyed in reverse order: the controller goes before the manager it was given,
    // and the directory goes last, after the audit database inside it. The clock also has to
    // precede commissioning_, whose lambda reads it.
    TempDir dir_;
    TestClock clock_;
    CommissioningState commissioning_{[this] { return clock_.steady(); }};
    arvane::security::AuditLogger audit_{(dir_.path() / "audit.db").string()};
    std::unique_ptr<AuthManager> auth_;
    std::unique_ptr<CommissioningController> controller_;
};

// The length matters to the near misses in the decision table: one adds a 65th character, the
// other changes only the 64th.
const std::string kToken(64, 'c');

}  // namespace

// The rows pin which rule wins when several apply. Closed beats loopback; direct loopback passes
// even with 9 failures and no stored token, but forwarded loopback is treated like a remote peer.
// The fifth failure blocks even the right token, while four do not. A token aged 86399 seconds
// passes and one aged 86400 is expired, yet a missing token is reported as required even then.
TEST_F(CommissioningTest, DecisionTable) {
    CommissioningRequestContext remote;
    remote.suppliedToken = kToken;
    remote.tokenAgeSeconds = 10;
    struct Case {
        bool closed;
        bool loopback;
        bool forwarded;
        int failures;
        std::string supplied;
        std::int64_t age;
        std::string stored;
        CommissioningDecision want;
    };
    using D = CommissioningDecision;
    for (const Case& c :
         {Case{true, true, false, 0, "", 0, kToken, D::Closed}, Case{false, true, false, 9, "", 0, "", D::Allowed},
          Case{false, true, true, 0, "", 0, kToken, D::TokenRequired},
          Case{false, false, false, 5, kToken, 0, kToken, D::TooManyAttempts},
          Case{false, false, false, 4, kToken, 0, kToken, D::Allowed},
          Case{false, false, false, 0, kToken, 0, "", D::TokenUnavailable},
          Case{false, false, false, 0, kToken, 86399, kToken, D::Allowed},
          Case{false, false, false, 0, kToken, 86400, kToken, D::TokenExpired},
          Case{false, false, false, 0, "", 86400, kToken, D::TokenRequired},
          Case{false, false, false, 0, kToken + "c", 0, kToken, D::TokenInvalid},
          Case{false, false, false, 0, std::string(63, 'c') + "d", 0, kToken, D::TokenInvalid}}) {
        // The context takes age before failures, while Case lists failures first, so the fields
        // are reordered here.
        CommissioningRequestContext ctx{c.loopback, c.forwarded, c.supplied, c.age, c.failures};
        EXPECT_EQ(decideCommissioning(c.closed, ctx, c.stored), c.want)
            << c.closed << c.loopback << c.forwarded << c.failures << c.age;
    }
    // A value outside the enumeration falls back to 401, so an unknown decision still refuses.
    EXPECT_EQ(commissioningDecisionStatus(static_cast<D>(42)), 401);
    EXPECT_EQ(checkFirstAdminCredentials(std::string(65, 'a') + " ", "password123", 8), 2);
    // The match between password and username is case-sensitive: identical strings give 6, while a
    // differing first letter gives 0, the accepted result.
    EXPECT_EQ(checkFirstAdminCredentials("Password1", "Password1", 8), 6);
    EXPECT_EQ(checkFirstAdminCredentials("Password1", "password1", 8), 0);
    EXPECT_EQ(checkFirstAdminCredentials("root", "1234567", 8), 5);
}

TEST_F(CommissioningTest, FiveFailuresCloseAnAddressForFiveMinutes) {
    commissioning_.setToken(kToken);
    for (int i = 0; i < 5; ++i) {
        // Even turns send a wrong token and odd turns none, which shows that both kinds of failure
        // count towards the same limit of five.
        const auto a = create("192.0.2.10", i % 2 ? "" : "wrong");
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.cacheControl, "no-store");
    }
    auto refused = create("192.0.2.10", kToken);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body["code"], "COMMISSIONING_TOO_MANY_ATTEMPTS");
    // Failures are counted per address, so this peer still gets an ordinary token refusal while
    // the first is shut out.
    EXPECT_EQ(create("192.0.2.11", "wrong").body["code"], "COMMISSIONING_TOKEN_INVALID")
        << "other addresses unaffected";
    clock_.advance(seconds(300));
    const auto ok = create("192.0.2.10", kToken);
    EXPECT_EQ(ok.status, 201) << ok.body.dump();
    // The success just above created the administrator, so the same valid token now meets a closed
    // door.
    EXPECT_EQ(create("192.0.2.10", kToken).body["code"], "COMMISSIONING_CLOSED");
}

TEST_F(CommissioningTest, TokenExpiresAfterADayAndIsReadFromHeaderFirst) {
    commissioning_.setToken(kToken);
    // The short password is deliberate: reaching the credentials error proves the body token was
    // accepted, and no administrator is created, which keeps commissioning open for the steps
    // below.
    const auto bodyToken = call(&CommissioningController::createFirstAdmin, "192.0.2.20",
                                {{"username", "root"}, {"password", "short"}, {"token", kToken}});
    EXPECT_EQ(bodyToken.body["code"], "COMMISSIONING_CREDENTIALS_INVALID") << "a body token alone is accepted";
    const auto headerWins = call(&CommissioningController::createFirstAdmin, "192.0.2.20",
                                 {{"username", "root"}, {"password", "password123"}, {"token", kToken}},
                                 {{"x-arvane-commissioning-token", "wrong"}});
    EXPECT_EQ(headerWins.body["code"], "COMMISSIONING_TOKEN_INVALID");
    clock_.advance(seconds(86400));
    EXPECT_EQ(create("192.0.2.21", kToken).body["code"], "COMMISSIONING_TOKEN_EXPIRED");
    EXPECT_EQ(create("192.0.2.22", "").body["code"], "COMMISSIONING_TOKEN_REQUIRED");
    // This has to come last, because its success closes commissioning.
    EXPECT_EQ(create("127.0.0.1", "").status, 201) << "loopback needs no token";
}

TEST_F(CommissioningTest, NoTokenHeldRefusesRemoteOnly) {
    const auto remote = create("198.51.100.4", kToken);
    EXPECT_EQ(remote.status, 503);
    EXPECT_EQ(remote.body["code"], "COMMISSIONING_TOKEN_UNAVAILABLE");
    // A refusal for want of a stored token leaves no attempt entry, so the caller isn't penalised
    // for something it could not have got right.
    EXPECT_EQ(commissioning_.attemptEntries(), 0u) << "not counted";
    EXPECT_EQ(create("::1", "").status, 201);
}

TEST_F(CommissioningTest, CorruptUsersFileKeepsCommissioningClosed) {
    writeFile(dir_.path() / "arvane_users.json", "{not json");
    auth_ = std::make_unique<AuthManager>(kSecret, 1800, (dir_.path() / "arvane_users.json").string(), 3600, "");
    // The controller from SetUp was given the manager just replaced, so it has to be rebuilt
    // around the new one.
    controller_ = std::make_unique<CommissioningController>(
        CommissioningController::Deps{.auth = *auth_, .audit = audit_, .commissioning = commissioning_});
    const auto a = create("127.0.0.1", "");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["code"], "USERS_FILE_CORRUPT");
    auto req = arvane::web::HttpRequest::newRequest();
    req->setPeer("127.0.0.1", 1);
    json state;
    controller_->getState(req, [&](const arvane::web::HttpResponsePtr& r) { state = json::parse(r->body()); });
    // An unreadable users file reports commissioned as true, so damage to the file can't reopen
    // first-admin creation.
    EXPECT_EQ(state, json({{"commissioned", true}, {"usersFileCorrupt", true}}));
    // The damaged file must stay byte for byte as it was, not be overwritten by a fresh one.
    EXPECT_EQ(readFile(dir_.path() / "arvane_users.json"), "{not json");
}

TEST(AuthControllerTest, ASignInWhoseTokenDoesNotVerifyAnswers500) {
    TempDir dir;
    // A zero lifetime makes every token expire within its own second of issue.
    AuthManager auth(kSecret, 0, (dir.path() / "arvane_users.json").string(), 3600, "");
    ASSERT_TRUE(auth.addUser("alice", "correct horse", "Operator"));
    arvane::security::AuditLogger audit((dir.path() / "audit.db").string());
    AuthController controller({.auth = auth, .audit = audit});
    auto req = arvane::web::HttpRequest::newRequest();
    req->setMethod(arvane::web::HttpMethod::Post);
    req->setPeer("127.0.0.1", 1);
    req->addHeader("Content-Type", "application/json");
    req->setBody(R"({"username":"alice","password":"correct horse"})");
    int status = 0;
    std::string body;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    controller.login(req, [&](const arvane::web::HttpResponsePtr& r) {
        status = r->status();
        body = r->body();
    });
    EXPECT_EQ(status, 500) << body;
    // The failed sign-in must not hand out a refresh token in its error body either.
    EXPECT_EQ(body.find("refreshToken"), std::string::npos);
}

TEST_F(CommissioningTest, TwoConcurrentRequestsCreateExactlyOneAdministrator) {
    std::vector<CommissioningAnswer> answers(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([this, i, &answers] {
            // Each thread writes only its own slot of a vector sized beforehand, so the answers
            // need no lock. The usernames differ, so the 409 can't be put down to a duplicate
            // name.
            answers[i] = call(&CommissioningController::createFirstAdmin, "127.0.0.1",
                              {{"username", "root" + std::to_string(i)}, {"password", "password123"}});
        });
    for (auto& t : threads) t.join();
    // Either thread may win, so the statuses are compared without regard to order.
    std::multiset<int> statuses{answers[0].status, answers[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{201, 409}));
    EXPECT_EQ(auth_->userCount(), 1u);
}
