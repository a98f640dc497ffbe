#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ServedRoutes.h"
#include "api/ControllerRegistry.h"
#include "api/routes/RouteRegistration.h"
#include "security/auth/Capability.h"
#include "web/Application.h"

namespace arvane::api {
namespace {

// "public", "signed-in", the capabilities a token must hold ("A|B", in enum
// order), or "by-target:A|B" where the target decides without a token.
std::string accessText(const RouteAccess* access) {
  if (access == nullptr) return "undeclared";
  std::string caps;
  for (const auto c : security::auth::allCapabilities())
    if (access->lists(c)) caps += (caps.empty() ? "" : "|") + security::auth::capabilityName(c);
  switch (access->kind) {
    case RouteAccess::Kind::Public: return caps.empty() ? "public" : "public:" + caps;
    case RouteAccess::Kind::SignedIn: return caps.empty() ? "signed-in" : caps;
    case RouteAccess::Kind::ByTarget: return "by-target:" + caps;
    case RouteAccess::Kind::Undeclared: break;
  }
  return "undeclared";
}

std::string describe(const web::Route& route) {
  std::string methods;
  for (const auto m : route.methods) {
    if (!methods.empty()) methods += ' ';
    methods += web::methodName(m);
  }
  std::string flags;
  if (route.isRegex) flags = "regex";
  if (route.options.maxBodySize != 0) flags += flags.empty() ? "upload" : ",upload";
  return route.handlerName + '\t' + methods + '\t' + route.path + '\t' + (flags.empty() ? "-" : flags) + '\t' +
         accessText(findRouteAccess(route.handlerName));
}

std::vector<std::string> expectedRoutes() {
  std::vector<std::string> lines;
  std::istringstream in{std::string(test::kServedRoutes)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The served routes, in the order the router tries them, are exactly the
// published list: nothing added, dropped, renamed, reordered or given other
// access, wherever their rows are declared.
TEST(ServedRoutes, RouterHoldsExactlyThePublishedRoutesInOrder) {
  web::Application app;
  routes::registerAllRoutes(app, 64u * 1024 * 1024, std::make_shared<routes::RouteDispatch>());
  std::vector<std::string> served;
  for (const auto* route : app.router().routes()) served.push_back(describe(*route));
  EXPECT_EQ(served, expectedRoutes());
}

// The route list operators read (docs/ROUTES.md, written by
// scripts/route-list) names every served route and nothing else.
TEST(ServedRoutes, RouteListDocumentNamesEveryServedRoute) {
  web::Application app;
  routes::registerAllRoutes(app, 64u * 1024 * 1024, std::make_shared<routes::RouteDispatch>());
  std::vector<std::string> served;
  for (const auto* route : app.router().routes()) {
    std::string methods;
    for (const auto m : route->methods) {
      if (!methods.empty()) methods += ' ';
      methods += web::methodName(m);
    }
    served.push_back(methods + " " + route->path);
  }
  std::ifstream in(KORDO_SOURCE_DIR "/docs/ROUTES.md");
  ASSERT_TRUE(in) << "docs/ROUTES.md is missing";
  std::vector<std::string> documented;
  for (std::string line; std::getline(in, line);) {
    // "| GET OPTIONS | `/api/tags` | RuntimeAccess |"
    const auto tick = line.find("| `");
    if (line.rfind("| ", 0) != 0 || tick == std::string::npos) continue;
    const auto end = line.find("` |", tick + 3);
    if (end == std::string::npos) continue;
    documented.push_back(line.substr(2, tick - 3) + " " + line.substr(tick + 3, end - tick - 3));
  }
  EXPECT_EQ(documented, served) << "run scripts/route-list";
}

}  // namespace
}  // namespace arvane::api
