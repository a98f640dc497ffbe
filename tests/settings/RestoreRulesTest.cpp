// Taking a backup back, rule by rule: unwrapping, the checks that need
// nothing stored, masks and references against the stored document, the
// caller's ceilings and the section merges.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/SecretReference.h"
#include "settings/RestoreRules.h"

namespace arvane::settings {
namespace {

using nlohmann::json;
const std::string kMask(core::kCredentialMask);

// Builds the smallest document that checkRestoreDocument accepts and lays the extra keys over it.
// The update is shallow: a "kordo" passed in replaces the empty one as a whole, and
// {"schemaVersion", 4} replaces the 5.
json minimal(json extra = json::object()) {
    json doc = {{"schemaVersion", 5}, {"kordo", json::object()}, {"providers", json::array()}};
    doc.update(extra);
    return doc;
}

// The request is split into parts: "vyra" and "secretsEnvelope" are lifted out of the backup, and
// what remains is the document to restore. That is why the document equals a plain minimal()
// again.
TEST(RestoreRequestTest, WrapperAndBareForms) {
    json wrapped = {{"backup", minimal({{"vyra", {{"format", 1}}}, {"secretsEnvelope", {{"mode", "excluded"}}}})},
                    {"passphrase", "correct horse"}};
    auto request = takeRestoreRequest(wrapped);
    EXPECT_EQ(request.passphrase, "correct horse");
    // The passphrase has 13 characters, and they are overwritten in place rather than erased, so
    // the string keeps its length and holds 13 NULs. The body must therefore be passed as a
    // modifiable object.
    EXPECT_EQ(wrapped["passphrase"].get<std::string>(), std::string(13, '\0')) << "wiped where it was read";
    EXPECT_EQ(request.vyra, json({{"format", 1}}));
    EXPECT_EQ(request.envelope, json({{"mode", "excluded"}}));
    EXPECT_EQ(request.document, minimal());

    // A body with its own "providers" is the backup itself, "backup" and all.
    json bare = minimal({{"backup", {{"x", 1}}}, {"passphrase", "p"}});
    request = takeRestoreRequest(bare);
    // In the bare form "passphrase" is not read as one, and "backup" stays in the document
    // although it is not a known top-level key.
    EXPECT_TRUE(request.passphrase.empty());
    EXPECT_TRUE(request.document.contains("backup"));
    EXPECT_FALSE(isKnownTopLevelKey("backup"));
    EXPECT_TRUE(isKnownTopLevelKey("outboundHttp"));
}

TEST(RestoreRequestTest, ChecksThatNeedNothingStored) {
    const std::string nothing = ". Nothing was restored.";
    // Several entries come in pairs that differ in one setting. An SMTP user name with "useTls"
    // false is refused, but passes once "allowPlainLogin" is true or "useTls" is left out; a
    // password reference without a user name is refused in the same way. A sqlite "dbPath" must be
    // relative and stay below its base: "/etc/h.db" and "../h.db" fail, "hist/h.db" passes. The
    // roster fails because its entry names the contact "ghost", which is not among the contacts.
    const struct {
        json document;
        std::string error;  // empty: passes; ending in ": ": the start of the text
    } cases[] = {
        {json::array(), "Missing kordo or providers"},
        {json(3), "Missing kordo or providers"},
        {{{"kordo", json::object()}, {"providers", json::object()}}, "Missing kordo or providers"},
        {minimal({{"schemaVersion", 6}}),
         "Config schemaVersion 6 is newer than this Kordo understands (5). Upgrade Kordo before restoring this backup."},
        {minimal({{"schemaVersion", 6.5}}), ""},
        {minimal({{"schemaVersion", 4}}), ""},
        {minimal(), ""},
        {minimal({{"sso", "text"}}), "sso must be an object" + nothing},
        {minimal({{"cameras", json::object()}}), "cameras must be an array" + nothing},
        {minimal({{"backupPolicy", {{"secrets", "sometimes"}}}}),
         "backupPolicy: secrets must be one of encrypt, exclude, plain" + nothing},
        {minimal({{"passwordPolicy", {{"minLength", 0}}}}), "passwordPolicy: "},
        {minimal({{"lockoutPolicy", {{"maxFailures", "many"}}}}), "lockoutPolicy: "},
        {minimal({{"kordo", {{"httpsOnly", "yes"}}}}), "kordo.httpsOnly must be true or false" + nothing},
        {minimal({{"reportDelivery", {{"maxRecipientsPerReport", -1}}}}), "reportDelivery: "},
        {minimal({{"mfaPolicy", {{"requireForLocalAccounts", "no"}}}}), "mfaPolicy: "},
        // Each section as its own save route would take it.
        {minimal({{"notification", {{"enabled", "yes"}}}}), "notification: "},
        {minimal({{"notification", {{"contacts", json::array({{{"id", "lead"}}})}, {"colour", "red"}}}}),
         "notification: "},
        {minimal({{"notification",
                   {{"contacts", json::array({{{"id", "lead"}, {"email", "lead@plant.example"}}})},
                    {"rosters",
                     json::array({{{"id", "day"},
                                   {"entries", json::array({{{"contact", "ghost"}, {"channels", {"email"}}}})}}})}}}}),
         "notification: "},
        {minimal(
             {{"notification",
               {{"enabled", true}, {"contacts", json::array({{{"id", "lead"}, {"email", "lead@plant.example"}}})}}}}),
         ""},
        {minimal({{"sso", {{"issuer", "http://idp.example"}}}}), "sso: "},
        {minimal({{"sso", {{"issuer", "https://idp.example"}}}}), ""},
        {minimal({{"smtp", {{"host", "mail"}, {"username", "gw"}, {"useTls", false}}}}), "smtp: "},
        {minimal({{"smtp", {{"host", "mail"}, {"password", {{"secret", "smtp-password"}}}, {"useTls", false}}}}),
         "smtp: "},
        {minimal({{"smtp", {{"host", "mail"}, {"username", "gw"}, {"useTls", false}, {"allowPlainLogin", true}}}}), ""},
        {minimal({{"smtp", {{"host", "mail"}, {"username", "gw"}}}}), ""},
        {minimal({{"smtp", {{"host", "mail"}, {"useTls", false}}}}), ""},
        {minimal({{"sms", {{"accountSid", "AC/../x"}}}}), "sms: "},
        {minimal({{"tagGroups", json::array({{{"name", "fast"}, {"mode", "sometimes"}}})}}), "tagGroups: "},
        {minimal({{"tagGroups", json::array({{{"name", "fast"}, {"mode", "direct"}, {"rateMs", 100}}})}}), ""},
        {minimal({{"opcuaServer", {{"securityMode", "Fast"}}}}), "opcuaServer: "},
        {minimal({{"sms", {{"apiBase", "http://api.example"}}}}), "sms: "},
        {minimal({{"historian",
                   {{"connections", json::array({{{"name", "h"}, {"backend", "sqlite"}, {"dbPath", "/etc/h.db"}}})}}}}),
         "historian connection 'h': "},
        {minimal({{"historian",
                   {{"connections", json::array({{{"name", "h"}, {"backend", "sqlite"}, {"dbPath", "../h.db"}}})}}}}),
         "historian connection 'h': "},
        {minimal({{"historian",
                   {{"connections", json::array({{{"name", "h"}, {"backend", "sqlite"}, {"dbPath", "hist/h.db"}}})}}}}),
         ""},
    };
    for (const auto& c : cases) {
        const auto error = checkRestoreDocument(c.document);
        if (c.error.empty()) {
            // The message dereferences the error, which is fine because gtest evaluates the
            // streamed text only when the check fails.
            EXPECT_FALSE(error) << c.document.dump() << ": " << *error;
        } else if (c.error.back() == ' ') {
            // A trailing space marks an expected prefix such as "smtp: ". Only the section label
            // and the closing sentence are pinned, so the detail between them can be reworded
            // without touching this table.
            ASSERT_TRUE(error) << c.document.dump();
            EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
            EXPECT_EQ(error->substr(error->size() - nothing.size()), nothing) << *error;
        } else {
            EXPECT_EQ(error.value_or("<none>"), c.error) << c.document.dump();
        }
    }
}

TEST(RestoreSecretsTest, MasksTakeTheStoredValueFromTheSamePlaceOnly) {
    json restored = json::parse(R"({
        "smtp": {"password": "•••", "host": "mx"},
        "sms": {"authToken": "•••"},
        "deviceConnections": [
            {"name": "same", "host": "10.0.0.1", "security": {"password": "•••"}},
            {"name": "moved", "host": "10.0.0.9", "security": {"password": "•••", "user": "op"}, "token": "•••"}],
        "cameras": [{"password": "•••"}]
    })");
    const json stored = json::parse(R"({
        "smtp": {"password": {"secret": "smtp-password"}},
        "deviceConnections": [
            {"name": "same", "host": "10.0.0.1", "security": {"password": {"secret": "dev-same"}}},
            {"name": "moved", "host": "10.0.0.2", "security": {"password": {"secret": "dev-moved"}}, "token": "t"}]
    })");
    std::vector<std::string> reentry;
    resolveMaskedSecrets(restored, stored, reentry);
    EXPECT_EQ(restored["smtp"]["password"], json({{"secret", "smtp-password"}}));
    EXPECT_EQ(restored["deviceConnections"][0]["security"]["password"], json({{"secret", "dev-same"}}));
    EXPECT_FALSE(restored["deviceConnections"][1]["security"].contains("password"))
        << "a stored secret does not follow a new destination";
    EXPECT_FALSE(restored["deviceConnections"][1].contains("token"));
    // Nothing is stored for "sms", so the mask is dropped rather than saved as if it were the
    // token itself.
    EXPECT_FALSE(restored["sms"].contains("authToken"));
    // The list tells the user what has to be typed in again. "moved" loses both a password and a
    // token but appears once, because entries of a list are reported by name and not by field. The
    // camera has no name, which leaves its brackets empty.
    EXPECT_EQ(reentry, (std::vector<std::string>{"cameras[]", "deviceConnections[moved]", "sms.authToken"}));
}

