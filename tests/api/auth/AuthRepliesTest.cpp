// The exact replies of the authentication endpoints that the socket tests do
// not reach: the two-step outcome table, the refresh throttle per address,
// single-sign-on callers, a missing manager, and the account endpoints'
// refusals with their audit rows. Requests are built in memory so that each
// can carry its own peer address; each meets its route's access stage before
// its handler, as on the server.

#include <functional>

#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "api/auth/AuthController.h"
#include "api/auth/AuthHttp.h"
#include "api/server/BodyAdmission.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthTestSupport.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

using namespace arvane::api;
using namespace arvane::security;
using namespace arvane::security::auth;
using namespace kordo::test;
using nlohmann::json;

namespace {

using Handler = void (AuthController::*)(const arvane::web::HttpRequestPtr&, arvane::web::ResponseCallback&&);

// What a single call produced. Status 0 means that no answer arrived.
struct Answer {
    int status = 0;
    std::string body;
    std::string retryAfter;
    json parsed() const { return json::parse(body, nullptr, false); }
};

// The name the route table gives the handler.
std::string_view handlerName(Handler handler) {
    // Handlers are compared as member pointers, so a test that uses a further handler must add its
    // pair here. An unlisted one fails the test and returns an empty name.
    static const std::pair<Handler, std::string_view> kNames[] = {
        {&AuthController::refresh, "refresh"},
        {&AuthController::mfaVerify, "mfaVerify"},
        {&AuthController::mfaStatus, "mfaStatus"},
        {&AuthController::mfaEnroll, "mfaEnroll"},
        {&AuthController::mfaEnrollConfirm, "mfaEnrollConfirm"},
        {&AuthController::mfaDisable, "mfaDisable"},
        {&AuthController::mfaRecoveryCodes, "mfaRecoveryCodes"},
    };
    for (const auto& [h, name] : kNames)
        if (h == handler) return name;
    ADD_FAILURE() << "a handler the test does not name";
    return {};
}

// Returns a pointer into the route table itself, so the tests apply the access declared there and
// not a copy of it.
const RouteAccess* routeAccess(std::string_view handler) {
    for (const RouteSpec& route : kAuthControllerRow.routes)
        if (route.handler == handler) return &route.access;
    ADD_FAILURE() << "no route row for " << handler;
    return nullptr;
}

// Does the work of the server without a socket: builds the request, lets the access stage decide,
// then calls the handler directly. The method is POST even for mfaStatus, since no routing by
// method takes place here.
Answer callOn(AuthController& controller, const AuthManager& auth, Handler handler, const std::string& peer,
              const std::string& body, const std::string& bearer = {}) {
    auto req = arvane::web::HttpRequest::newRequest();
    req->setMethod(arvane::web::HttpMethod::Post);
    // The address given here is what the throttle counts by and what the audit rows record, so
    // each test can play several clients.
    req->setPeer(peer, 40000);
    if (!bearer.empty()) req->addHeader("Authorization", "Bearer " + bearer);
    if (!body.empty()) {
        req->addHeader("Content-Type", "application/json");
        req->setBody(body);
    }
    Answer a;
    int calls = 0;
    // Captures the locals by reference, so the handler has to answer before this function returns.
    // An answer that does not come in time leaves calls at 0 and fails the count below.
    const auto answer = [&](const arvane::web::HttpResponsePtr& r) {
        ++calls;
        a.status = r->status();
        a.body = r->body();
        a.retryAfter = r->getHeader("Retry-After");
    };
    const std::string_view name = handlerName(handler);
    // A refusal is stored through the same lambda and returned at once, so the exactly-once check
    // below concerns the handler alone. The argument list is empty because these routes have no
    // path parameters.
    if (auto refusal = routeAccessAnswer(req, &controller, name, {}, routeAccess(name), auth, !body.empty())) {
        answer(refusal);
        return a;
    }
    (controller.*handler)(req, answer);
    EXPECT_EQ(calls, 1) << "a handler answers exactly once";
    return a;
}

const std::string kWrongCode =
    "That code is not right, or it was already used. Enter the current code from your authenticator app, or one of "
    "your recovery codes.";

// Calls the controller in memory, with a new manager and logger for each test. The controller is
// declared last and so goes first, before the two objects it was given.
class AuthRepliesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth_ = std::make_unique<AuthManager>(kSecret, 1800, (dir_.path() / "arvane_users.json").string(), 3600,
                                              (dir_.path() / "arvane_refresh_tokens.json").string());
        audit_ = std::make_unique<AuditLogger>((dir_.path() / "audit.db").string());
        controller_ = std::make_unique<AuthController>(AuthController::Deps{.auth = *auth_, .audit = *audit_});
    }

    Answer call(Handler handler, const std::string& peer, const std::string& body, const std::string& bearer = {}) {
        return callOn(*controller_, *auth_, handler, peer, body, bearer);
    }

    // The latest matching row comes first; the tests below rely on that when they read index 0.
    std::vector<AuditEntry> auditRows(const std::string& action) const {
        std::vector<AuditEntry> out;
        for (auto& row : audit_->query("", "", "", 1000))
            if (row.action == action) out.push_back(row);
        return out;
    }

    TempDir dir_;
    std::unique_ptr<AuthManager> auth_;
    std::unique_ptr<AuditLogger> audit_;
    std::unique_ptr<AuthController> controller_;
};

}  // namespace

