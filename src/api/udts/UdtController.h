#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "api/udts/IUdtService.h"
#include "web/HttpTypes.h"

namespace arvane::api {

// REST controller of UDT definitions and instances. Checks the caller and the
// request, calls one UDT operation, logs, audits and replies.
class UdtController final {
public:
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    static void setUdtService(IUdtService* udts);
    static void resetForTesting();

    static void getDefinitions(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void createDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void getDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    static void updateDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    static void deleteDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    static void getInstances(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void getInstancesByType(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    static void createInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void deleteInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void renameInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void updateOverrides(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void previewPromotion(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void promoteFolder(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    static UdtDefinition udtDefinitionFromJson(const nlohmann::json& body);
    static nlohmann::json udtDefinitionToJson(const UdtDefinition& def);
};

}  // namespace arvane::api
