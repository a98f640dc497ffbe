#pragma once

#include <functional>
#include <string>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "web/HttpTypes.h"

namespace arvane::api {

class StatusBoard;

// Health, readiness and the status summary. The log, audit and shutdown
// routes answer 503 until their handlers are written.
class SystemController final {
 public:
  static void wire(const core::KordoServices& services, const ControllerConfig& config);

  static void getHealth(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
  static void getHealthReady(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
  static void getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

  // Whether the request carries a token that verifies; set by `wire` from the
  // authentication manager (null: nobody is signed in).
  static inline std::function<bool(const web::HttpRequestPtr&)> hasSession;
  // Whether first-admin commissioning is still open (null: it is not).
  static inline std::function<bool()> commissioningOpen;
  static inline bool tagManagerWired = false;
  // The latest status sample, set by the web server that owns the board
  // (null: every figure at its default).
  static inline const StatusBoard* statusBoard = nullptr;
  static inline std::string logPath = "logs/arvane_kordo.log";
};

}  // namespace arvane::api
