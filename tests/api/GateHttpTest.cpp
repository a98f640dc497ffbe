/*
 * Drives live servers over HTTP and compares what a client sees while the startup gate is closed
 * with what it sees once it is open. Each test builds its own RunningServer, whose gate starts
 * closed, so a test about normal routing has to call gate().open() before its first request or it
 * would be looking at startup replies. The options callback is how a test changes the web root or
 * turns TLS on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/server/SecurityHeaders.h"
#include "support/HttpClient.h"
#include "support/ServerFixture.h"

namespace arvane::api {
namespace {

using test::request;
using test::RunningServer;

TEST(GateHttp, ClosedGateAnswersSplashAndRefusalsThenServesTheFrontEnd) {
  RunningServer gw;
  // Port 0 means no plain listener came up, so stop here with the start error instead of failing
  // on every request below.
  ASSERT_NE(gw.port(), 0) << gw.startError();

  auto page = request(gw.port(), "GET", "/");
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("Arvane Kordo — Starting"), std::string::npos);
  EXPECT_EQ(page.header("retry-after"), "2");
  EXPECT_EQ(page.header("content-security-policy"), StartupGate::splashCsp());
  EXPECT_EQ(page.header("cache-control"), "no-cache, must-revalidate");

  // The first element names std::pair because the list's type is deduced from it; the braced ones
  // that follow cannot supply a type. POST / is listed because only the GET of that path gets the
  // HTML splash; the others get JSON.
  for (const auto& [method, target] : {std::pair{"POST", "/"}, {"GET", "/api/tags"}, {"GET", "/ws/tags"}}) {
    auto refused = request(gw.port(), method, target);
    EXPECT_EQ(refused.status, 503) << target;
    EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "GATEWAY_STARTING");
    EXPECT_EQ(refused.header("retry-after"), "2");
    EXPECT_EQ(refused.header("cache-control"), "no-store");
  }
  // The two health paths differ on purpose: /health/startup stays 503 until the gate opens, while
  // /health already answers 200, so a running process can be told from a ready one.
  auto status = request(gw.port(), "GET", "/health/startup");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(nlohmann::json::parse(status.body)["status"], "starting");
  EXPECT_EQ(request(gw.port(), "GET", "/health").status, 200);  // routed while closed

  gw.gate().open();
  EXPECT_EQ(request(gw.port(), "GET", "/health/startup").status, 200);
  // Client-side routes have no file behind them and still get the index page. Bare /api gets it
  // too, unlike /api/tags, which was refused as an API call above.
  for (const char* target : {"/", "/hmi/line-1", "/api"}) {
    auto spa = request(gw.port(), "GET", target);
    EXPECT_EQ(spa.status, 200) << target;
    EXPECT_EQ(spa.body, "<!doctype html><title>front-end</title>") << target;
  }
  // The slash goes in before the query, so /docs?x=1 becomes /docs/?x=1 and x=1 is not lost.
  auto docs = request(gw.port(), "GET", "/docs?x=1");
  EXPECT_EQ(docs.status, 301);
  EXPECT_EQ(docs.header("location"), "/docs/?x=1");
  EXPECT_EQ(request(gw.port(), "GET", "/docs/").body, "docs index");
  EXPECT_EQ(request(gw.port(), "GET", "/docs/index.html").body, "docs index");
  auto asset = request(gw.port(), "GET", "/assets/app.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.header("cache-control"), "public, max-age=31536000, immutable");
}

TEST(GateHttp, TwoServersInOneProcessAnswerFromTheirOwnGates) {
  RunningServer first;
  RunningServer second;
  // The second phase is set after the first, so state shared between the servers would make the
  // first report "Starting tag engine", and opening the second would open both.
  first.gate().setPhase("Loading alarms");
  second.gate().setPhase("Starting tag engine");
  second.gate().open();
  const auto closed = request(first.port(), "GET", "/health/startup");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(nlohmann::json::parse(closed.body)["phase"], "Loading alarms");
  EXPECT_EQ(request(first.port(), "GET", "/").status, 503);
  EXPECT_EQ(request(second.port(), "GET", "/health/startup").status, 200);
  EXPECT_EQ(request(second.port(), "GET", "/").status, 200);
}

TEST(GateHttp, TraversalIsRefusedWith400) {
  RunningServer gw;
  gw.gate().open();
  // The escaped targets show that the rule looks at the decoded path: %2e%2e is "..", %5c a
  // backslash and %09 a tab.
  for (const char* target : {"/a/../index.html", "/..", "/x/%2e%2e/index.html", "/a%5cb", "/a%09b"}) {
    auto r = request(gw.port(), "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "Bad Request") << target;
  }
  // Three dots are an ordinary name, so only the 400 is ruled out here.
  EXPECT_NE(request(gw.port(), "GET", "/...").status, 400);
}

TEST(GateHttp, MissingFrontEndAnswers503) {
  RunningServer gw(nlohmann::json::object(), [](RestServerOptions& o) { o.webRoot += "-missing"; });
  gw.gate().open();
  auto r = request(gw.port(), "GET", "/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Frontend build not found — run 'npm run build' in web/");
}

TEST(GateHttp, SecurityHeadersOnPlainAndTlsResponses) {
  RunningServer gw(nlohmann::json::object(), [](RestServerOptions& o) { o.tlsDisable = false; });
  ASSERT_NE(gw.tlsPort(), 0) << gw.startError();
  gw.gate().open();
  const std::string host = "gw.local:" + std::to_string(gw.tlsPort());
  auto r = request(gw.tlsPort(), "GET", "/index.html", {{"Host", host}}, {}, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr "
            "'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; media-src 'self'; "
            "object-src 'self' blob:; frame-src 'self' blob:; worker-src 'self' blob:; child-src "
            "'self' blob:; connect-src 'self' ws://" + host + " wss://" + host +
            "; manifest-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
  // HTTPS only by default: no plain listener.
  EXPECT_EQ(gw.port(), 0);
}

TEST(GateHttp, PlainResponsesCarryNoHsts) {
  RunningServer gw;
  gw.gate().open();
  auto r = request(gw.port(), "GET", "/health");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("strict-transport-security"), "");
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace arvane::api
