#pragma once

#include <filesystem>
#include <string>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::api {

// The gateway's favicon in the web root: served to anyone, replaced by a
// configurator. An icon is served sandboxed whatever it holds, since an SVG
// can carry script.
class SettingsController final : public Controller {
public:
    static constexpr std::size_t kMaxFaviconBytes = 1048576;
    // What every served icon carries: no script runs in it, no type is guessed.
    static constexpr const char* kIconPolicy =
        "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

    struct Deps {
        // Where the favicon is served from.
        std::string webRoot;
    };

    explicit SettingsController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getFavicon(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void uploadFavicon(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    std::filesystem::path faviconDirectory() const;

    const std::string webRoot_;
};

// The routes of SettingsController (SettingsRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSettingsControllerRow;

}  // namespace arvane::api
