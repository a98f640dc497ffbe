/*
 * Normalises, checks and compares the JSON section that configures single sign-on, and decides
 * whether a caller may change it. Stored data goes through normaliseSsoSection, which fills in
 * defaults, so the merge and the change comparison both start from a complete section.
 * validateAndMergeSsoConfig lays a request over that form and ends with ssoSectionError, which
 * judges the merged addresses. ssoRefusedChangeField is separate: it looks at newly granted roles
 * first, then at what the stored section already grants. The functions share no mutable state, and
 * role lookups come from the callbacks passed in.
 */
#include "settings/SsoSettingsRules.h"

#include <algorithm>
#include <string_view>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/config/SecretReference.h"
#include "security/oidc/OidcHttp.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

// One plain text field and the value it takes when absent. The table drives both isKnownSsoField
// and normaliseSsoSection, but validateAndMergeSsoConfig names its fields itself. A row added here
// alone would therefore be accepted in a request without its value being merged.
struct TextField {
    const char* name;
    const char* fallback;
};
constexpr TextField kTextFields[] = {
    {"displayName", "SSO"},   {"issuer", ""},        {"clientId", ""},        {"publicBaseUrl", ""},
    {"usernameClaim", "preferred_username"},         {"groupsClaim", "groups"}, {"defaultRole", ""},
    {"loginPresentation", "local"},                  {"idpCaCertPath", ""},
};
// Known fields that need their own handling in normaliseSsoSection. clientSecret is here and not
// among the text fields because its stored value may be a secret reference instead of a string.
constexpr const char* kOtherFields[] = {"enabled", "clientSecret", "scopes", "roleMappings"};

// Lenient read: a non-object, a missing key or a non-string value all give the fallback. The role
// and address checks use it so that malformed members do not throw there, unlike the get calls in
// normaliseSsoSection.
std::string textOr(const json& object, const char* key, const std::string& fallback = {}) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Roles the section hands out: its default role and every mapped role.
std::vector<std::string> grantedRoles(const json& section) {
    std::vector<std::string> roles;
    if (!section.is_object()) return roles;
    // An empty defaultRole means that no default role is set, so it is not counted as a grant.
    if (const auto role = textOr(section, "defaultRole"); !role.empty()) roles.push_back(role);
    if (const auto maps = section.find("roleMappings"); maps != section.end() && maps->is_array())
        for (const auto& m : *maps)
            if (m.is_object() && m.contains("role") && m["role"].is_string()) roles.push_back(m["role"].get<std::string>());
    return roles;
}

}  // namespace

// The comparison is exact and case-sensitive, so "clientID" is not the known field "clientId".
bool isKnownSsoField(const std::string& name) {
    for (const auto& f : kTextFields)
        if (name == f.name) return true;
    return std::any_of(std::begin(kOtherFields), std::end(kOtherFields), [&](const char* f) { return name == f; });
}

json normaliseSsoSection(const json& value) {
    // A null or otherwise non-object section is read as an empty object and gives the full set of
    // defaults.
    const json source = value.is_object() ? value : json::object();
    json out = json::object();
    out["enabled"] = source.contains("enabled") ? source.at("enabled").get<bool>() : false;
    // The default applies only when the key is absent. A key that is present with null or a number
    // makes get throw.
    for (const auto& f : kTextFields)
        out[f.name] = source.contains(f.name) ? source.at(f.name).get<std::string>() : std::string(f.fallback);
    // Copied without a type check, so a secret reference passes through unchanged.
    out["clientSecret"] = source.contains("clientSecret") ? source.at("clientSecret") : json("");
    // Unlike the text fields, a scopes value that is not an array does not throw but gives the
    // defaults. An empty array does the same: [] becomes the three scopes below.
    const auto scopes = source.find("scopes");
    out["scopes"] = scopes != source.end() && scopes->is_array() && !scopes->empty()
                        ? *scopes
                        : json::array({"openid", "profile", "email"});
    const auto maps = source.find("roleMappings");
    out["roleMappings"] = maps != source.end() && maps->is_array() ? *maps : json::array();
    return out;
}

json normaliseSsoSectionKeepingExtras(const json& value) {
    json out = normaliseSsoSection(value);
    // The guard matters because items() on an array would yield its indexes as keys, and "0" or
    // "1" would end up as members. Known names are skipped so that the raw value does not
    // overwrite the normalised one.
    if (value.is_object())
        for (const auto& [key, member] : value.items())
            if (!isKnownSsoField(key)) out[key] = member;
    return out;
}

