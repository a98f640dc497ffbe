/*
 * Turns the outbound HTTP and SMTP checks into an optional error text, where no value means the
 * section is accepted.
 */
#include "settings/OutboundSectionRules.h"

#include <nlohmann/json.hpp>

#include "core/config/SecretReference.h"
#include "outbound/OutboundPolicy.h"

namespace arvane::settings {

using nlohmann::json;

// Parses the section just to learn whether it is valid; the parsed policy is discarded.
std::optional<std::string> outboundHttpSectionError(const json& section) {
    std::string error;
    if (outbound::parsePolicy(section, &error)) return std::nullopt;
    return error;
}

std::optional<std::string> smtpSectionError(const json& value) {
    if (!value.is_object()) return std::nullopt;
    // A missing or non-boolean flag takes the fallback, so useTls counts as on and allowPlainLogin
    // as off unless the section says otherwise.
    const auto flag = [&](const char* key, bool fallback) {
        const auto it = value.find(key);
        return it != value.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    const auto username = value.find("username");
    const auto password = value.find("password");
    // Either a user name or a password makes it a login, and a secret reference counts as a
    // password without being resolved.
    const bool login =
        (username != value.end() && username->is_string() && !username->get_ref<const std::string&>().empty()) ||
        (password != value.end() && (core::secretReferenceName(*password).has_value() ||
                                     (password->is_string() && !password->get_ref<const std::string&>().empty())));
    if (plainLoginRefused(login, flag("useTls", true), flag("allowPlainLogin", false))) return kPlainLoginRefusal;
    return std::nullopt;
}

}  // namespace arvane::settings
