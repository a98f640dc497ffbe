#pragma once
// The route table the gateway serves, without running it: the core's rows,
// then every feature's in list order, each in the order its owner adds it.
// They are gathered through the very calls that provide the controllers
// (`providers.add(row, provider)` in CoreControllers.cpp and each feature's
// addControllers), with a bootstrap that makes, starts and takes nothing;
// the gateway declares the same table when its web server starts. For the
// tests that walk every row and for scripts/route-list.

#include "api/ControllerRegistry.h"

namespace arvane::app {

api::RouteTable gatewayRouteTable();

}  // namespace arvane::app
