/*
 * Turns a client's edit of one device connection into changes on its JSON entry, and decides when
 * a stored password must be entered again. The order of steps matters: a new secret's name is
 * derived from the entry's name, and the OPC UA test reads the driver and endpoint, so those
 * members must be in place before applyDeviceSecurity or needsPasswordAgain looks at them.
 * Passwords go through the secret store on the way in and are shown as a mask on the way out, so
 * needsPasswordAgain treats a returned mask as no new password.
 */
#include "settings/DeviceEntryRules.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/ISecretStore.h"
#include "core/base/JsonMember.h"
#include "core/config/SecretReference.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

// Both bounds are inclusive and 32-bit, so a value that passes the range check also fits the cast
// in applyDeviceFields.
struct IntegerField {
    const char* name;
    std::int32_t low;
    std::int32_t high;
};
constexpr IntegerField kIntegerFields[] = {{"timeoutMs", 1, 3600000},
                                           {"pollRateMs", 1, 3600000},
                                           {"unitId", 1, 247},
                                           {"port", 1, 65535},
                                           {"rack", 0, 7},
                                           {"slot", 0, 31},
                                           {"pduSize", 1, 65535},
                                           {"localNode", 0, 255},
                                           {"remoteNode", 0, 255},
                                           {"maxWordsPerRead", 1, 990},
                                           {"maxObjectsPerRequest", 1, 255},
                                           {"writePriority", 1, 16},
                                           {"masterAddress", 0, 65519},
                                           {"outstationAddress", 0, 65519},
                                           {"reconnectDelayMs", 1, 3600000},
                                           {"eventPollEveryNCycles", 1, 1000000},
                                           {"selectTimeoutMs", 1, 3600000},
                                           {"maxConcurrentReads", 1, 1000}};
// A client that wants to leave one of these unchanged omits the key, since an empty text is
// refused.
constexpr const char* kTextFields[] = {"kordo", "path", "plcType", "family", "controlMode", "transport"};

