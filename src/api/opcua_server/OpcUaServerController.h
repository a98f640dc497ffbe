#pragma once

// REST face of the gateway's OPC UA server: live status, its settings
// section, and the quarantined client certificates.

#include <string>

#include "api/Controller.h"
#include "api/RequestWorkers.h"

namespace arvane::core {
class ConfigService;
}

namespace arvane::opcua_server {
class OpcUaServerEngine;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

class OpcUaServerController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        core::ConfigService& config;
        // None: the OPC UA server feature is not running.
        opcua_server::OpcUaServerEngine* engine = nullptr;
        // Where saves and certificate verdicts run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };
    explicit OpcUaServerController(Deps deps)
        : deps_(std::move(deps)), saves_(deps_.workers, 16, "OpcUaServerController") {}
    void bind(ControllerHandlers& handlers) override;

    void getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void listClientCertificates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void acceptClientCertificate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& fp);
    void rejectClientCertificate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& fp);

private:
    void verdict(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& fp, bool accept);
    Deps deps_;
    // Saves write the project file, verdicts move certificate files: never on a web thread.
    SaveWorkers saves_;
};

// The routes of OpcUaServerController (OpcUaServerRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kOpcUaServerControllerRow;

}  // namespace arvane::api