TEST(AuthReplies, WaitTextsAndTheTwoStepOutcomeTable) {
    using auth_http::retryWaitText;
    // Below 120 the wait is told in seconds, from there on in minutes rounded up. 121 seconds
    // becomes "3 minutes", so nobody is told to come back before the wait is over.
    for (const auto& [s, text] : std::vector<std::pair<std::int64_t, std::string>>{{0, "0 seconds"},
                                                                                   {1, "1 second"},
                                                                                   {2, "2 seconds"},
                                                                                   {59, "59 seconds"},
                                                                                   {119, "119 seconds"},
                                                                                   {120, "2 minutes"},
                                                                                   {121, "3 minutes"},
                                                                                   {300, "5 minutes"}})
        EXPECT_EQ(retryWaitText(s), text) << s;

    struct Case {
        MfaError error;
        // Set for the sign-in step, where a wrong code gives 401 along with the tries left and the
        // state of the challenge. Without it the same error is a plain 400, as the account
        // endpoints answer it.
        bool detailed;
        int status;
        json body;
        std::string retryAfter;
    };
    using C = MfaErrorCode;
    // Shared by two errors on purpose: an unknown challenge and a changed account look the same to
    // the caller.
    const json expired = {{"error", "This sign-in has expired. Sign in again."}, {"challengeExpired", true}};
    // The fields of each error are the code, the wait in seconds, the tries left (-1 where that
    // does not apply) and the user. Some rows mark edges: a wrong code with 0 tries left reports
    // the challenge as expired; a throttle with wait 0 is raised to 1 second in both the text and
    // the header; and 42, which has no reply of its own, reaches the general 400.
    for (const Case& c : std::vector<Case>{
             {{C::Unavailable, 0, -1, "u"},
              false,
              503,
              {{"error", "Two-step sign-in cannot be set up on this gateway (no secret store)."}},
              ""},
             {{C::NotEnrolled, 0, -1, "u"},
              false,
              409,
              {{"error", "Two-step sign-in is not on for this account."}},
              ""},
             {{C::AlreadyEnrolled, 0, -1, "u"},
              false,
              409,
              {{"error", "Two-step sign-in is already on for this account."}},
              ""},
             {{C::NoPendingEnrollment, 0, -1, "u"},
              false,
              409,
              {{"error", "The enrollment expired or was not started. Start it again."}},
              ""},
             {{C::WrongCode, 0, 2, "u"},
              true,
              401,
              {{"error", kWrongCode}, {"attemptsRemaining", 2}, {"challengeExpired", false}},
              ""},
             {{C::WrongCode, 0, 0, "u"},
              true,
              401,
              {{"error", "Too many wrong codes for this sign-in. Sign in again."},
               {"attemptsRemaining", 0},
               {"challengeExpired", true}},
              ""},
             {{C::WrongCode, 0, -1, "u"}, false, 400, {{"error", kWrongCode}}, ""},
             {{C::UnknownChallenge, 0, 0, ""}, true, 401, expired, ""},
             {{C::AccountChanged, 0, 0, "u"}, true, 401, expired, ""},
             {{C::Throttled, 0, -1, "u"}, true, 429, {{"error", "Too many wrong codes. Try again in 1 second."}}, "1"},
             {{C::Throttled, 121, -1, "u"},
              false,
              429,
              {{"error", "Too many wrong codes. Try again in 3 minutes."}},
              "121"},
             {{C::RequiredByPolicy, 0, -1, "u"},
              false,
              409,
              {{"error", "This gateway requires two-step sign-in for local accounts, so it cannot be turned off."}},
              ""},
             {{C::NoSuchUser, 0, -1, "u"}, false, 404, {{"error", "No local account by that name."}}, ""},
             {{static_cast<C>(42), 0, -1, "u"}, false, 400, {{"error", "Two-step sign-in failed"}}, ""}}) {
        const auto reply = auth_http::twoStepOutcomeReply(c.error, c.detailed);
        // Adds the error code to any failure message below, since the checks themselves do not say
        // which row they belong to.
        SCOPED_TRACE(static_cast<int>(c.error.code));
        EXPECT_EQ(reply->status(), c.status);
        EXPECT_EQ(json::parse(reply->body()), c.body);
        EXPECT_EQ(reply->getHeader("Retry-After"), c.retryAfter);
    }
}

