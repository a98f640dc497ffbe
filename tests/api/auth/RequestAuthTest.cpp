/*
 * Pins how the request helpers turn an Authorization header into an admitted caller or a ready
 * JSON error reply. The fixture opens an account manager on files in a temporary directory and
 * issues one token per role; its tests put those tokens into headers and pass them to the helpers.
 * An empty result means the request may go on, while a filled one holds the reply to send.
 * Refusals are compared by status and body text, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "security/auth/AuthTestSupport.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {
namespace {

using kordo::test::kSecret;

// A real manager with an Operator (TagWrite, not KordoConfig) and an Admin.
class RequestAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        auth_ = std::make_unique<security::auth::AuthManager>(kSecret, 1800, (dir_.path() / "users.json").string(), 3600,
                                              (dir_.path() / "refresh.json").string());
        ASSERT_TRUE(auth_->addUser("olga", "password123", "Operator"));
        ASSERT_TRUE(auth_->addUser("ada", "password123", "Admin"));
        // A refused token becomes an empty string, which the assertions below catch. Without them
        // a later test would send "Bearer " with nothing behind it and fail for a misleading
        // reason.
        operator_ = auth_->issueTokenFor("olga", "Operator").value_or("");
        admin_ = auth_->issueTokenFor("ada", "Admin").value_or("");
        ASSERT_FALSE(operator_.empty());
        ASSERT_FALSE(admin_.empty());
    }

    // No value leaves the header out altogether, while an empty string adds an empty header; the
    // table below checks both.
    static web::HttpRequestPtr requestWith(std::optional<std::string> authorization) {
        auto req = web::HttpRequest::newRequest();
        if (authorization) req->addHeader("Authorization", *authorization);
        return req;
    }
    std::string bearer(const std::string& token) const { return "Bearer " + token; }

    // Declared before auth_ and so destroyed after it: the directory holding the manager's two
    // files is still there while the manager shuts down.
    kordo::test::TempDir dir_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::string operator_;
    std::string admin_;
};

// The first dereference opens the optional and the second the response pointer, so call it only on
// a result already checked to be filled.
nlohmann::json bodyOf(const CheckResult& r) { return nlohmann::json::parse((*r)->body()); }

TEST_F(RequestAuthTest, ResolveCallerRefusesMalformedHeadersAndBadTokens) {
    struct Case {
        std::optional<std::string> header;
        int status;  // 0: passes
        const char* error;
    };
    // The two messages part at the exact, case-sensitive prefix "Bearer " with its space. "Bearer"
    // alone lacks the space and is malformed; "Bearer " passes that step with an empty token and
    // fails as invalid. What follows the prefix is taken as it stands, so one extra space on
    // either side spoils a good token.
    const Case cases[] = {
        {std::nullopt, 401, "Missing or malformed Authorization header"},
        {"", 401, "Missing or malformed Authorization header"},
        {"Bearer", 401, "Missing or malformed Authorization header"},
        {"bearer " + operator_, 401, "Missing or malformed Authorization header"},
        {"Basic Z29vZA==", 401, "Missing or malformed Authorization header"},
        {"Bearer ", 401, "Invalid or expired token"},
        {"Bearer  " + operator_, 401, "Invalid or expired token"},  // not trimmed
        {"Bearer " + operator_ + " ", 401, "Invalid or expired token"},
        {"Bearer bad", 401, "Invalid or expired token"},
        {"Bearer " + operator_, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        security::auth::TokenClaims caller;
        // A marker value: a refusal must leave the caller's claims as they were, and the last
        // check of the loop looks for it.
        caller.username = "before";
        const auto result = resolveCaller(auth_.get(), requestWith(c.header), caller);
        if (c.status == 0) {
            EXPECT_FALSE(result);
            EXPECT_EQ(caller.username, "olga");
            EXPECT_EQ(caller.role, "Operator");
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)->status(), c.status);
        EXPECT_EQ((*result)->body(), nlohmann::json({{"error", c.error}}).dump());
        EXPECT_EQ(caller.username, "before");
    }
}

// A rule of the resource asks one of its capabilities of the admitted caller,
// and refuses in the words of every capability refusal.
TEST_F(RequestAuthTest, OperationRefusalAsksAnyOfItsCapabilities) {
    using security::auth::Capability;
    security::auth::TokenClaims olga;
    // An empty result here means olga was admitted and her claims filled in, which the capability
    // questions below depend on.
    ASSERT_FALSE(resolveCaller(auth_.get(), requestWith(bearer(operator_)), olga));
    EXPECT_EQ(operationRefusal(*auth_, olga, {Capability::TagWrite}), nullptr);
    EXPECT_EQ(operationRefusal(*auth_, olga, {Capability::KordoConfig, Capability::TagWrite}), nullptr);
    // An empty list refuses as well: "any of these" over nothing is false, so a rule that names no
    // capability lets nobody through.
    for (const auto& refused : {operationRefusal(*auth_, olga, {Capability::KordoConfig}),
                                operationRefusal(*auth_, olga, {})}) {
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->status(), 403);
        EXPECT_EQ(refused->body(), R"({"error":"Insufficient capability"})");
    }
}

TEST_F(RequestAuthTest, WithoutAnAuthManagerEveryCheckAnswers503ExceptAnonymousRequireCaller) {
    const security::auth::AuthManager* none = nullptr;
    security::auth::TokenClaims caller;
    // With and without a header the answer is the same 503, so the missing manager is noticed
    // before the header matters.
    for (const auto& r : {resolveCaller(none, requestWith(bearer(operator_)), caller),
                          resolveCaller(none, requestWith(std::nullopt), caller)}) {
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)->status(), 503);
        EXPECT_EQ(bodyOf(r), nlohmann::json({{"error", "AuthManager not set"}}));
    }
    EXPECT_FALSE(callerWithSession(none, requestWith(bearer(operator_))));
    // Starts as true so that the false expected below can only have been written by the call.
    bool signedIn = true;
    EXPECT_FALSE(requireCaller(none, requestWith(std::nullopt), signedIn));
    EXPECT_FALSE(signedIn);
    // A token that nobody can check is not treated as an anonymous visit; it gets the 503.
    auto withToken = requireCaller(none, requestWith(bearer(operator_)), signedIn);
    ASSERT_TRUE(withToken);
    EXPECT_EQ((*withToken)->status(), 503);
}

TEST_F(RequestAuthTest, RequireCallerAndSessionChecks) {
    bool signedIn = false;
    security::auth::TokenClaims caller;
    EXPECT_FALSE(requireCaller(auth_.get(), requestWith(bearer(admin_)), signedIn, &caller));
    EXPECT_TRUE(signedIn);
    EXPECT_EQ(caller.username, "ada");
    // signedIn is still true from the admin's call, so this also shows that a bad token resets it.
    // The claims argument is left out because it is optional.
    auto bad = requireCaller(auth_.get(), requestWith("Bearer nope"), signedIn);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)->status(), 401);
    EXPECT_FALSE(signedIn);
    EXPECT_TRUE(callerWithSession(auth_.get(), requestWith(bearer(operator_))));
    EXPECT_FALSE(callerWithSession(auth_.get(), requestWith("Bearer nope")));
}

TEST(RequestAuth, JsonErrorReplyIsOneMemberObject) {
    const auto r = jsonErrorReply(418, "Nope — not here");
    EXPECT_EQ(r->status(), 418);
    EXPECT_EQ(r->body(), R"({"error":"Nope — not here"})");
    EXPECT_NE(r->contentType().find("application/json"), std::string::npos);
}

}  // namespace
}  // namespace arvane::api