std::optional<std::int64_t> integral(const json& value) {
    if (value.is_number_integer()) {
        // Clamping instead of failing gives a huge integer the range message, as every field's
        // high lies below INT64_MAX: 18446744073709551615 for port reports "port must be 1-65535",
        // not "port must be an integer".
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return INT64_MAX;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A member of an entry as text; nothing for an entry that is not an object.
std::string entryText(const json& entry, const char* key) {
    return entry.is_object() ? core::memberText(entry, key) : std::string();
}

}  // namespace

// Each field is written as soon as it passes, so a bad port is reported after the driver and byte
// order have already changed in the entry. A caller that needs the old entry after an error must
// pass a copy.
std::optional<std::string> applyDeviceFields(const json& request, json& entry,
                                             std::span<const std::string> driverKeys) {
    if (request.contains("driver")) {
        const auto driver = core::memberText(request, "driver");
        if (std::find(driverKeys.begin(), driverKeys.end(), driver) == driverKeys.end())
            return "Unknown driver: " + driver;
        entry["driver"] = driver;
    }
    for (const char* key : {"wordOrder", "byteOrder"}) {
        if (!request.contains(key)) continue;
        const auto order = core::memberText(request, key);
        if (order != "big" && order != "little") return std::string(key) + " must be \"big\" or \"little\"";
        entry[key] = order;
    }
    for (const auto& field : kIntegerFields) {
        if (!request.contains(field.name)) continue;
        // Null does not clear a field here: integral finds no number in it and the request is
        // refused.
        const auto n = integral(request.at(field.name));
        if (!n) return std::string(field.name) + " must be an integer";
        if (*n < field.low || *n > field.high)
            return std::string(field.name) + " must be " + std::to_string(field.low) + "-" + std::to_string(field.high);
        entry[field.name] = static_cast<std::int32_t>(*n);
    }
    for (const char* key : kTextFields) {
        if (!request.contains(key)) continue;
        auto value = core::memberText(request, key);
        if (value.empty()) return std::string(key) + " must not be empty";
        entry[key] = std::move(value);
    }
    return std::nullopt;
}

bool isOpcUaDeviceEntry(const json& entry) {
    const auto driver = entryText(entry, "driver");
    if (driver == "opc-ua") return true;
    // Without a driver the endpoint decides: rfind from position 0 is a prefix test, so "opc."
    // must stand at the very start. A named driver other than opc-ua overrules the endpoint.
    return driver.empty() && entryText(entry, "endpoint").rfind("opc.", 0) == 0;
}

bool deviceIgnoresSecurity(const json& entry, const json& block) {
    return !block.is_null() && !isOpcUaDeviceEntry(entry);
}

std::string deviceSecretName(const std::string& deviceName, const core::ISecretStore* store) {
    const std::string base = "device-" + core::slugifySecretName(deviceName) + "-password";
    // Without a store there are no names to collide with, so the base name is used as it is.
    if (store == nullptr) return base;
    const auto names = store->list();
    return core::uniqueSecretName(base, std::set<std::string>(names.begin(), names.end()));
}

std::optional<std::string> storedDevicePasswordName(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto security = entry.find("security");
    if (security == entry.end() || !security->is_object()) return std::nullopt;
    const auto password = security->find("password");
    if (password == security->end()) return std::nullopt;
    return core::secretReferenceName(*password);
}

std::optional<std::string> applyDeviceSecurity(json& entry, const json& block, core::ISecretStore* store) {
    if (block.is_null()) return std::nullopt;
    if (!block.is_object()) return "security must be an object";
    if (block.contains("username") && !block.at("username").is_string()) return "security.username must be a string";
    if (block.contains("password") && !block.at("password").is_string()) return "security.password must be a string";
    // The changes are made on a copy that replaces the entry's section last, so its other members
    // survive and an exception on the way leaves the entry as it was.
    const auto current = entry.find("security");
    json security = current != entry.end() && current->is_object() ? *current : json::object();
    if (block.contains("username")) security["username"] = block.at("username");
    const json stored = security.contains("password") ? security.at("password") : json();
    // Stays empty when the request has no password key, which keeps that case apart from a
    // password sent as empty text.
    std::optional<std::string> incoming;
    if (block.contains("password")) incoming = block.at("password").get<std::string>();
    const auto referenced = core::secretReferenceName(stored);
    // A password already held by reference keeps its secret name, even if the device has since
    // been renamed; a new name is made when there is no reference yet.
    const std::string name = referenced ? *referenced : deviceSecretName(entryText(entry, "name"), store);
    security["password"] = core::storeCredentialField(stored, incoming, name, store);
    entry["security"] = std::move(security);
    return std::nullopt;
}

namespace {

// The host part of an endpoint URL, or the whole text when it has no scheme.
std::string destinationOf(const json& entry) {
    std::string endpoint = entryText(entry, "endpoint");
    const auto scheme = endpoint.find("://");
    if (scheme != std::string::npos) endpoint.erase(0, scheme + 3);
    // The port and path stay in the text: a scheme followed by plant:4840/ua, with no host member,
    // gives "plant:4840/ua|". Changing the port therefore counts as a new destination, while
    // changing the scheme alone does not.
    return endpoint + "|" + entryText(entry, "host");
}

}  // namespace

bool needsPasswordAgain(const json& stored, const json& edited, const json& block) {
    if (!isOpcUaDeviceEntry(stored) || !isOpcUaDeviceEntry(edited)) return false;
    const auto security = stored.find("security");
    if (security == stored.end() || !security->is_object()) return false;
    const auto password = security->find("password");
    const bool holdsPassword =
        password != security->end() &&
        (core::isSecretReference(*password) || (password->is_string() && !password->get<std::string>().empty()));
    if (!holdsPassword || destinationOf(stored) == destinationOf(edited)) return false;
    if (block.is_object() && block.contains("password") && block.at("password").is_string()) {
        const auto sent = block.at("password").get<std::string>();
        // maskDevicePassword shows clients the mask, so getting it back means the password was not
        // retyped. Any other text, the empty one included, counts as sent.
        return sent == core::kCredentialMask;
    }
    return true;
}

json maskDevicePassword(const json& entry) {
    json masked = entry;
    if (!masked.is_object()) return masked;
    const auto security = masked.find("security");
    if (security == masked.end() || !security->is_object()) return masked;
    // When the key is missing, operator[] adds a null password to the copy, which then shows as
    // empty text like any password that is not held.
    json& password = (*security)["password"];
    const bool held =
        core::isSecretReference(password) || (password.is_string() && !password.get<std::string>().empty());
    password = held ? std::string(core::kCredentialMask) : std::string();
    return masked;
}

}  // namespace arvane::settings