// Works on its own copy, so the caller's section keeps the real value.
json redactSsoClientSecret(json section) {
    if (!section.is_object()) return section;
    const auto it = section.find("clientSecret");
    if (it == section.end()) return section;
    // An empty string stays empty, which lets a reader tell "no secret" from a masked one.
    // validateAndMergeSsoConfig recognises the mask when it is sent back and takes it as no
    // change.
    if (core::isSecretReference(*it) || (it->is_string() && !it->get_ref<const std::string&>().empty()))
        *it = std::string(core::kCredentialMask);
    return section;
}

// Field errors are collected so that one answer can list several of them. newSecret may already be
// set when a later check fails, so act on it only when a section is returned.
std::optional<json> validateAndMergeSsoConfig(const json& stored, const json& body,
                                              const std::function<bool(const std::string&)>& roleExists,
                                              std::vector<std::string>& errors, std::optional<std::string>& newSecret) {
    // Both outputs are reset first, because an entry left in errors from an earlier call would
    // make a good request fail.
    errors.clear();
    newSecret.reset();
    if (!body.is_object()) {
        errors.push_back("body must be a JSON object");
        return std::nullopt;
    }
    for (const auto& [key, value] : body.items())  // object keys come sorted
        if (!isKnownSsoField(key)) errors.push_back("unknown field: " + key);
    if (!errors.empty()) return std::nullopt;

    // Members of the stored section that are not known fields are dropped here. A stored text
    // field of the wrong type throws instead of adding to errors.
    json merged = normaliseSsoSection(stored);
    if (body.contains("enabled")) {
        if (body["enabled"].is_boolean()) merged["enabled"] = body["enabled"];
        else errors.push_back("enabled must be a boolean");
    }
    for (const char* name :
         {"displayName", "issuer", "clientId", "publicBaseUrl", "usernameClaim", "groupsClaim", "idpCaCertPath"}) {
        if (!body.contains(name)) continue;
        if (body[name].is_string()) merged[name] = body[name];
        else errors.push_back(std::string(name) + " must be a string");
    }
    // The secret never enters merged; it leaves through newSecret alone. The mask leaves newSecret
    // unset, "" sets it to an empty text, and "abc" sets it to "abc".
    if (body.contains("clientSecret")) {
        if (body["clientSecret"].is_string()) {
            const auto& text = body["clientSecret"].get_ref<const std::string&>();
            if (text != core::kCredentialMask) newSecret = text;
        } else {
            errors.push_back("clientSecret must be a string");
        }
    }
    if (body.contains("loginPresentation")) {
        const auto& value = body["loginPresentation"];
        if (!value.is_string()) {
            // The match is case-sensitive, so "SSO" is refused. The text declared in this
            // condition is still in scope in the last branch, which stores it.
            errors.push_back("loginPresentation must be a string");
        } else if (const auto text = value.get<std::string>(); text != "local" && text != "sso" && text != "both") {
            errors.push_back("loginPresentation must be one of: local, sso, both (got '" + text + "')");
        } else {
            merged["loginPresentation"] = text;
        }
    }
    if (body.contains("scopes")) {
        const auto& scopes = body["scopes"];
        // An empty array passes all_of and is merged as []. normaliseSsoSection later reads such a
        // value as the default scopes.
        if (scopes.is_array() && std::all_of(scopes.begin(), scopes.end(), [](const json& s) { return s.is_string(); }))
            merged["scopes"] = scopes;
        else errors.push_back("scopes must be an array of strings");
    }
    // The role is checked even when the request does not mention it. If the stored default role no
    // longer exists, an unrelated change fails until the request sends another role or "". An
    // empty roleExists callback makes any non-empty role unknown.
    std::string defaultRole = merged["defaultRole"].get<std::string>();
    if (body.contains("defaultRole")) {
        if (body["defaultRole"].is_string()) defaultRole = body["defaultRole"].get<std::string>();
        else errors.push_back("defaultRole must be a string");
    }
    merged["defaultRole"] = defaultRole;
    if (!defaultRole.empty() && !(roleExists && roleExists(defaultRole)))
        errors.push_back("defaultRole references unknown role: " + defaultRole);
    if (body.contains("roleMappings")) {
        const auto& maps = body["roleMappings"];
        if (!maps.is_array()) {
            errors.push_back("roleMappings must be an array");
        } else {
            // Entries are rebuilt with just group and role, so extra members are not saved. One
            // bad entry keeps the whole list from being merged, while an empty array clears the
            // stored mappings.
            json accepted = json::array();
            bool allAccepted = true;
            for (const auto& m : maps) {
                if (!m.is_object() || !m.contains("group") || !m["group"].is_string() || !m.contains("role") ||
                    !m["role"].is_string()) {
                    errors.push_back("roleMappings entries must be {group: string, role: string} objects");
                    allAccepted = false;
                    continue;
                }
                const std::string role = m["role"].get<std::string>();
                if (!(roleExists && roleExists(role))) {
                    errors.push_back("roleMappings references unknown role: " + role);
                    allAccepted = false;
                    continue;
                }
                accepted.push_back(json{{"group", m["group"]}, {"role", role}});
            }
            if (allAccepted) merged["roleMappings"] = std::move(accepted);
        }
    }
    // Runs on the merged section, so a stored address counts too: a request with only "enabled"
    // still fails if the stored issuer is not acceptable. It is skipped after field errors, when
    // merged may lack parts of the request.
    if (errors.empty())
        if (auto refused = ssoSectionError(merged)) errors.push_back(std::move(*refused));
    if (!errors.empty()) return std::nullopt;
    return merged;
}

