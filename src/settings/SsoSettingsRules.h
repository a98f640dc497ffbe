#pragma once
// The "sso" section of the gateway document: its normal form, the checks of
// a change, and the change ceiling that keeps a caller from using single
// sign-on to hand out a role above their own. Pure apart from the role tests
// the caller supplies.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::settings {

inline constexpr const char* kSsoClientSecretName = "sso-client-secret";

// What the ceiling asks about the caller and the gateway's roles.
struct SsoRoleJudge {
    bool canManageUsers = false;
    std::function<bool(const std::string& role)> roleExists;
    std::function<bool(const std::string& role)> canAssignRole;
};

bool isKnownSsoField(const std::string& name);
// The thirteen fields with their defaults; other members dropped. Throws when
// a known field has the wrong JSON type.
nlohmann::json normaliseSsoSection(const nlohmann::json& value);
nlohmann::json normaliseSsoSectionKeepingExtras(const nlohmann::json& value);
// The client secret shown as the mask when one is set.
nlohmann::json redactSsoClientSecret(nlohmann::json section);

// The stored section with the request's fields merged in, or none with the
// reasons in `errors`. "clientSecret" is left as stored; `newSecret` tells
// what the request asked of it: none to keep it, a text to set (empty: remove).
std::optional<nlohmann::json> validateAndMergeSsoConfig(const nlohmann::json& stored, const nlohmann::json& body,
                                                        const std::function<bool(const std::string&)>& roleExists,
                                                        std::vector<std::string>& errors,
                                                        std::optional<std::string>& newSecret);

// Why a merged section cannot be saved as it stands (the issuer must be an
// https:// address: sign-in refuses any other); none when it can.
std::optional<std::string> ssoSectionError(const nlohmann::json& section);

std::set<std::string> ssoNewlyGrantedRoles(const nlohmann::json& stored, const nlohmann::json& incoming);
std::vector<std::string> ssoChangedFields(const nlohmann::json& stored, const nlohmann::json& incoming, bool replace);
bool ssoMapsUsersAboveCaller(const SsoRoleJudge& judge, const nlohmann::json& section);
// The first field whose change the caller may not make; empty when allowed.
std::string ssoRefusedChangeField(const SsoRoleJudge& judge, const nlohmann::json& stored,
                                  const nlohmann::json& incoming, bool replace);

}  // namespace arvane::settings
