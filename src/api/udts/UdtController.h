#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "api/udts/IUdtService.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class UdtManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

// REST controller of UDT definitions and instances. Checks the request (its
// route admitted the caller), calls one UDT operation, logs, audits and replies.
class UdtController final : public Controller {
public:
    // Works over an adapter of `services.udtManager`; without one every
    // request is answered 503.
    struct Deps {
        security::AuditLogger& audit;
        // None: the project was loaded without a UDT manager; every route answers 503.
        core::UdtManager* udts = nullptr;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit UdtController(Deps deps);
    ~UdtController() override;

    void bind(ControllerHandlers& handlers) override;

    void getDefinitions(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void createDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void updateDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void getInstances(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getInstancesByType(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void createInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void deleteInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void renameInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void updateOverrides(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void previewPromotion(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void promoteFolder(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    static UdtDefinition udtDefinitionFromJson(const nlohmann::json& body);
    static nlohmann::json udtDefinitionToJson(const UdtDefinition& def);

private:
    security::AuditLogger* const auditLogger_;
    const std::unique_ptr<IUdtService> udts_;
    // Saves write the project file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of UdtController (UdtRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kUdtControllerRow;

}  // namespace arvane::api
