// Connection defaults every device inherits, applied to the running
// connections right after they are saved.

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "settings/ConnectionDefaultsRules.h"

namespace arvane::api {

using nlohmann::json;

// document() is called inside the try because reading it can fail too; configFailure turns the
// exception into the reply.
void ConfigController::getDeviceSettings(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        cb(configReply(settings::readDeviceSettings(*document())));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::getOpcUaConfig(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        cb(configReply(settings::readOpcUaSettings(*document())));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::postDeviceSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    saveConnectionDefaults(req, std::move(cb), "deviceSettings");
}

void ConfigController::postOpcUaConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    saveConnectionDefaults(req, std::move(cb), "opcua");
}

// Both POST routes end here. The section name is the document key, the audit target and the switch
// between the two rule sets: "opcua" picks the OPC UA rules, and any other name falls to the
// device rules, so a third section would need its own branch.
void ConfigController::saveConnectionDefaults(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                              const std::string& section) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = jsonBody(req);
    if (!body.is_object()) return cb(configError(400, "Invalid JSON body"));
    const bool opcua = section == "opcua";
    // These validators return a string, and an empty one means the body is valid.
    if (const auto error = opcua ? settings::validateOpcUaSettings(body) : settings::validateDeviceSettings(body);
        !error.empty())
        return cb(configError(400, error));
    try {
        json before;
        json after;
        edit([&](json& doc) -> std::optional<Refusal> {
            // A section not saved before gives JSON null, so the first save is audited as going
            // from "null" to the new value.
            before = doc.value(section, json());
            opcua ? settings::writeOpcUaSettings(doc, body) : settings::writeDeviceSettings(doc, body);
            // Read back after the write, so the audit row shows the section as stored, which need
            // not equal the body sent. at() throws if the writer left no section.
            after = doc.at(section);
            return std::nullopt;
        });
        // The inner try separates applying from saving. The document is already changed at this
        // point, so a device failure is only logged; the change is still audited and answered as a
        // success. Letting it reach the outer catch would tell the client that the save failed.
        try {
            // Passes the whole document, fetched again after the edit, so the devices see the new
            // values.
            if (devices_.applyDefaults) devices_.applyDefaults(*document());
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigController] Connection defaults saved, but not applied to the running devices: {}",
                         e.what());
        }
        auditChange(caller, req, opcua ? "UPDATE_OPCUA_DEFAULTS" : "UPDATE_DEVICE_DEFAULTS", section, before.dump(),
                    after.dump());
        cb(configReply(json{{"restartRequired", false}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

}  // namespace arvane::api
