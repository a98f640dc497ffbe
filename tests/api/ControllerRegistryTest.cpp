#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/ControllerRegistry.h"
#include "api/support/TempDir.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"

namespace arvane::api {
namespace {

std::size_t placeholders(const RouteSpec& route) {
  if (route.regex) return 1;
  std::size_t n = 0;
  for (const char c : route.path) n += c == '{';
  return n;
}

// A made controller answers every route of its row and nothing else, each
// handler taking as many arguments as its path has placeholders; a route
// whose handler is missing would answer 503 forever.
TEST(ControllerRegistry, EveryMadeControllerBindsExactlyItsRoutes) {
  test::TempDir dir;
  core::ConfigStore store;
  core::ConfigService config(store, dir.path() / "arvane_project.json");
  api::KordoServices services;
  services.configService = &config;
  for (const auto& row : controllerRegistry()) {
    if (!row.make) continue;
    SCOPED_TRACE(std::string(row.name));
    const auto controller = row.make(services, {});
    ASSERT_NE(controller, nullptr);
    ControllerHandlers handlers;
    controller->bind(handlers);
    std::set<std::string> declared;
    for (const auto& route : row.routes) {
      declared.emplace(route.handler);
      const auto it = handlers.find(route.handler);
      ASSERT_NE(it, handlers.end()) << route.handler;
      EXPECT_TRUE(static_cast<bool>(it->second)) << route.handler;
      EXPECT_EQ(it->second.argCount(), placeholders(route)) << route.handler;
    }
    for (const auto& [name, handler] : handlers) EXPECT_TRUE(declared.count(name)) << "unrouted " << name;
  }
}

TEST(ControllerRegistry, RowsHaveUniqueNamesAndOneWiringPositionEach) {
  std::set<std::string_view> names;
  std::set<int> positions;
  std::size_t wired = 0;
  for (const auto& row : controllerRegistry()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_FALSE(row.routes.empty());
    // Outside the wiring order: made after the ordered rows, if at all.
    if (row.wireOrder == 0) continue;
    ++wired;
    EXPECT_TRUE(positions.insert(row.wireOrder).second);
  }
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(*positions.begin(), 1);
  EXPECT_EQ(static_cast<std::size_t>(*positions.rbegin()), wired);
}

TEST(ControllerRegistry, WiringFindsOnlyTheHandlersOfMadeControllers) {
  const auto wired = wireAllControllers({}, {});
  EXPECT_NE(wired->find("TagController", "getTags"), nullptr);
  EXPECT_EQ(wired->find("TagController", "noSuchHandler"), nullptr);
  EXPECT_EQ(wired->find("MapController", "getTile"), nullptr);
  EXPECT_EQ(wired->find("NoSuchController", "getTags"), nullptr);
}

}  // namespace
}  // namespace arvane::api
