#pragma once

#include <functional>

#include "api/Controller.h"
#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "api/system/SystemEndpoints.h"
#include "web/HttpTypes.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class StartupGate;
class StatusBoard;

// Health, readiness, the status summary, and the system routes beyond them
// (shutdown, logs, the audit trail and the chain check).
class SystemController final : public Controller {
 public:
  // `shutdownAction`: what the shutdown route calls after its reply (empty:
  // requestShutdown).
  SystemController(const KordoServices& services, const ControllerConfig& config,
                   std::function<void()> shutdownAction = {});

  void bind(ControllerHandlers& handlers) override;

  void getHealth(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
  void getHealthReady(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
  void getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

  system_endpoints::SystemEndpoints& endpoints() { return endpoints_; }

 private:
  // Null: nobody is signed in, and commissioning is not open.
  const security::auth::AuthManager* const auth_;
  const bool tagManagerWired_;
  // Null: every figure at its default.
  const StatusBoard* const statusBoard_;
  // Null: never ready.
  const StartupGate* const gate_;
  system_endpoints::SystemEndpoints endpoints_;
};

// Makes the controller of its route row (SystemRoutes.cpp).
std::unique_ptr<Controller> makeSystemController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
