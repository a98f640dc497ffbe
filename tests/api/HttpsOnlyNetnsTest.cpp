/*
 * Sends requests with curl from a separate network namespace, so that the gateway sees a peer that
 * is not loopback, and checks how HTTPS-only mode treats plain HTTP. Pages are redirected, API
 * calls and unusable hosts are refused, and health checks still get through. The closing request
 * comes from the test process itself and shows the loopback exemption. Where the namespace cannot
 * be set up, the test is skipped.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/HttpClient.h"
#include "support/PeerNamespace.h"
#include "support/PortReservation.h"
#include "support/Process.h"
#include "support/ServerFixture.h"

namespace arvane::api {
namespace {

using test::runCommand;

// curl from inside the namespace; returns status line and headers, body.
test::CommandResult curl(const kordo::testsupport::PeerNamespace& peer, const std::string& url, const std::string& host) {
  // Both values are quoted because the command passes through a shell, where the ? in a URL would
  // otherwise be special. The time limit keeps a dead connection from hanging the test.
  return runCommand(peer.exec("curl -s -i --max-time 20 -H " + test::shellQuote("Host: " + host) + " " +
                              test::shellQuote(url)));
}

std::string headerLine(const std::string& response, const std::string& name) {
  // The leading newline ties the match to the start of a line, and the 3 added below covers that
  // newline, the colon and the space. The name is matched case-sensitively, and a header that is
  // absent gives an empty string.
  const auto pos = response.find("\n" + name + ": ");
  if (pos == std::string::npos) return {};
  const auto start = pos + name.size() + 3;
  auto end = response.find('\n', start);
  std::string value = response.substr(start, end - start);
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

TEST(HttpsOnlyNetns, RemotePlainRequestsAreRedirectedOrRefused) {
  const kordo::testsupport::PeerNamespace peer;
  if (!peer.ok()) GTEST_SKIP() << peer.unavailable();

  const auto httpPort = kordo::testsupport::reserveTcpPort();
  const auto httpsPort = kordo::testsupport::reserveTcpPort();
  test::RunningServer gw(nlohmann::json{{"kordo", {{"httpsOnly", true}}}}, [&](RestServerOptions& o) {
    o.tlsDisable = false;
    // Listening on all interfaces is what lets the peer namespace connect through the host's
    // address.
    o.bindAddress = "0.0.0.0";
    o.port = httpPort;
    o.httpsPort = httpsPort;
  });
  ASSERT_EQ(gw.port(), httpPort) << gw.startError();
  ASSERT_EQ(gw.server().https().boundPort(), httpsPort);
  ASSERT_TRUE(gw.server().https().httpsOnly());
  gw.gate().open();

  const std::string base = "http://" + peer.hostIp() + ":" + std::to_string(httpPort);
  // The Host header differs from the address dialled, so the Location shows its source: gw.example
  // is kept, 8080 gives way to the HTTPS port, and %20 comes back as %20, not %2520.
  const auto page = curl(peer, base + "/hmi/page%20one?x=1", "gw.example:8080");
  ASSERT_EQ(page.status, 0) << "curl failed";
  EXPECT_EQ(page.output.rfind("HTTP/1.1 308", 0), 0u) << page.output;
  EXPECT_EQ(headerLine(page.output, "Location"),
            "https://gw.example:" + std::to_string(httpsPort) + "/hmi/page%20one?x=1");
  EXPECT_EQ(headerLine(page.output, "Cache-Control"), "no-store");

  const auto api = curl(peer, base + "/api/tags", "gw.example:8080");
  EXPECT_EQ(api.output.rfind("HTTP/1.1 403", 0), 0u) << api.output;
  const auto body = api.output.substr(api.output.find("\r\n\r\n") + 4);
  EXPECT_EQ(nlohmann::json::parse(body)["error"],
            "This gateway accepts HTTPS only. Use https on port " + std::to_string(httpsPort) + ".");

  const auto badHost = curl(peer, base + "/hmi", "evil.example/x");
  EXPECT_EQ(badHost.output.rfind("HTTP/1.1 403", 0), 0u) << badHost.output;

  const auto health = curl(peer, base + "/health", "gw.example:8080");
  EXPECT_EQ(health.output.rfind("HTTP/1.1 200", 0), 0u) << health.output;

  // The gateway's own machine keeps plain HTTP.
  EXPECT_EQ(test::request(httpPort, "GET", "/hmi/page").status, 200);
}

}  // namespace
}  // namespace arvane::api
