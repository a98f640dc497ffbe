/*
 * Checks the startup gate: how it sorts request paths, which JSON it answers with before and after
 * it opens, and what its splash page holds. The second test takes one gate from closed to open and
 * on through the first device scan, and reads the status document at each stage. The gate gets its
 * clock and its list of pending devices through callbacks, so the test moves time by changing a
 * local variable instead of sleeping.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/server/StartupGate.h"
#include "api/server/SplashMark.h"

namespace arvane::api {
namespace {

class StartupGateTest : public ::testing::Test {
 protected:
  StartupGate gate;
};

TEST_F(StartupGateTest, ClassifiesPaths) {
  EXPECT_EQ(StartupGate::classifyPath("/health/startup"), GatePathClass::StartupStatus);
  EXPECT_EQ(StartupGate::classifyPath("/health"), GatePathClass::Health);
  EXPECT_EQ(StartupGate::classifyPath("/health/ready"), GatePathClass::Health);
  EXPECT_EQ(StartupGate::classifyPath("/api/tags"), GatePathClass::ApiOrSocket);
  EXPECT_EQ(StartupGate::classifyPath("/ws/tags"), GatePathClass::ApiOrSocket);
  // A prefix counts only with its slash: "/api" and "/ws" are pages while "/api/tags" is not, and
  // "/healthz" is not a health path.
  for (const char* page : {"/", "/api", "/ws", "/healthz", "/index.html", ""})
    EXPECT_EQ(StartupGate::classifyPath(page), GatePathClass::Page) << page;
}

TEST_F(StartupGateTest, DocumentsWhileClosedAndOpen) {
  gate.setPhase("Loading alarms");
  // Moves the start five seconds into the past. Real time adds to that, hence a lower bound below
  // and not an exact value.
  gate.backdateStart(5);
  const auto closed = nlohmann::json::parse(gate.statusJson());
  EXPECT_EQ(closed["status"], "starting");
  EXPECT_EQ(closed["phase"], "Loading alarms");
  EXPECT_GE(closed["elapsedSeconds"].get<int>(), 5);
  EXPECT_FALSE(closed.contains("firstScan"));
  // Compared as raw text, so member order matters; nlohmann::json writes an object's members in
  // name order.
  EXPECT_EQ(gate.startingJson(),
            R"({"error":"GATEWAY_STARTING","message":"Arvane Kordo is starting up. Retry shortly.","phase":"Loading alarms","status":"starting"})");

  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> pending{"plc1", "plc2"};
  gate.firstScan().arm([&] { return pending; }, 10'000, [&] { return now; });
  gate.open();
  auto open = nlohmann::json::parse(gate.statusJson());
  EXPECT_EQ(open, nlohmann::json::parse(
                      R"({"status":"ready","firstScan":{"complete":false,"devicesPending":2,"deadlineMs":10000}})"));
  // Eleven seconds pass the 10,000 ms deadline, so the scan counts as complete although both
  // devices are still pending.
  now += std::chrono::seconds(11);
  open = nlohmann::json::parse(gate.statusJson());
  EXPECT_TRUE(open["firstScan"]["complete"].get<bool>());
  // Latched: devices reported again later do not reopen it.
  now -= std::chrono::seconds(11);
  EXPECT_TRUE(gate.firstScan().snapshot().complete);
}

TEST_F(StartupGateTest, SplashPageIsSelfContained) {
  const auto page = StartupGate::splashPage();
  EXPECT_NE(page.find("<title>Arvane Kordo — Starting</title>"), std::string::npos);
  EXPECT_NE(page.find("/health/startup"), std::string::npos);
  EXPECT_NE(page.find("This page refreshes automatically when Kordo is ready."), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);
  // The product mark sits inside the card, above the heading, in both theme variants.
  const auto card = page.find("<div class=\"card\"");
  // Searching for the mark's own text proves that it replaced the placeholder comment looked for
  // below.
  const auto mark = page.find(splashMarkSvg());
  ASSERT_NE(mark, std::string::npos);
  EXPECT_LT(card, mark);
  EXPECT_LT(mark, page.find("<h1>"));
  EXPECT_NE(page.find("class=\"mark mark-dark\""), std::string::npos);
  EXPECT_NE(page.find("class=\"mark mark-light\""), std::string::npos);
  EXPECT_EQ(page.find("<!--splash-mark-->"), std::string::npos);
  EXPECT_STREQ(StartupGate::splashCsp(),
               "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
               "connect-src 'self'; img-src data:");
}

}  // namespace
}  // namespace arvane::api