TEST_F(AuthRepliesTest, RefreshThrottleIsPerAddressAndNamesTheWholeWindow) {
    ASSERT_TRUE(auth_->addUser("alice", "correct horse", "Operator"));
    LockoutPolicy policy;
    // Two failures use up the address, which keeps the loop below short.
    policy.addressBudget = 2;
    auth_->setLockoutPolicy(policy);
    const std::string good = auth_->issueRefreshChain("alice", "Operator", "local");
    const std::string body = json{{"refreshToken", good}}.dump();

    // Both failures still get the ordinary refusal; the budget is felt from the third request on.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call(&AuthController::refresh, "192.0.2.1", R"({"refreshToken":"nope"})").parsed(),
                  json({{"error", "Invalid refresh token"}}));
    // The address is closed even for a valid token; the wait is the whole window, with no header.
    const auto refused = call(&AuthController::refresh, "192.0.2.1", body);
    EXPECT_EQ(refused.status, 429);
    // The window is 300 seconds, which the wait text shows as 5 minutes.
    EXPECT_EQ(refused.parsed(), json({{"error", "Too many attempts. Try again in 5 minutes."}}));
    EXPECT_EQ(refused.retryAfter, "");
    // Checked before the body is looked at.
    EXPECT_EQ(call(&AuthController::refresh, "192.0.2.1", "").status, 429);

    // The same token works from another address. So the throttled call did not spend it, or this
    // one would have been treated as reuse.
    const auto elsewhere = call(&AuthController::refresh, "192.0.2.2", body);
    ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
    const auto reply = elsewhere.parsed();
    EXPECT_EQ(reply["username"], "alice");
    EXPECT_EQ(reply["role"], "Operator");
    EXPECT_EQ(reply["expiresInSeconds"], 1800);
    EXPECT_TRUE(auth_->verifyToken(reply["token"].get<std::string>()));
}

TEST_F(AuthRepliesTest, SingleSignOnCallersManageTwoStepElsewhere) {
    const auto sso = auth_->issueTokenFor("carol", "Operator");
    // carol was never added as a local user. Her token comes from issueTokenFor, and the endpoints
    // treat its holder as a single sign-on account.
    ASSERT_TRUE(sso);
    const auto status = call(&AuthController::mfaStatus, "127.0.0.1", "", *sso);
    // Asking for the status is not an error for such a caller: the reply says that two-step
    // sign-in is unavailable here and gives the reason.
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.parsed(), json({{"username", "carol"},
                                     {"required", false},
                                     {"available", false},
                                     {"reason", "sso"},
                                     {"enrolled", false}}));

    for (Handler h : {&AuthController::mfaEnroll, &AuthController::mfaEnrollConfirm, &AuthController::mfaDisable,
                      &AuthController::mfaRecoveryCodes}) {
        // The body holds both a password and a code, so no endpoint can refuse it for a missing
        // field; the refusal is about the kind of account.
        const auto a = call(h, "127.0.0.1", R"({"password":"x","code":"123456"})", *sso);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.parsed(),
                  json({{"error",
                         "Single sign-on accounts set up two-step sign-in with their identity provider, not here."}}));
        // Without a token the answer is about the header, because the access stage comes before
        // any look at the account.
        EXPECT_EQ(call(h, "127.0.0.1", "{}").parsed(), json({{"error", "Missing or malformed Authorization header"}}));
    }
}

