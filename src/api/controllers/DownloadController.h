#pragma once

#include <string>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "web/HttpTypes.h"

namespace arvane::api {

class DownloadManager;

// The desktop-client installer catalogue and download. Anyone who can reach
// the server may list and fetch installers: no caller check, no audit.
class DownloadController final {
 public:
  static void wire(const core::KordoServices& services, const ControllerConfig& config);

  static void getDownloadsInfo(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
  static void downloadInstaller(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                std::string kind, std::string os);

  static inline DownloadManager* downloadManager = nullptr;
};

}  // namespace arvane::api
