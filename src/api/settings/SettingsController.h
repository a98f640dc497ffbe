#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class IRequestWorkers;

// The gateway's favicon in the web root: served to anyone, replaced by a
// configurator. An icon is served sandboxed whatever it holds, since an SVG
// can carry script. An upload is read and written on the controller's own
// thread, never on a web thread, and answered once it is on disk.
class SettingsController final : public Controller {
public:
    static constexpr std::size_t kMaxFaviconBytes = 1048576;
    // What every served icon carries: no script runs in it, no type is guessed.
    static constexpr const char* kIconPolicy =
        "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

    struct Deps {
        // Where the favicon is served from.
        std::string webRoot;
        // Where the file work runs; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit SettingsController(Deps deps);
    ~SettingsController() override;

    void bind(ControllerHandlers& handlers) override;

    void getFavicon(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void uploadFavicon(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    std::filesystem::path faviconDirectory() const;
    web::HttpResponsePtr storeFavicon(const web::HttpRequestPtr& req, const std::string& username) const;

    const std::string webRoot_;
    const std::unique_ptr<system_endpoints::BoundedWorkers> ownWorkers_;
    IRequestWorkers* const workers_;
};

// The routes of SettingsController (SettingsRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSettingsControllerRow;

}  // namespace arvane::api
