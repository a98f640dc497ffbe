#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "api/Controller.h"
#include "api/ProjectDocument.h"
#include "api/RequestWorkers.h"
#include "outbound/MailSender.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::outbound {
class MailSender;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

// GET and PUT of the "smtp" settings. The password lives in the secret
// store; the project file holds a reference and replies show the mask. A
// save reconfigures the running mail sender at once.
class SmtpConfigController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        core::ISecretStore& secrets;
        // The running mail sender, which saved settings are applied to.
        outbound::MailSender* sender = nullptr;
        // The one writer of the project document.
        core::ConfigService& config;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit SmtpConfigController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Sender settings from a section (anything but an object is empty); a
    // password reference that does not resolve is logged and left empty.
    static outbound::MailSender::Settings settingsFrom(const nlohmann::json& section, const core::ISecretStore* store);
    // Reconfigures the sender given; true when there is one.
    static bool applyLive(const nlohmann::json& section, const core::ISecretStore* store, outbound::MailSender* sender);

private:
    security::AuditLogger* const auditLogger_;
    core::ISecretStore* const secrets_;
    // The running sender a save reconfigures; null when not built.
    outbound::MailSender* const sender_;
    ProjectDocument document_;
    // Saves write the project file or a settings file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of SmtpConfigController (OutboundRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSmtpConfigControllerRow;

}  // namespace arvane::api
