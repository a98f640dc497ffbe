#pragma once

#include <nlohmann/json_fwd.hpp>

#include "api/Controller.h"
#include "api/ProjectDocument.h"
#include "api/RequestWorkers.h"
#include "outbound/TwilioRequest.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::outbound {
class SmsSender;
class VoiceSender;
}  // namespace arvane::outbound

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

// GET and PUT of the "sms" settings, the provider account shared by text
// messages and voice calls. The auth token lives in the secret store; a
// save reconfigures both running senders at once.
class SmsConfigController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        core::ISecretStore& secrets;
        // The running senders, which saved settings are applied to.
        outbound::SmsSender* sms = nullptr;
        outbound::VoiceSender* voice = nullptr;
        // The one writer of the project document.
        core::ConfigService& config;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit SmsConfigController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Account settings from a section; a token reference that does not
    // resolve is logged and left empty.
    static outbound::SmsSettings settingsFrom(const nlohmann::json& section, const core::ISecretStore* store);
    // Reconfigures the senders given; true only when both are.
    static bool applyLive(const nlohmann::json& section, const core::ISecretStore* store, outbound::SmsSender* sms,
                          outbound::VoiceSender* voice);

private:
    security::AuditLogger* const auditLogger_;
    core::ISecretStore* const secrets_;
    // The running senders a save reconfigures; null when not built.
    outbound::SmsSender* const sms_;
    outbound::VoiceSender* const voice_;
    ProjectDocument document_;
    // Saves write the project file or a settings file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of SmsConfigController (OutboundRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSmsConfigControllerRow;

}  // namespace arvane::api
