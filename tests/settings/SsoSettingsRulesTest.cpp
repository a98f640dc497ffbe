// The single sign-on section: its normal form, the checks of a change and
// the ceiling that keeps a caller from granting a role above their own.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/SsoSettingsRules.h"
#include "core/config/SecretReference.h"

namespace arvane::settings {
namespace {

using nlohmann::json;
// Held as a std::string so it can go into a JSON body and be compared with a JSON value; the tests
// below use it both as the redacted output and as the input that means "leave the secret alone".
const std::string kSsoMask(core::kCredentialMask);

// Stands in for the role store. "Ghost" and "Gone" are absent on purpose, so they serve as the
// unknown roles in the cases below.
bool knownRole(const std::string& role) { return role == "Admin" || role == "Operator" || role == "Viewer"; }

// Builds a caller who may assign any role but Admin. The manageUsers flag varies on its own,
// because assigning a role through this section needs both: with the flag off even Operator is
// refused as a default role, with it on Operator passes and Admin is still refused.
SsoRoleJudge judge(bool manageUsers) {
    SsoRoleJudge j;
    j.canManageUsers = manageUsers;
    j.roleExists = knownRole;
    j.canAssignRole = [](const std::string& role) { return role != "Admin"; };
    return j;
}

TEST(SsoSettingsRulesTest, NormalFormAndMask) {
    // An empty section comes back with each field filled in, so this value also serves as the
    // expected result for the next input.
    const json defaults = normaliseSsoSection(json::object());
    EXPECT_EQ(defaults, json::parse(R"({"enabled": false, "displayName": "SSO", "issuer": "", "clientId": "",
        "clientSecret": "", "publicBaseUrl": "", "usernameClaim": "preferred_username", "groupsClaim": "groups",
        "defaultRole": "", "loginPresentation": "local", "idpCaCertPath": "", "scopes": ["openid", "profile", "email"],
        "roleMappings": []})"));
    // Normalising turns an empty scope list back into the three defaults and drops a key it does
    // not know. The merge further down differs: there an empty list stays empty.
    EXPECT_EQ(normaliseSsoSection({{"scopes", json::array()}, {"extra", 1}}), defaults);
    EXPECT_EQ(normaliseSsoSectionKeepingExtras({{"extra", 1}})["extra"], 1);
    // A value of the wrong type is not converted: the text "yes" for a boolean ends in a JSON
    // exception, which a caller has to expect.
    EXPECT_THROW(normaliseSsoSection({{"enabled", "yes"}}), json::exception);

    // A reference to a stored secret and a plain text secret give the same mask, so the output
    // does not show which form is kept. An empty secret stays empty, which lets a reader tell
    // "none set" from "set".
    EXPECT_EQ(redactSsoClientSecret({{"clientSecret", {{"secret", "sso-client-secret"}}}})["clientSecret"], kSsoMask);
    EXPECT_EQ(redactSsoClientSecret({{"clientSecret", "plain"}})["clientSecret"], kSsoMask);
    EXPECT_EQ(redactSsoClientSecret({{"clientSecret", ""}})["clientSecret"], "");
}

TEST(SsoSettingsRulesTest, ChangesAreCheckedAsAWhole) {
    const struct {
        json body;
        // The whole list in its exact order. Unknown fields come sorted by key, alpha before zeta,
        // and end the check there: the wrong type of "enabled" in the same body is not listed.
        // With known fields the check goes on and gathers each wrong type, and a roleMappings
        // array reports a malformed entry as well as an unknown role.
        std::vector<std::string> errors;
    } cases[] = {
        {json::array(), {"body must be a JSON object"}},
        {{{"zeta", 1}, {"alpha", 2}, {"enabled", "no"}}, {"unknown field: alpha", "unknown field: zeta"}},
        {{{"enabled", 1}, {"issuer", 5}, {"clientSecret", 7}},
         {"enabled must be a boolean", "issuer must be a string", "clientSecret must be a string"}},
        {{{"loginPresentation", "SSO"}}, {"loginPresentation must be one of: local, sso, both (got 'SSO')"}},
        {{{"scopes", {"openid", 3}}}, {"scopes must be an array of strings"}},
        {{{"defaultRole", "Ghost"}}, {"defaultRole references unknown role: Ghost"}},
        // Sign-in never talks to a provider over plain HTTP: refused at save, not at the first sign-in.
        {{{"issuer", "http://idp.example"}},
         {"issuer must be an https:// address (got 'http://idp.example'): sign-in never talks to a provider over "
          "plain HTTP"}},
        {{{"issuer", "idp.example"}},
         {"issuer must be an https:// address (got 'idp.example'): sign-in never talks to a provider over plain HTTP"}},
        {{{"publicBaseUrl", "http://gateway.plant.example"}},
         {"publicBaseUrl must be an https:// address (got 'http://gateway.plant.example'): the sign-in code is sent "
          "to it; plain HTTP is accepted only for a loopback address"}},
        // Spellings a resolver reads as another host are not loopback.
        {{{"publicBaseUrl", "http://0127.0.0.1:8080"}},
         {"publicBaseUrl must be an https:// address (got 'http://0127.0.0.1:8080'): the sign-in code is sent to it; "
          "plain HTTP is accepted only for a loopback address"}},
        {{{"publicBaseUrl", "http://127.0.0.1@evil.example"}},
         {"publicBaseUrl must be an https:// address (got 'http://127.0.0.1@evil.example'): the sign-in code is sent "
          "to it; plain HTTP is accepted only for a loopback address"}},
        {{{"roleMappings", {{{"group", "g"}}, {{"group", "h"}, {"role", "Ghost"}}}}},
         {"roleMappings entries must be {group: string, role: string} objects",
          "roleMappings references unknown role: Ghost"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors;
        std::optional<std::string> secret;
        // The stored section is empty, so each message stems from the body alone. A refused change
        // returns no merged section, and its reasons are in errors.
        EXPECT_FALSE(validateAndMergeSsoConfig(json::object(), c.body, knownRole, errors, secret)) << c.body.dump();
        EXPECT_EQ(errors, c.errors) << c.body.dump();
    }

    // https anywhere, plain http only on this machine itself.
    for (const char* base : {"https://gateway.plant.example", "http://127.0.0.1:8080", "http://localhost:8080/",
                             "http://[::1]:8080", "http://127.1.2.3"}) {
        std::vector<std::string> errors;
        std::optional<std::string> secret;
        EXPECT_TRUE(validateAndMergeSsoConfig(json::object(), {{"publicBaseUrl", base}}, knownRole, errors, secret))
            << base;
        EXPECT_TRUE(errors.empty()) << base;
    }

    // A stored default role that no longer exists fails any change that keeps it.
    std::vector<std::string> errors;
    std::optional<std::string> secret;
    EXPECT_FALSE(validateAndMergeSsoConfig({{"defaultRole", "Gone"}}, {{"issuer", "x"}}, knownRole, errors, secret));
    EXPECT_EQ(errors, std::vector<std::string>{"defaultRole references unknown role: Gone"});

    // The stored client secret is a reference object, not text, so the merge below has to carry an
    // object through where a request may only send a string.
    const json stored = {{"issuer", "https://idp"}, {"clientSecret", {{"secret", "sso-client-secret"}}}};
    // The errors vector still holds the line from the refused change above, and this change must
    // succeed all the same.
    const auto merged = validateAndMergeSsoConfig(
        stored, {{"displayName", "Corp"}, {"clientSecret", kSsoMask}, {"scopes", json::array()}}, knownRole, errors,
        secret);
    ASSERT_TRUE(merged);
    EXPECT_EQ((*merged)["displayName"], "Corp");
    // The body does not name the issuer, so the stored one has to survive: a field left out means
    // "unchanged", not "cleared".
    EXPECT_EQ((*merged)["issuer"], "https://idp");
    EXPECT_EQ((*merged)["scopes"], json::array()) << "an empty list is stored as sent";
    EXPECT_EQ((*merged)["clientSecret"], stored["clientSecret"]);
    EXPECT_FALSE(secret) << "the mask keeps the stored secret";
    // Any text other than the mask is a new secret. It is handed back through the last argument.
    ASSERT_TRUE(validateAndMergeSsoConfig(stored, {{"clientSecret", "new one"}}, knownRole, errors, secret));
    EXPECT_EQ(secret, "new one");
}

TEST(SsoSettingsRulesTest, CeilingNamesTheFirstFieldAboveTheCaller) {
    // The judge above cannot assign Admin, so a section with this mapping already reaches beyond
    // the caller. That makes it the stored state for the cases where even harmless fields are
    // locked.
    const json mapsAdmin = {{"roleMappings", {{{"group", "root"}, {"role", "Admin"}}}}, {"issuer", "a"}};
    const struct {
        json stored;
        json incoming;
        bool manageUsers;
        // With replace off, a field missing from incoming is left alone; with it on, the missing
        // field counts as removed. Sending just the unchanged issuer over mapsAdmin is therefore
        // allowed in the first mode and refused for roleMappings in the second.
        bool replace;
        // Empty means the change is allowed. Over mapsAdmin any real change is refused, and
        // displayName is named although issuer stands first in the body. Equal values and the mask
        // are no change. An unknown role such as Ghost passes here, because reporting it is the
        // job of the validation tested above.
        const char* field;
    } cases[] = {
        {json::object(), {{"displayName", "x"}}, false, false, ""},
        {json::object(), {{"defaultRole", "Operator"}}, false, false, "defaultRole"},
        {json::object(), {{"defaultRole", "Operator"}}, true, false, ""},
        {json::object(), {{"defaultRole", "Admin"}}, true, false, "defaultRole"},
        {{{"defaultRole", "Operator"}}, {{"defaultRole", "Operator"}}, false, false, ""},
        {json::object(), {{"roleMappings", {{{"group", "g"}, {"role", "Viewer"}}}}}, false, false, "roleMappings"},
        {json::object(), {{"roleMappings", {{{"group", "g"}, {"role", "Ghost"}}}}}, true, false, ""},
        {mapsAdmin, {{"issuer", "b"}, {"displayName", "d"}}, true, false, "displayName"},
        {mapsAdmin, {{"issuer", "a"}}, true, false, ""},
        {mapsAdmin, {{"issuer", "a"}, {"clientSecret", kSsoMask}}, true, false, ""},
        {mapsAdmin, mapsAdmin, true, true, ""},
        {mapsAdmin, {{"issuer", "a"}}, true, true, "roleMappings"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ssoRefusedChangeField(judge(c.manageUsers), c.stored, c.incoming, c.replace), c.field)
            << c.stored.dump() << " <- " << c.incoming.dump();
    // The same question asked of a section alone, without a change: a mapping to Admin is above
    // this caller, a default role of Operator is not.
    EXPECT_TRUE(ssoMapsUsersAboveCaller(judge(true), mapsAdmin));
    EXPECT_FALSE(ssoMapsUsersAboveCaller(judge(true), {{"defaultRole", "Operator"}}));
}

}  // namespace
}  // namespace arvane::settings
