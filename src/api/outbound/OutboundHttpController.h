#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "api/Controller.h"
#include "api/ProjectDocument.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::outbound {
class OutboundHttp;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

// GET and PUT of the "outboundHttp" settings. Secret values never appear in
// the project file or in a reply: the file holds secret-store references and
// replies show the mask. A save is applied to the running client at once.
class OutboundHttpController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        core::ISecretStore& secrets;
        // The guarded client, which saved settings are applied to.
        outbound::OutboundHttp& client;
        // The one writer of the project document.
        core::ConfigService& config;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit OutboundHttpController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // The section as the console edits it: defaults filled in, secret values
    // replaced by the mask (or "" when none is stored), "invalid" when the
    // section does not parse.
    static nlohmann::json settingsView(const nlohmann::json& section, const core::ISecretStore* store);

private:
    security::AuditLogger* const auditLogger_;
    core::ISecretStore* const secrets_;
    outbound::OutboundHttp* const client_;
    ProjectDocument document_;
    // Saves write the project file or a settings file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of OutboundHttpController (OutboundRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kOutboundHttpControllerRow;

}  // namespace arvane::api
