// Device connections: saved in "deviceConnections", then started, rebuilt or
// stopped in the running device connection manager.

#include <algorithm>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "core/base/ISecretStore.h"
#include "core/config/SecretReference.h"
#include "settings/DeviceEntryRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Goes out as the text of a 400 when a create request has an "addresses" member, whatever its
// value.
constexpr const char* kAddressesRemoved =
    "addresses[] was removed in ADR-109 — a device connection carries connection settings only. Bind tags to the "
    "device instead: add providers[].tags[] entries with \"type\": \"device\", \"device\": \"<device name>\" and "
    "\"address\": \"<device address>\".";

// Gives an empty string for a missing or non-string driver instead of throwing, so writing a log
// line cannot break off a save.
std::string driverOf(const json& entry) {
    const auto it = entry.find("driver");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Works on the saved entries, not on the running connections, and passes each one through
// maskDevicePassword before it leaves.
void ConfigController::getConfigDevices(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        const auto doc = document();
        json devices = json::array();
        // Without the section the array stays empty and the reply is {"devices": []}, not an
        // error.
        if (const auto it = doc->find("deviceConnections"); it != doc->end())
            for (const auto& entry : *it) devices.push_back(settings::maskDevicePassword(entry));
        cb(configReply(json{{"devices", devices}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// Builds the entry first, then lets edit() check for a duplicate and append it, and only then
// starts the connection. The save decides the answer: a device that is stored but does not start
// still gets a 201.
void ConfigController::postConfigDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("name") || !body.contains("protocol") || !body.contains("endpoint"))
        return cb(configError(400, "Required: name, protocol, endpoint"));
    try {
        // memberText also takes numbers and booleans, so a name sent as 5 is stored as "5". An
        // array or object makes it throw, and the outer catch answers.
        const std::string name = memberText(body, "name");
        json entry{{"name", name},
                   {"protocol", memberText(body, "protocol")},
                   {"endpoint", memberText(body, "endpoint")},
                   {"enabled", true}};
        // Runs before edit(), so a bad field is refused without opening the document. It fills the
        // same entry that is later stored, started and returned.
        if (const auto error = settings::applyDeviceFields(body, entry, services_.driverKeys))
            return cb(configError(400, *error));
        if (body.contains("addresses")) return cb(configError(400, kAddressesRemoved));
        // A missing "security" member and an explicit null both end up as JSON null here, so the
        // code below treats them alike.
        const json block = body.contains("security") ? body.at("security") : json();
        // Worked out ahead of edit() because both the lambda and the reply need it.
        const bool ignored = settings::deviceIgnoresSecurity(entry, block);
        // Returning a Refusal turns the change down with that status and text; nullopt lets it
        // stand. The duplicate test and the append share one edit() call, so both see the same
        // document.
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            json& devices = doc["deviceConnections"];
            // The lookup above creates a missing section as null. Anything that is not an array
            // becomes an empty one, so that push_back below has an array to work on.
            if (!devices.is_array()) devices = json::array();
            for (const auto& d : devices)
                if (d.is_object() && d.value("name", std::string()) == name)
                    return Refusal{409, "Device already exists"};
            // applyDeviceSecurity is handed the secret store, so it comes after the duplicate
            // check: a request that ends in 409 never reaches the store.
            if (ignored) {
                spdlog::warn(
                    "[ConfigController] Device '{}' driver '{}' does not use security -- ignoring the "
                    "request's security block",
                    name, driverOf(entry));
            } else if (const auto error = settings::applyDeviceSecurity(entry, block, &services_.secretStore)) {
                return Refusal{400, *error};
            }
            // The lambda holds entry by reference, so what applyDeviceSecurity changed in it is
            // also what gets started, audited and returned below.
            devices.push_back(entry);
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        try {
            // With no add hook the device is only saved. A throw is logged and goes no further,
            // because the entry is already stored and sending the request again would only meet
            // the 409 above.
            if (devices_.add) devices_.add(entry);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigController] Device '{}' saved but failed to start: {}", name, e.what());
        }
        // The empty "before" text marks a creation. The entry is masked for the audit trail just
        // as it is for the reply.
        auditChange(caller, req, "CREATE_DEVICE", name, "", settings::maskDevicePassword(entry).dump());
        json reply = settings::maskDevicePassword(entry);
        // Tells the client that the device was created without the security block it sent.
        if (ignored) reply["ignored"] = json::array({"security"});
        cb(configReply(reply, 201));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// Changes only what the body names; other members keep their stored values. The order is save,
// erase a password no longer needed, rebuild the live connection, audit, reply. Trouble in the
// erase or the rebuild is logged and does not undo the save.
void ConfigController::patchConfigDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = jsonBody(req);
    if (!body.is_object()) return cb(configError(400, "Invalid JSON body"));
    try {
        // Repeating the current name is fine: for device "PLC1" a body with "PLC1" passes and one
        // with "PLC2" gets the 400.
        if (body.contains("name") && memberText(body, "name") != name)
            return cb(configError(400, "A device cannot be renamed here — tags reference it by name (ADR-109)"));
        const json block = body.contains("security") ? body.at("security") : json();
        bool ignored = false;
        // Declared outside the lambda, like the values around it, because the erase, the rebuild
        // and the audit row need them after edit() has returned.
        std::optional<std::string> erasePassword;
        json before;
        json edited;
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            const auto devices = doc.find("deviceConnections");
            // Unlike create, a missing section is not added here: there is nothing to change, so
            // the answer is 404.
            if (devices == doc.end() || !devices->is_array()) return Refusal{404, "Device not found"};
            const auto stored = std::find_if(devices->begin(), devices->end(), [&](const json& d) {
                return d.is_object() && d.value("name", std::string()) == name;
            });
            if (stored == devices->end()) return Refusal{404, "Device not found"};
            // Two copies are taken. "before" stays untouched for the comparisons and the audit
            // row, while "edited" collects the changes, so a refusal halfway leaves the stored
            // entry as it was.
            before = *stored;
            edited = *stored;
            // get<bool>() throws for anything but a JSON boolean, so the string "true" is not
            // accepted as a switch.
            if (body.contains("enabled")) edited["enabled"] = body.at("enabled").get<bool>();
            for (const char* key : {"protocol", "endpoint"})
                if (body.contains(key)) edited[key] = memberText(body, key);
            if (const auto error = settings::applyDeviceFields(body, edited, services_.driverKeys))
                return Refusal{400, *error};
            // Only a change from opc-ua to another driver takes this branch. It drops the security
            // block; every other edit goes through the password and security rules in the else
            // branch.
            if (settings::isOpcUaDeviceEntry(before) && !settings::isOpcUaDeviceEntry(edited)) {
                ignored = !block.is_null();
                if (ignored)
                    spdlog::warn(
                        "[ConfigController] Device '{}' switched to driver '{}' -- ignoring the request's "
                        "security block, since security only applies to opc-ua devices",
                        name, driverOf(edited));
                // Only the name is noted here. The erase waits until edit() has accepted the
                // change, since a refused edit leaves an entry that still refers to that password.
                erasePassword = settings::storedDevicePasswordName(before);
                if (!erasePassword)
                    spdlog::info(
                        "[ConfigController] Device '{}' switched from opc-ua to '{}': dropped its security "
                        "block (no store entry to erase)",
                        name, driverOf(edited));
                // Removed from "edited" alone, so the audit row can still show the masked old
                // block next to the new entry.
                edited.erase("security");
            } else {
                // Compares the old and new entry and must come before applyDeviceSecurity, so that
                // this refusal happens before the secret store is involved.
                if (settings::needsPasswordAgain(before, edited, block))
                    return Refusal{400,
                                   "The device now points at a new endpoint: send its password again (a stored "
                                   "password is not offered to a new destination)"};
                if (settings::deviceIgnoresSecurity(edited, block)) {
                    ignored = true;
                    spdlog::warn(
                        "[ConfigController] Device '{}' driver '{}' does not use security -- ignoring the "
                        "request's security block",
                        name, driverOf(edited));
                } else if (const auto error = settings::applyDeviceSecurity(edited, block, &services_.secretStore)) {
                    return Refusal{400, *error};
                }
            }
            *stored = edited;
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        if (erasePassword) {
            try {
                // By now the saved entry has no security block. If the erase fails, a store entry
                // is left over but the device settings are right, hence a warning and not an
                // error.
                services_.secretStore.remove(*erasePassword);
                spdlog::info("[ConfigController] Device '{}' switched from opc-ua to '{}': erased stored password '{}'",
                             name, driverOf(edited), *erasePassword);
            } catch (const std::exception& e) {
                spdlog::warn(
                    "[ConfigController] Device '{}' switched from opc-ua to '{}', but could not erase stored "
                    "password '{}': {}",
                    name, driverOf(edited), *erasePassword, e.what());
            }
        }
        // Starts as true because with no replace hook, or with one that throws, no running
        // connection is known to use the new settings.
        bool appliesOnRestart = true;
        try {
            if (devices_.replace) {
                // No running connection was rebuilt from the entry (a disabled
                // device included): what it says takes effect at the next start.
                const bool rebuilt = devices_.replace(name, edited);
                // A rebuilt connection gives false. A disabled device, for which replace returns
                // false, gives true, and the check below keeps it from being logged as a problem.
                appliesOnRestart = !rebuilt;
                // A device switched off is stopped because it was asked to be.
                const auto enabled = edited.find("enabled");
                // A missing or non-boolean "enabled" does not count as switched off, so a failed
                // rebuild of such an entry is still logged.
                const bool switchedOff = enabled != edited.end() && enabled->is_boolean() && !enabled->get<bool>();
                if (appliesOnRestart && !switchedOff)
                    spdlog::warn(
                        "[ConfigController] Device '{}' saved, but the edited entry could not be rebuilt — "
                        "the device is stopped until the settings are corrected or Kordo restarts",
                        name);
            }
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigController] Device '{}' saved but the live rebuild failed: {}", name, e.what());
        }
        auditChange(caller, req, "UPDATE_DEVICE", name, settings::maskDevicePassword(before).dump(),
                    settings::maskDevicePassword(edited).dump());
        json reply{{"saved", true}, {"appliesOnRestart", appliesOnRestart}};
        if (ignored) reply["ignored"] = json::array({"security"});
        cb(configReply(reply));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// Takes the entry out of the document first, then erases its password and stops the connection.
// Once the entry is gone, failures in the later steps are only logged.
void ConfigController::deleteConfigDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    try {
        std::optional<std::string> storedPassword;
        json removed;
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            json& devices = doc["deviceConnections"];
            if (!devices.is_array()) devices = json::array();
            json kept = json::array();
            for (const auto& d : devices) {
                const bool match = d.is_object() && d.value("name", std::string()) == name;
                // removed is null until the first match, so the audit row and the password name
                // come from the first entry with this name, while every match is left out of
                // "kept".
                if (match && removed.is_null()) {
                    removed = d;
                    storedPassword = settings::storedDevicePasswordName(d);
                }
                if (!match) kept.push_back(d);
            }
            // Equal sizes mean nothing matched: with three devices and one match, "kept" holds
            // two, while three against three gives the 404.
            if (kept.size() == devices.size()) return Refusal{404, "Device not found"};
            devices = std::move(kept);
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        // Stays empty when the entry named no stored password; then there is nothing to erase.
        if (storedPassword) {
            try {
                services_.secretStore.remove(*storedPassword);
            } catch (const std::exception& e) {
                spdlog::warn("[ConfigController] Device '{}' removed, but could not erase stored password '{}': {}",
                             name, *storedPassword, e.what());
            }
        }
        try {
            if (devices_.remove) devices_.remove(name);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigController] Device '{}' removed from config but the live teardown failed: {}", name,
                         e.what());
        }
        // The empty "after" text marks a deletion, the reverse of what create writes.
        auditChange(caller, req, "DELETE_DEVICE", name, settings::maskDevicePassword(removed).dump(), "");
        cb(configReply(json::object()));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

}  // namespace arvane::api
