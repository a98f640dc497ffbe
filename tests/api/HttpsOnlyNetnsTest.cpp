#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/HttpClient.h"
#include "support/Process.h"
#include "support/ServerFixture.h"

namespace arvane::api {
namespace {

using test::runCommand;

// A peer that is not on loopback: a network namespace joined to this one by
// a veth pair on a private /30, removed again at the end.
class PeerNamespace {
 public:
  PeerNamespace() {
    const int id = static_cast<int>(::getpid() % 200) + 20;
    name_ = "kordo-rest-" + std::to_string(::getpid());
    hostIf_ = "krh" + std::to_string(::getpid() % 100000);
    peerIf_ = "krp" + std::to_string(::getpid() % 100000);
    hostIp_ = "10.213." + std::to_string(id) + ".1";
    peerIp_ = "10.213." + std::to_string(id) + ".2";
    const std::string script =
        "set -e; ip netns add " + name_ + "; ip link add " + hostIf_ + " type veth peer name " +
        peerIf_ + "; ip link set " + peerIf_ + " netns " + name_ + "; ip addr add " + hostIp_ +
        "/30 dev " + hostIf_ + "; ip link set " + hostIf_ + " up; ip netns exec " + name_ +
        " ip addr add " + peerIp_ + "/30 dev " + peerIf_ + "; ip netns exec " + name_ +
        " ip link set " + peerIf_ + " up; ip netns exec " + name_ + " ip link set lo up";
    ok_ = runCommand("sh -c " + test::shellQuote(script) + " 2>&1").status == 0;
  }
  ~PeerNamespace() {
    runCommand("ip netns del " + name_ + " 2>/dev/null; ip link del " + hostIf_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& hostIp() const { return hostIp_; }

  // curl from inside the namespace; returns status line and headers, body.
  test::CommandResult curl(const std::string& url, const std::string& host) const {
    return runCommand("ip netns exec " + name_ + " curl -s -i --max-time 20 -H " +
                      test::shellQuote("Host: " + host) + " " + test::shellQuote(url));
  }

 private:
  std::string name_, hostIf_, peerIf_, hostIp_, peerIp_;
  bool ok_ = false;
};

std::string headerLine(const std::string& response, const std::string& name) {
  const auto pos = response.find("\n" + name + ": ");
  if (pos == std::string::npos) return {};
  const auto start = pos + name.size() + 3;
  auto end = response.find('\n', start);
  std::string value = response.substr(start, end - start);
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

TEST(HttpsOnlyNetns, RemotePlainRequestsAreRedirectedOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  PeerNamespace peer;
  if (!peer.ok()) GTEST_SKIP() << "cannot create a network namespace here (ip netns add failed)";

  const auto httpPort = test::freePort();
  auto httpsPort = test::freePort();
  while (httpsPort == httpPort) httpsPort = test::freePort();
  test::RunningServer gw(nlohmann::json{{"kordo", {{"httpsOnly", true}}}}, [&](RestServerOptions& o) {
    o.tlsDisable = false;
    o.bindAddress = "0.0.0.0";
    o.port = httpPort;
    o.httpsPort = httpsPort;
  });
  ASSERT_EQ(gw.port(), httpPort) << gw.startError();
  ASSERT_EQ(gw.server().https().boundPort(), httpsPort);
  ASSERT_TRUE(gw.server().https().httpsOnly());
  gw.gate().open();

  const std::string base = "http://" + peer.hostIp() + ":" + std::to_string(httpPort);
  const auto page = peer.curl(base + "/hmi/page%20one?x=1", "gw.example:8080");
  ASSERT_EQ(page.status, 0) << "curl failed";
  EXPECT_EQ(page.output.rfind("HTTP/1.1 308", 0), 0u) << page.output;
  EXPECT_EQ(headerLine(page.output, "Location"),
            "https://gw.example:" + std::to_string(httpsPort) + "/hmi/page%20one?x=1");
  EXPECT_EQ(headerLine(page.output, "Cache-Control"), "no-store");

  const auto api = peer.curl(base + "/api/tags", "gw.example:8080");
  EXPECT_EQ(api.output.rfind("HTTP/1.1 403", 0), 0u) << api.output;
  const auto body = api.output.substr(api.output.find("\r\n\r\n") + 4);
  EXPECT_EQ(nlohmann::json::parse(body)["error"],
            "This gateway accepts HTTPS only. Use https on port " + std::to_string(httpsPort) + ".");

  const auto badHost = peer.curl(base + "/hmi", "evil.example/x");
  EXPECT_EQ(badHost.output.rfind("HTTP/1.1 403", 0), 0u) << badHost.output;

  const auto health = peer.curl(base + "/health", "gw.example:8080");
  EXPECT_EQ(health.output.rfind("HTTP/1.1 200", 0), 0u) << health.output;

  // The gateway's own machine keeps plain HTTP.
  EXPECT_EQ(test::request(httpPort, "GET", "/hmi/page").status, 200);
}

}  // namespace
}  // namespace arvane::api
