#pragma once

#include <cstdint>
#include <string>

namespace arvane::api {

// Per-controller settings handed to every `wire`, copied from the web server's
// own options when the controllers are activated.
struct ControllerConfig {
  std::string configPath;
  std::uint16_t httpPort = 7070;
  std::string logPath;
  std::string webRoot;
  std::string historianDbPath;
  bool tlsDisable = false;
  bool devMode = false;
};

}  // namespace arvane::api