// A secret is judged by the place that refers to it, not by its name alone. "a" is used at
// smtp.password in both documents, so the stored value stays. "b" is used at sms.authToken now but
// at maps.apiKey in the backup, so it is written, as is "c", which only the backup uses. "unused"
// has no reference in the restored document and is not written.
TEST(RestoreSecretsTest, WhichOpenedSecretsAreWrittenAndWhichForeignReferencesGo) {
    const json current =
        json::parse(R"({"smtp": {"password": {"secret": "a"}}, "sms": {"authToken": {"secret": "b"}}})");
    const json restored = json::parse(
        R"({"smtp": {"password": {"secret": "a"}}, "sms": {"authToken": {"secret": "c"}}, "maps": {"apiKey": {"secret": "b"}}})");
    std::vector<std::string> kept;
    const auto toWrite =
        selectSecretsToRestore({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"unused", "4"}}, restored, current, kept);
    EXPECT_EQ(toWrite, (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
    // Secrets that were opened but not written are reported here, whether they are already in use
    // or not referred to at all.
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "unused"}));

    json stripped = restored;
    std::vector<std::string> reentry;
    stripForeignSecretReferences(stripped, current, reentry);
    // The same rule by place applies here: "b" is known to the current document, but not at
    // maps.apiKey, so that reference goes too. Only the field is removed, and the emptied sections
    // stay as {}.
    EXPECT_EQ(stripped, json::parse(R"({"smtp": {"password": {"secret": "a"}}, "sms": {}, "maps": {}})"));
    EXPECT_EQ(reentry, (std::vector<std::string>{"sms.authToken", "maps.apiKey"}));
    // The map runs from JSON pointer to secret name, which is what allows two documents to be
    // compared place by place.
    EXPECT_EQ(collectSecretReferencePointers(restored).at("/maps/apiKey"), "b");
}

