#pragma once

#include <span>
#include <string>
#include <vector>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"

namespace arvane::api {

struct ControllerRegistryEntry {
  const char* name;
  void (*wire)(const core::KordoServices&, const ControllerConfig&);
};

// The controllers wired by `RestServer::activate`, in wiring order.
std::span<const ControllerRegistryEntry> controllerRegistry();

// Calls every entry's `wire` in table order; an exception stops the walk.
std::vector<std::string> wireAllControllers(const core::KordoServices& services,
                                            const ControllerConfig& config);

std::vector<std::string> registeredControllerNames();

}  // namespace arvane::api
