#pragma once

#include <span>
#include <string_view>

namespace arvane::api::routes {

// One declared route. `methods` lists the method set in declaration order,
// separated by blanks ("GET OPTIONS").
struct RouteSpec {
  std::string_view controller;
  std::string_view handler;
  std::string_view methods;
  std::string_view path;
  bool regex = false;
  // Accepts uploads: the only routes that get the large body limit.
  bool upload = false;
};

struct ControllerSpec {
  std::string_view name;
  std::string_view className;
};

// Every route of every controller, controllers in registration order.
std::span<const RouteSpec> routeTable();
std::span<const ControllerSpec> controllerRegistrationOrder();

}  // namespace arvane::api::routes