// Builds a caller from three independent rights. An admin can assign any role, others only
// "Operator", whether or not they can manage users. That lets a case fail on the missing
// capability alone or on the role alone. One flag drives both designer and aiAdmin, so no case
// here separates those two.
RestoreCaller callerWith(bool admin, bool manageUsers, bool designer = true) {
    RestoreCaller c;
    c.username = "someone";
    c.admin = admin;
    c.judged = true;
    c.designer = designer;
    c.aiAdmin = designer;
    c.sso.canManageUsers = manageUsers;
    c.sso.roleExists = [](const std::string& role) { return role == "Admin" || role == "Operator"; };
    // The flag is captured by value because the function object outlives this call inside the
    // returned caller.
    c.sso.canAssignRole = [admin](const std::string& role) { return admin || role == "Operator"; };
    return c;
}

// Two conditions are tested: the right to manage users and, where a role is handed out, a role the
// caller may assign. A caller without the first is refused even for "Operator", which they could
// otherwise assign. A caller with the first is still refused for "Admin". In the case that also
// raises "minLength" to 12, that change is allowed to this caller, so the refusal names
// sso.defaultRole.
TEST(RestoreCeilingTest, RefusalsNameTheFirstThingAboveTheCaller) {
    const json current = minimal({{"passwordPolicy", {{"minLength", 8}}}});
    const struct {
        json restored;
        RestoreCaller caller;
        const char* ceiling;  // "" passes
    } cases[] = {
        {minimal({{"passwordPolicy", {{"minLength", 12}}}}), callerWith(false, false), "passwordPolicy"},
        {minimal({{"passwordPolicy", {{"minLength", 12}}}}), callerWith(false, true), ""},
        {minimal(), callerWith(false, false), ""},  // no minLength reads as 8
        {minimal({{"lockoutPolicy", {{"windowSeconds", 600}}}}), callerWith(false, false), "lockoutPolicy"},
        {minimal({{"mfaPolicy", {{"required", true}}}}), callerWith(false, false), "mfaPolicy"},
        {minimal({{"sso", {{"defaultRole", "Admin"}}}, {"passwordPolicy", {{"minLength", 12}}}}),
         callerWith(false, true), "sso.defaultRole"},
        {minimal({{"sso", {{"roleMappings", {{{"group", "ops"}, {"role", "Operator"}}}}}}}), callerWith(false, false),
         "sso.roleMappings"},
        {minimal({{"users", {{{"username", "new"}, {"passwordHash", "h"}, {"role", "Operator"}}}}}),
         callerWith(false, false), "users"},
        {minimal({{"users", {{{"username", "new"}, {"passwordHash", "h"}, {"role", "Admin"}}}}}),
         callerWith(false, true), "users"},
        {minimal({{"users", {{{"username", "new"}, {"passwordHash", "h"}, {"role", "Admin"}}}}}),
         callerWith(true, true), ""},
    };
    for (const auto& c : cases) {
        // The rules may rewrite the document they are given, so each case works on its own copy of
        // the constant table.
        json restored = c.restored;
        RestoreOutcome outcome;
        const auto refusal = applyRestoreCeilings(restored, current, c.caller, outcome);
        if (*c.ceiling == '\0') {
            EXPECT_FALSE(refusal) << c.restored.dump() << ": " << refusal->text;
            // There is no refusal to look into from here on, so the checks below would read an
            // empty result.
            continue;
        }
        ASSERT_TRUE(refusal) << c.restored.dump();
        EXPECT_EQ(refusal->status, 403);
        EXPECT_EQ(refusal->auditTarget, c.ceiling);
        EXPECT_EQ(refusal->text, std::string("This restore would change '") + c.ceiling +
                                     "', which needs the UserManagement capability and a role at or below your own. "
                                     "Nothing was restored.");
    }

    // Only an Admin's restore may lift a required two-step sign-in.
    const json required = minimal({{"mfaPolicy", {{"requireForLocalAccounts", true}}}});
    // Leaving the policy out counts the same as setting it to false; otherwise a backup without
    // the section would lift the requirement unnoticed.
    for (const json& lifted : {minimal(), minimal({{"mfaPolicy", {{"requireForLocalAccounts", false}}}})}) {
        json restored = lifted;
        RestoreOutcome manager;
        // This caller may manage users, which is enough to change the password policy above but
        // not to lift this requirement.
        const auto refusal = applyRestoreCeilings(restored, required, callerWith(false, true), manager);
        ASSERT_TRUE(refusal) << lifted.dump();
        EXPECT_EQ(refusal->auditTarget, "mfaPolicy");
        EXPECT_EQ(refusal->text,
                  "This restore would make two-step sign-in optional for local accounts, which only an "
                  "Admin can do. Nothing was restored.");
        EXPECT_FALSE(applyRestoreCeilings(restored, required, callerWith(true, true), manager));
    }

    // A backup without "sso" would remove a stored one that maps users above the caller.
    json noSso = minimal();
    RestoreOutcome outcome;
    const auto removal =
        applyRestoreCeilings(noSso, minimal({{"sso", {{"defaultRole", "Admin"}}}}), callerWith(false, true), outcome);
    ASSERT_TRUE(removal);
    // The target is the whole section and not sso.defaultRole, because the section itself would
    // disappear.
    EXPECT_EQ(removal->auditTarget, "sso");
    // An empty stored section maps nobody to a role, so even a caller without the capability may
    // drop it.
    EXPECT_FALSE(applyRestoreCeilings(noSso, minimal({{"sso", json::object()}}), callerWith(false, false), outcome));
}

