/*
 * Binds the download handlers by name and passes the services and configuration on to
 * DownloadController.
 */
#include "api/controllers/DownloadController.h"
#include "api/routes/ControllerBindings.h"

namespace arvane::api::routes {

void bindDownloadController(ControllerHandlers& handlers) {
  handlers["getDownloadsInfo"] = web::RouteHandler(&DownloadController::getDownloadsInfo);
  // Path arguments arrive by position: the first becomes `kind`, the second `os`. Both are
  // strings, so swapping them would still compile.
  handlers["downloadInstaller"] =
      web::RouteHandler::withArgs<2>([](const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                        std::string kind, std::string os) {
        DownloadController::downloadInstaller(req, std::move(cb), std::move(kind), std::move(os));
      });
}

void wireDownloadController(const core::KordoServices& services, const ControllerConfig& config) {
  DownloadController::wire(services, config);
}

}  // namespace arvane::api::routes