TEST_F(AuthRepliesTest, AccountEndpointsRefuseAndAuditExactly) {
    MemorySecretStore store;
    // Enrolment needs a secret store; without one it is refused as unavailable.
    auth_->setSecretStore(&store);
    ASSERT_TRUE(auth_->addUser("alice", "correct horse", "Operator"));
    const std::string token = *auth_->issueToken("alice", "", "local");

    // Body checks: not JSON, a number instead of a text, an empty text.
    for (Handler h :
         {&AuthController::mfaEnrollConfirm, &AuthController::mfaDisable, &AuthController::mfaRecoveryCodes})
        for (const char* body : {"not json", R"({"code":123456})", R"({"code":""})"})
            EXPECT_EQ(call(h, "127.0.0.1", body, token).parsed(), json({{"error", "Required: code"}})) << body;
    EXPECT_EQ(call(&AuthController::mfaEnroll, "127.0.0.1", "{}", token).parsed(),
              json({{"error", "Required: password"}}));
    // This endpoint is called without a bearer token, as the caller is still in the middle of
    // signing in and has only a challenge.
    EXPECT_EQ(call(&AuthController::mfaVerify, "127.0.0.1", R"({"challenge":"x"})").parsed(),
              json({{"error", "Required: challenge, code"}}));

    // Not enrolled yet: turning off and new codes are conflicts; confirming needs a started enrolment.
    EXPECT_EQ(call(&AuthController::mfaDisable, "127.0.0.1", R"({"code":"123456"})", token).status, 409);
    // The code is well formed, so the answer shows that a started enrolment is looked for before
    // the code can count as wrong.
    EXPECT_EQ(call(&AuthController::mfaEnrollConfirm, "127.0.0.1", R"({"code":"123456"})", token).parsed(),
              json({{"error", "The enrollment expired or was not started. Start it again."}}));
    EXPECT_TRUE(auditRows("MFA_CODE_FAILURE").empty()) << "only wrong or throttled codes are audited";

    // Enrol through the manager, then refuse wrong codes on the account endpoints.
    const auto start = auth_->beginMfaEnrollment("alice");
    ASSERT_TRUE(start.ok());
    const auto codes = auth_->confirmMfaEnrollment("alice", totpCode(start.value().secret, std::time(nullptr)), "");
    ASSERT_TRUE(codes.ok());
    // Confirming an enrolment ends the tokens issued before it, so the calls below need one issued
    // afterwards.
    const std::string fresh = *auth_->issueToken("alice", "", "local");
    struct Case {
        Handler handler;
        // The text that the audit row puts in its target, telling which action the wrong code was
        // meant for.
        const char* target;
    };
    for (const Case& c : {Case{&AuthController::mfaDisable, "turning off"},
                          Case{&AuthController::mfaRecoveryCodes, "new recovery codes"}}) {
        // A code that is not among the ten issued. The answer is 400 and not 401, because the
        // caller is signed in and only the code is wrong.
        const auto a = call(c.handler, "192.0.2.7", R"({"code":"abcde-fghjk"})", fresh);
        EXPECT_EQ(a.status, 400) << c.target;
        EXPECT_EQ(a.parsed(), json({{"error", kWrongCode}}));
        // Read inside the loop, directly after the call, so that index 0 is the row of this
        // endpoint and not of the other one.
        const auto rows = auditRows("MFA_CODE_FAILURE");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].target, c.target);
        EXPECT_EQ(rows[0].username, "alice");
        EXPECT_EQ(rows[0].role, "Operator");
        EXPECT_EQ(rows[0].result, "failure");
        EXPECT_EQ(rows[0].ip, "192.0.2.7");
    }

    // A recovery code turns it off: two audit rows and {"enrolled": false}.
    const auto off = call(&AuthController::mfaDisable, "192.0.2.7", json{{"code", codes.value()[3]}}.dump(), fresh);
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(off.parsed(), json({{"enrolled", false}}));
    const auto used = auditRows("MFA_RECOVERY_CODE_USED");
    ASSERT_EQ(used.size(), 1u);
    // The recovery code's row names the action it was spent on, whereas after a sign-in the same
    // kind of row gives the number left.
    EXPECT_EQ(used[0].target, "turning off");
    const auto disabled = auditRows("MFA_DISABLE");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].target, "alice");
    // Turning two-step sign-in off also removes the user's secret, so nothing is left in the
    // store.
    EXPECT_EQ(store.size(), 0u);
}