// Here the restore is not refused: parts outside the caller's rights are put back to their stored
// state and the rest goes through. This caller may manage users but is neither admin nor designer.
TEST(RestoreCeilingTest, MaterialTheCallerMayNotChangeIsKeptAsStored) {
    const json current = minimal({{"backupPolicy", {{"secrets", "encrypt"}}},
                                  {"scripts", {{{"name", "stored"}}}},
                                  {"projects", {{{"name", "p"}, {"agents", {"stored-agent"}}}}}});
    json restored = minimal({{"backupPolicy", {{"secrets", "plain"}}},
                             {"scripts", {{{"name", "evil"}}}},
                             {"projects",
                              {{{"name", "p"}, {"agents", {"changed"}}, {"pages", {"kept"}}},
                               {{"name", "renamed"}, {"agents", {"smuggled"}}, {"scripts", {"x"}}}}}});
    RestoreOutcome outcome;
    ASSERT_FALSE(applyRestoreCeilings(restored, current, callerWith(false, true, false), outcome));
    EXPECT_EQ(restored["backupPolicy"], current["backupPolicy"]);
    EXPECT_EQ(restored["scripts"], current["scripts"]);
    // The replacement is made field by field inside a project: the agents come from the stored
    // project of the same name, while the pages come from the backup.
    EXPECT_EQ(restored["projects"][0], json({{"name", "p"}, {"agents", {"stored-agent"}}, {"pages", {"kept"}}}));
    // No stored project is called "renamed", so there is nothing to put back and its agents and
    // scripts are removed. Without this, renaming a project would be enough to bring them in.
    EXPECT_EQ(restored["projects"][1], json({{"name", "renamed"}}));
    // Only whole sections are listed as kept; the agents and scripts replaced or removed within
    // projects are not.
    EXPECT_EQ(outcome.kept, (std::vector<std::string>{"scripts", "backupPolicy"}));

    // An Admin with every capability restores it all as it came.
    json asAdmin = restored = minimal({{"backupPolicy", {{"secrets", "plain"}}}});
    RestoreOutcome adminOutcome;
    ASSERT_FALSE(applyRestoreCeilings(restored, current, callerWith(true, true), adminOutcome));
    EXPECT_EQ(restored, asAdmin);
    EXPECT_TRUE(adminOutcome.kept.empty());
}