namespace {

// The host of an http:// address names this machine itself: only the
// canonical loopback spellings count, never forms a resolver reads otherwise.
bool namesLoopbackOverHttp(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme) return false;
    std::string_view rest = url.substr(kScheme.size());
    // Keeps only the authority, up to the first path, query or fragment sign.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User information must be refused before the port is cut off. In "localhost:x@other" the text
    // before the first colon is "localhost", yet the host is "other".
    if (rest.find('@') != std::string_view::npos) return false;
    std::string_view host = rest;
    // A bracketed IPv6 host contains colons itself, so it is handled before the port cut below.
    // "[::1]" and "[::1]:8080" pass, while "[::1]x" is refused.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        host = host.substr(0, close + 1);
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    // 127.0.0.0/8 in four plain decimal parts, no leading zeros.
    int parts = 0;
    std::size_t at = 0;
    // The bound is <= so that a trailing dot is still seen: "127.0.0.1." has size 10, at becomes
    // 10, and the empty fifth part is refused. An empty host fails in the same way on the first
    // pass.
    while (at <= host.size()) {
        const std::size_t end = std::min(host.find('.', at), host.size());
        const std::string_view part = host.substr(at, end - at);
        // The length limit and the digit test must come before stoi, which throws on text without
        // leading digits and on values out of range.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        const int value = std::stoi(std::string(part));
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        at = end + 1;
        if (end == host.size()) break;
    }
    // Short forms are refused: "127.1" has two parts, though some resolvers expand it to a
    // loopback address.
    return parts == 4;
}

}  // namespace

// Missing, non-string and empty addresses count as not set and pass. The issuer is judged first,
// and just one reason is returned.
std::optional<std::string> ssoSectionError(const json& section) {
    const std::string issuer = textOr(section, "issuer");
    // Sign-in only ever talks to an https:// provider; a section that names
    // another would fail every sign-in long after it was saved.
    if (!issuer.empty() && !security::oidc::isAcceptedProviderUrl(issuer))
        return "issuer must be an https:// address (got '" + issuer +
               "'): sign-in never talks to a provider over plain HTTP";
    // The provider sends the sign-in code to this address: over plain HTTP
    // anyone on the way could take it, unless it never leaves the machine.
    const std::string base = textOr(section, "publicBaseUrl");
    if (!base.empty() && !security::oidc::isAcceptedProviderUrl(base) && !namesLoopbackOverHttp(base))
        return "publicBaseUrl must be an https:// address (got '" + base +
               "'): the sign-in code is sent to it; plain HTTP is accepted only for a loopback address";
    return std::nullopt;
}

