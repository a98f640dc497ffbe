#pragma once

// REST face of the street map: the runtime map configuration the screens
// read, raster tiles (offline pack or the upstream proxy), byte ranges of a
// vector pack, pack upload, listing and deletion, and the maps section of the
// configuration console. Upstream fetches run on the map service's proxy
// thread, never on a web thread; pack uploads, pack deletions and settings
// saves run whole on the controller's save workers. Without a map service
// every route answers 503 once the caller has been checked.

#include <memory>
#include <string>

#include "api/Controller.h"
#include "api/RequestWorkers.h"

namespace arvane::maps {
class MapService;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

class ProjectDocument;

class MapController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        // The one writer of the project document.
        core::ConfigService& config;
        // The live settings, tile cache and upstream proxy; none: the routes answer 503.
        maps::MapService* maps = nullptr;
        // Where the pack and settings file work runs; none: the controller's own workers.
        IRequestWorkers* workers = nullptr;
    };

    explicit MapController(Deps deps);
    ~MapController() override;

    void bind(ControllerHandlers& handlers) override;
    // An upload whose declared length passes the live pack size limit is
    // refused before any of it is spooled.
    web::HttpResponsePtr bodyRefusal(std::string_view handler, const web::HttpRequest& request) override;

    void getRuntimeConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getTile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& z, const std::string& x,
                 const std::string& y);
    void getPmtiles(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& file);
    void listPacks(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putPack(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& file);
    void deletePack(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& file);
    void getAdminConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putAdminConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    struct State;
    std::unique_ptr<State> state_;
    // Last, so it stops (running work joined) before the state it uses goes.
    SaveWorkers saves_;
};

// The routes of MapController (MapRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kMapControllerRow;

}  // namespace arvane::api