TEST(RestoreSectionRulesTest, UsersHistorianPagesAndInheritedDefaults) {
    // The extra pair of braces matters: it makes "users" an array with one object. With one pair
    // fewer, nlohmann would build a plain object.
    const json current = minimal({{"users", {{{"username", "olga"}, {"passwordHash", "$real"}}}}});
    // A redacted hash can only be replaced from a stored account of the same name, and "ghost" has
    // none. The postgres connection has a host and a database and fails on the user name alone.
    const struct {
        json restored;
        const char* error;
    } refusals[] = {
        {minimal({{"users", {{{"username", "ghost"}, {"passwordHash", "<hashed>"}}}}}),
         "Cannot restore user 'ghost': the backup carries a redacted password and this Kordo has no matching account "
         "to take the real one from."},
        {minimal({{"historian", {{"connections", {{{"backend", "sqlite"}}}}}}}),
         "Missing dbPath for sqlite historian connection"},
        {minimal({{"historian", {{"connections", {{{"backend", "postgres"}, {"host", "h"}, {"database", "d"}}}}}}}),
         "Missing host, database, or username for mariadb/postgres historian connection"},
    };
    for (const auto& c : refusals) {
        json restored = c.restored;
        RestoreOutcome outcome;
        const auto refusal = applyRestoreSectionRules(restored, current, outcome);
        ASSERT_TRUE(refusal) << c.restored.dump();
        // These refusals are about the content of the backup, not the caller's rights, hence 400
        // and not the 403 of the ceilings.
        EXPECT_EQ(refusal->status, 400);
        EXPECT_EQ(refusal->text, c.error);
    }

    // A document that passes although several parts need work. Its sqlite "dbPath" is present but
    // empty, which is accepted; only a missing key was refused above.
    json restored = minimal(
        {{"users", {{{"username", "olga"}, {"passwordHash", "<hashed>"}}}},
         {"historian", {{"connections", {{{"backend", "sqlite"}, {"dbPath", ""}}}}}},
         {"projects", {{{"name", "a"}, {"pageConfigs", {1}}}, {{"name", "b"}, {"pageConfigs", {1}}, {"pages", {2}}}}},
         {"deviceSettings", {{"inheritedByConnections", true}, {"securityMode", 3}}},
         {"opcua", {{"inheritedByConnections", false}, {"securityMode", 3}}}});
    RestoreOutcome outcome;
    ASSERT_FALSE(applyRestoreSectionRules(restored, current, outcome));
    EXPECT_EQ(restored["users"][0]["passwordHash"], "$real");
    // "pageConfigs" is carried over into "pages" only where there are no pages yet. Project "a"
    // gets [1], project "b" keeps its own [2], and the old key is gone from both.
    EXPECT_EQ(restored["projects"], json::parse(R"([{"name": "a", "pages": [1]}, {"name": "b", "pages": [2]}])"));
    EXPECT_FALSE(restored.contains("deviceSettings")) << "refused, and nothing was stored";
    // A refused section does not stop the restore: it is taken out of the document and named here,
    // so the caller can be told.
    EXPECT_EQ(outcome.refused, std::vector<std::string>{"deviceSettings"});
    EXPECT_EQ(restored["opcua"]["securityMode"], 3) << "not inherited: kept unchecked";
}

