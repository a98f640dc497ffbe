#pragma once

#include <string>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::stores {
class DownloadManager;
}

namespace arvane::api {

// The desktop-client installer catalogue and download. Anyone who can reach
// the server may list and fetch installers: no caller check, no audit.
class DownloadController final : public Controller {
public:
    struct Deps {
        stores::DownloadManager& downloads;
    };

    explicit DownloadController(Deps deps) : downloads_(deps.downloads) {}

    void bind(ControllerHandlers& handlers) override;

    void getDownloadsInfo(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void downloadInstaller(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, std::string kind,
                           std::string os);

private:
    stores::DownloadManager& downloads_;
};

// The routes of DownloadController (SystemRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kDownloadControllerRow;

}  // namespace arvane::api
