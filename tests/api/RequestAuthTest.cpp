/*
 * Exercises the bearer-token checks with an in-memory request and a fake manager, which the checks
 * accept as a template argument, so it needs only verifyToken and hasCapability. Most checks
 * return an empty result when the request may go on and a ready-made reply when it may not, so
 * EXPECT_FALSE there means success. callerWithSession is the other way round: it is true when a
 * valid caller was found.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {
namespace {

struct Claims {
  std::string username;
  std::string role;
};
enum class Cap { Read, Write, Admin };

// Accepts exactly the token "good" (role "Operator", holding Read) and
// "admin" (role "Admin", holding everything).
struct FakeAuth {
  // Mutable because verifyToken is const. The order of entries shows which headers got as far as
  // token verification.
  mutable std::vector<std::string> seenTokens;
  std::optional<Claims> verifyToken(std::string_view token) const {
    seenTokens.emplace_back(token);
    if (token == "good") return Claims{"olga", "Operator"};
    if (token == "admin") return Claims{"ada", "Admin"};
    return std::nullopt;
  }
  bool hasCapability(const Claims& c, Cap cap) const {
    return c.role == "Admin" || (c.role == "Operator" && cap == Cap::Read);
  }
};

// An empty optional leaves the header out, while an empty string sends it with no value; the tests
// treat these as separate cases.
web::HttpRequestPtr requestWith(std::optional<std::string> authorization) {
  auto req = web::HttpRequest::newRequest();
  if (authorization) req->addHeader("Authorization", *authorization);
  return req;
}

nlohmann::json bodyOf(const CheckResult& r) { return nlohmann::json::parse((*r)->body()); }

TEST(RequestAuth, ResolveCallerRefusesMalformedHeadersAndBadTokens) {
  struct Case {
    std::optional<std::string> header;
    int status;  // 0: passes
    const char* error;
  };
  // The scheme must be exactly "Bearer" plus one space. "Bearer" alone is malformed, "Bearer "
  // yields an empty token that is verified and rejected, and a second space becomes part of the
  // token.
  const Case cases[] = {
      {std::nullopt, 401, "Missing or malformed Authorization header"},
      {"", 401, "Missing or malformed Authorization header"},
      {"Bearer", 401, "Missing or malformed Authorization header"},
      {"bearer good", 401, "Missing or malformed Authorization header"},
      {"Basic Z29vZA==", 401, "Missing or malformed Authorization header"},
      {"Bearer ", 401, "Invalid or expired token"},
      {"Bearer  good", 401, "Invalid or expired token"},  // not trimmed
      {"Bearer bad", 401, "Invalid or expired token"},
      {"Bearer good", 0, ""},
  };
  FakeAuth auth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    // Marker values, so that a refusal that still wrote to the caller would show.
    Claims caller{"before", "before"};
    const auto result = resolveCaller(&auth, requestWith(c.header), caller);
    if (c.status == 0) {
      EXPECT_FALSE(result);
      EXPECT_EQ(caller.username, "olga");
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->status(), c.status);
    EXPECT_EQ((*result)->body(), nlohmann::json({{"error", c.error}}).dump());
    EXPECT_EQ(caller.username, "before");
  }
  // The first five headers are refused before verification, so only the last four leave a token
  // here.
  EXPECT_EQ(auth.seenTokens, (std::vector<std::string>{"", " good", "bad", "good"}));
}

TEST(RequestAuth, CapabilityChecks) {
  FakeAuth auth;
  Claims caller{"before", "before"};
  EXPECT_FALSE(requireCapability(&auth, requestWith("Bearer good"), Cap::Read, &caller));
  EXPECT_EQ(caller.role, "Operator");

  Claims untouched{"before", "before"};
  // The token is valid but its role lacks Write, hence 403 and not 401, and the output caller
  // stays as it was.
  auto refused = requireCapability(&auth, requestWith("Bearer good"), Cap::Write, &untouched);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->status(), 403);
  EXPECT_EQ(bodyOf(refused), nlohmann::json({{"error", "Insufficient capability"}}));
  EXPECT_EQ(untouched.username, "before");

  // One held capability is enough: Write is missing, Read matches. An empty list has nothing to
  // match, so even the admin is refused.
  EXPECT_FALSE(requireCapabilityFor(&auth, requestWith("Bearer good"), {Cap::Write, Cap::Read}));
  auto none = requireCapabilityFor(&auth, requestWith("Bearer admin"),
                                   std::span<const Cap>{});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->status(), 403);

  auto unsigned_ = requireCapability(&auth, requestWith(std::nullopt), Cap::Read);
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ((*unsigned_)->status(), 401);
}

TEST(RequestAuth, WithoutAnAuthManagerEveryCheckAnswers503ExceptAnonymousRequireCaller) {
  // A typed null pointer, because the checks deduce the manager's type from it and a bare nullptr
  // would give them none.
  const FakeAuth* none = nullptr;
  Claims caller;
  for (const auto& r : {resolveCaller(none, requestWith("Bearer good"), caller),
                        requireCapability(none, requestWith("Bearer good"), Cap::Read),
                        callerContext(none, requestWith(std::nullopt))}) {
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status(), 503);
    EXPECT_EQ(bodyOf(r), nlohmann::json({{"error", "AuthManager not set"}}));
  }
  EXPECT_FALSE(callerWithSession(none, requestWith("Bearer good")));
  // Starts true so that the false below proves the call wrote it. With no token there is nothing
  // to verify and the anonymous request passes; with a token the missing manager matters.
  bool signedIn = true;
  EXPECT_FALSE(requireCaller(none, requestWith(std::nullopt), signedIn));
  EXPECT_FALSE(signedIn);
  auto withToken = requireCaller(none, requestWith("Bearer good"), signedIn);
  ASSERT_TRUE(withToken);
  EXPECT_EQ((*withToken)->status(), 503);
}

TEST(RequestAuth, RequireCallerAndSessionChecks) {
  FakeAuth auth;
  bool signedIn = false;
  Claims caller;
  EXPECT_FALSE(requireCaller(&auth, requestWith("Bearer admin"), signedIn, &caller));
  EXPECT_TRUE(signedIn);
  EXPECT_EQ(caller.username, "ada");
  // signedIn is still true from the call before, so this also checks that it is reset. A bad token
  // is refused, not treated as anonymous.
  auto bad = requireCaller(&auth, requestWith("Bearer nope"), signedIn);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)->status(), 401);
  EXPECT_FALSE(signedIn);
  EXPECT_TRUE(callerWithSession(&auth, requestWith("Bearer good")));
  EXPECT_FALSE(callerWithSession(&auth, requestWith("Bearer nope")));
  EXPECT_FALSE(callerContext(&auth, requestWith("Bearer good")));
}

TEST(RequestAuth, JsonErrorReplyIsOneMemberObject) {
  const auto r = jsonErrorReply(418, "Nope — not here");
  EXPECT_EQ(r->status(), 418);
  EXPECT_EQ(r->body(), R"({"error":"Nope — not here"})");
  EXPECT_NE(r->contentType().find("application/json"), std::string::npos);
}

}  // namespace
}  // namespace arvane::api
