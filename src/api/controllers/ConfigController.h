#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace arvane::api {

// The configuration controller's reload hooks, installed by the web server at
// activation and called by the configuration handlers after they saved. The
// controller's own handlers are not written yet.
class ConfigController final {
 public:
  static inline std::function<void(const nlohmann::json& ssoSection)> onSsoChanged;
  static inline std::function<void(const nlohmann::json& gatewayDocument)> onTagConfigChanged;
  static inline std::function<void(const nlohmann::json& historianSection)> onHistorianChanged;
};

}  // namespace arvane::api