// Compares whole (group, role) pairs, not role names alone. If the stored section maps "ops" to
// "admin" and the incoming one adds "staff" to "admin", the result holds "admin", because new
// people receive it. Removed mappings do not count.
std::set<std::string> ssoNewlyGrantedRoles(const json& stored, const json& incoming) {
    std::set<std::string> roles;
    if (!incoming.is_object()) return roles;
    const json base = stored.is_object() ? stored : json::object();
    const std::string baseDefault = textOr(base, "defaultRole");
    if (const auto role = textOr(incoming, "defaultRole"); !role.empty() && role != baseDefault) roles.insert(role);
    const auto maps = incoming.find("roleMappings");
    if (maps == incoming.end() || !maps->is_array()) return roles;
    std::set<std::pair<std::string, std::string>> basePairs;
    if (const auto old = base.find("roleMappings"); old != base.end() && old->is_array())
        for (const auto& m : *old)
            if (m.is_object()) {
                auto group = textOr(m, "group");
                // A stored entry with a missing, non-string or empty group is left out, so it
                // cannot make an incoming grant count as old.
                if (!group.empty()) basePairs.emplace(std::move(group), textOr(m, "role"));
            }
    for (const auto& m : *maps)
        if (m.is_object() && m.contains("group") && m["group"].is_string() && m.contains("role") && m["role"].is_string() &&
            basePairs.count({m["group"].get<std::string>(), m["role"].get<std::string>()}) == 0)
            roles.insert(m["role"].get<std::string>());
    return roles;
}

// The stored side is normalised first, so a field given its default counts as unchanged: stored {}
// against a displayName of "SSO" gives no change. With replace, fields missing from incoming fall
// back to their defaults and may count as changed; without it they keep the stored value.
std::vector<std::string> ssoChangedFields(const json& stored, const json& incoming, bool replace) {
    const json before = normaliseSsoSectionKeepingExtras(stored);
    json after;
    if (replace) {
        after = normaliseSsoSectionKeepingExtras(incoming);
    } else {
        after = before;
        if (incoming.is_object())
            for (const auto& [key, value] : incoming.items()) after[key] = value;
    }
    // The mask stands for the secret already stored, so the stored value is put back before the
    // comparison.
    if (after.contains("clientSecret") && after["clientSecret"] == std::string(core::kCredentialMask))
        after["clientSecret"] = before.contains("clientSecret") ? before["clientSecret"] : json(nullptr);
    std::vector<std::string> changed;
    // This pass finds altered and removed fields, and the next one finds added fields, so no name
    // is listed twice.
    for (const auto& [key, value] : before.items())
        if (!after.contains(key) || after[key] != value) changed.push_back(key);
    for (const auto& [key, value] : after.items())
        if (!before.contains(key)) changed.push_back(key);
    // The two passes are joined in sequence, so sorting is needed to make the first name, which
    // ssoRefusedChangeField returns, the alphabetically first one.
    std::sort(changed.begin(), changed.end());
    return changed;
}

bool ssoMapsUsersAboveCaller(const SsoRoleJudge& judge, const json& section) {
    // A role name that does not exist is skipped. An empty canAssignRole callback counts as not
    // being allowed to assign the role.
    for (const auto& role : grantedRoles(section))
        if (judge.roleExists && judge.roleExists(role) && !(judge.canAssignRole && judge.canAssignRole(role)))
            return true;
    return false;
}

std::string ssoRefusedChangeField(const SsoRoleJudge& judge, const json& stored, const json& incoming, bool replace) {
    // The set is sorted, so when several roles are refused, the alphabetically first one decides
    // the field returned.
    for (const auto& role : ssoNewlyGrantedRoles(stored, incoming)) {
        // The set holds role names without their source, so the field is worked out again here. A
        // role that is new both as default and in a mapping is reported as defaultRole.
        const bool isDefault = textOr(incoming, "defaultRole") == role &&
                               (!stored.is_object() || textOr(stored, "defaultRole") != role);
        const std::string field = isDefault ? "defaultRole" : "roleMappings";
        // Without the right to manage users any new grant is refused, even of a role the caller
        // could assign.
        if (!judge.canManageUsers) return field;
        if (judge.roleExists && judge.roleExists(role) && !(judge.canAssignRole && judge.canAssignRole(role)))
            return field;
    }
    // When the stored section already hands out a role the caller may not assign, any change is
    // refused, even to displayName. Fields such as issuer or groupsClaim can alter who receives
    // that role without touching the mappings.
    if (ssoMapsUsersAboveCaller(judge, stored)) {
        const auto changed = ssoChangedFields(stored, incoming, replace);
        if (!changed.empty()) return changed.front();
    }
    return {};
}

}  // namespace arvane::settings
