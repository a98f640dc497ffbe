#pragma once

// REST face of the cameras: the camera list and viewing sessions, the
// ticket-checked media proxy, WebRTC offers, PTZ, snapshots, and the
// configuration console's camera section, ONVIF search and probe. Work that
// talks to a camera runs on the controller's own bounded threads, never on a
// web thread; they end (and are waited for) when the controller goes.
// Without a camera service every route answers 503.

#include <memory>

#include "api/Controller.h"
#include "api/RequestWorkers.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::video {
class CameraService;
}

namespace arvane::api {

struct ControllerConfig;

class CameraController final : public Controller {
public:
    struct Deps {
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        core::ISecretStore& secrets;
        // The one writer of the project document.
        core::ConfigService& config;
        // The configured cameras; none: the routes answer 503.
        video::CameraService* cameras = nullptr;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit CameraController(Deps deps);
    ~CameraController() override;

    void bind(ControllerHandlers& handlers) override;
    // Camera replies, refusals too, are never stored.
    web::HttpResponsePtr callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                       const web::HttpRequest& request, const VerifiedRequestCaller& caller,
                                       web::HttpResponsePtr refusal) override;

    void list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void session(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId);
    void media(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId,
               const std::string& ticket);
    void mediaFile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId,
                   const std::string& ticket, const std::string& file);
    void webrtcOffer(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId);
    void webrtcState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId,
                     const std::string& sessionId);
    void webrtcClose(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId,
                     const std::string& sessionId);
    void ptz(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId);
    void ptzPresets(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId);
    void snapshot(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId);
    void snapshots(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void snapshotImage(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& snapshotId);
    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void discover(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void probe(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // What the routes and their threads share; a thread keeps it alive
    // until its reply is sent.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    // Saves write the project file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of CameraController (CameraRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kCameraControllerRow;

}  // namespace arvane::api