// Only some changes need a restart. Moving "retentionDays" from 7 to 30 does not, while a new
// "dbPath", another "httpsPort" or a different provider list does. All three cases keep
// "originCheck" as stored, so it plays no part in the comparison.
TEST(RestoreSectionRulesTest, RestartSectionsAndTheOriginCheckOfOldBackups) {
    const json current = minimal({{"historian", {{"dbPath", "a.db"}, {"retentionDays", 7}}},
                                  {"kordo", {{"httpsPort", 8443}, {"originCheck", "enforce"}}}});
    const struct {
        json restored;
        std::vector<std::string> restart;
    } cases[] = {
        {minimal({{"historian", {{"dbPath", "a.db"}, {"retentionDays", 30}}},
                  {"kordo", {{"httpsPort", 8443}, {"originCheck", "enforce"}}}}),
         {}},
        {minimal({{"historian", {{"dbPath", "b.db"}}}, {"kordo", {{"httpsPort", 9443}, {"originCheck", "enforce"}}}}),
         {"historian", "kordo.httpsPort"}},
        {minimal({{"historian", {{"dbPath", "a.db"}}},
                  {"providers", {{{"name", "X"}}}},
                  {"kordo", {{"httpsPort", 8443}, {"originCheck", "enforce"}}}}),
         {"providers"}},
    };
    for (const auto& c : cases) {
        json restored = c.restored;
        RestoreOutcome outcome;
        ASSERT_FALSE(applyRestoreSectionRules(restored, current, outcome));
        // The names are compared in order, and a setting inside "kordo" is reported with its own
        // path rather than as the whole section.
        EXPECT_EQ(outcome.restartSections, c.restart) << c.restored.dump();
    }

    // The historian is copied from the current document, and the backup has schema version 4 and
    // no "originCheck".
    json old = minimal({{"schemaVersion", 4}, {"kordo", {{"httpsPort", 8443}}}, {"historian", current["historian"]}});
    RestoreOutcome outcome;
    ASSERT_FALSE(applyRestoreSectionRules(old, current, outcome));
    EXPECT_EQ(old["kordo"]["originCheck"], "enforce") << "an old backup does not loosen the origin check";
    json onFresh = minimal({{"schemaVersion", 4}});
    ASSERT_FALSE(applyRestoreSectionRules(onFresh, minimal(), outcome));
    // The current document has no "originCheck" either, so "enforce" cannot have been copied from
    // it: it is also the value used when neither side has one.
    EXPECT_EQ(onFresh["kordo"]["originCheck"], "enforce");
}

}  // namespace
}  // namespace arvane::settings
