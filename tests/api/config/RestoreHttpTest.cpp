// Restore over HTTP against a real server, a real authentication manager, a
// real secret store file and audit database, and the project file on disk:
// a sealed backup downloaded here comes back with its secrets, a damaged or
// unopened one changes nothing, and a caller who is not an Admin gets masks.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/tags/TagApiFixture.h"
#include "core/config/ConfigStore.h"
#include "core/config/SecretReference.h"
#include "security/SecretsManager.h"
#include "support/TempDir.h"

namespace arvane::test {
namespace {

using nlohmann::json;
// Sealing and restoring must use the same phrase, so both helpers share this constant and the
// refusal cases vary it on purpose.
const std::string kPassphrase = "correct horse battery";

// The mail password appears only as a reference. The name inside it must match the one the fixture
// puts in the store, or there would be no secret for a backup to seal.
json project() {
    return {{"kordo", {{"port", 0}}},
            {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})},
            {"smtp", {{"host", "mx.example"}, {"password", {{"secret", "smtp-password"}}}}},
            {"passwordPolicy", {{"minLength", 10}}}};
}

// Each test gets its own folder, secret store and server. The members are declared in the order
// they depend on each other: the store's file lies in dir_, and the server is handed a pointer to
// store_. Destruction runs the other way, so the server goes before the store it points to.
class RestoreHttpTest : public ::testing::Test {
protected:
    RestoreHttpTest()
        : store_((dir_.path() / "secrets.json").string()),
          api_(project(),
               [this](TagApiServer&, TestParts& parts, api::ControllerProviders&) { parts.secrets = &store_; }) {
        store_.put("smtp-password", "mail-pw");
        // Configurer holds KordoConfig alone. That is enough to reach the restore route but not to
        // change settings that need UserManagement.
        api_.auth().addRole("Configurer", {security::auth::Capability::KordoConfig});
    }

    json saved() { return json::parse(api_.readConfigText()); }
    // Replaces the whole document through the server's own config store rather than by writing the
    // file behind its back.
    void storeDocument(const json& doc) {
        api_.config().update([&](json& current) {
            current = doc;
            return true;
        });
    }
    json sealedBackup() {
        const auto r = api_.call("POST", "/api/config/backup", "Admin", {{"passphrase", kPassphrase}});
        // This has to be EXPECT, because the ASSERT macros return without a value and only compile
        // in void functions.
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    // Sends the wrapped form, with the backup and its passphrase side by side. The same route also
    // takes a bare project document, as the Configurer test posts it.
    HttpReply restore(const json& backup, const std::string& passphrase, const std::string& role = "Admin") {
        return api_.call("POST", "/api/config/restore", role, {{"backup", backup}, {"passphrase", passphrase}});
    }

    kordo::testsupport::TempDir dir_;
    security::SecretsManager store_;
    TagApiServer api_;
};

TEST_F(RestoreHttpTest, SealedBackupComesBackWithItsSecretsAndAppliesLive) {
    const json backup = sealedBackup();
    // The envelope travels inside the backup, so the secret's clear text must not appear anywhere
    // in the serialized document.
    EXPECT_EQ(backup.dump().find("mail-pw"), std::string::npos);

    // The gateway moves on: another policy, no mail settings, the secret gone.
    json changed = saved();
    changed.erase("smtp");
    changed["passwordPolicy"] = {{"minLength", 8}};
    storeDocument(changed);
    store_.remove("smtp-password");
    // The policy in force is set apart from the saved one. With 8 in both places, the 10 expected
    // further down can only come from the restore.
    api_.auth().setMinPasswordLength(8);

    auto r = restore(backup, kPassphrase);
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = bodyOf(r);
    // The count covers secrets written back to the store: smtp-password was removed above, so it
    // is 1 here and 0 on the second run.
    EXPECT_EQ(reply["secrets"], "restored 1");
    EXPECT_EQ(reply["restartRequired"], false);
    EXPECT_FALSE(reply.contains("needsReentry")) << reply.dump();
    EXPECT_EQ(store_.get("smtp-password"), "mail-pw");
    // The project file gets the reference back, while the value itself goes to the store.
    EXPECT_EQ(saved()["smtp"]["password"], json({{"secret", "smtp-password"}}));
    EXPECT_EQ(saved()["passwordPolicy"]["minLength"], 10);
    EXPECT_EQ(api_.auth().minPasswordLength(), 10u) << "the restored policy is in force without a restart";
    // The envelope only carries secrets between gateways and must not end up in the project file.
    EXPECT_EQ(saved().count("secretsEnvelope"), 0u);

    // The same backup again: every secret is already referenced from the same place.
    r = restore(backup, kPassphrase);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["secrets"], "restored 0");
    EXPECT_EQ(bodyOf(r)["secretsKept"], json({"smtp-password"}));
    // Each audit row ends in a newline, and the last column is empty on success. Two restores
    // therefore give exactly two identical lines.
    EXPECT_EQ(api_.auditRows("action = 'RESTORE'"),
              "RESTORE|user-Admin|config|success|\nRESTORE|user-Admin|config|success|\n");
}

TEST_F(RestoreHttpTest, AnEnvelopeThatDoesNotOpenChangesNothing) {
    const json backup = sealedBackup();
    json changed = saved();
    // The saved policy has to differ from the backup's 10. If both were equal, an unchanged file
    // would not show that the restore was held back.
    changed["passwordPolicy"] = {{"minLength", 12}};
    storeDocument(changed);
    const std::string before = api_.readConfigText();

    // One character of the ciphertext, tag, nonce or salt changed, keeping it base64.
    const auto flipped = [&](const char* member) {
        json copy = backup;
        std::string text = copy["secretsEnvelope"][member].get<std::string>();
        // Any character other than 'A' becomes 'A', and 'A' becomes 'B', so the text always
        // changes while its length stays the same. Position 2 lies in the first base64 group, away
        // from padding at the end.
        text[2] = text[2] == 'A' ? 'B' : 'A';
        copy["secretsEnvelope"][member] = text;
        return copy;
    };
    // A wrong passphrase and a damaged member share one code, so the caller is not told which it
    // was. Only an empty passphrase is reported differently.
    const struct {
        json backup;
        std::string passphrase;
        const char* code;
    } cases[] = {
        {backup, "wrong horse battery", "BACKUP_PASSPHRASE_WRONG"},
        {flipped("ciphertext"), kPassphrase, "BACKUP_PASSPHRASE_WRONG"},
        {flipped("tag"), kPassphrase, "BACKUP_PASSPHRASE_WRONG"},
        {flipped("nonce"), kPassphrase, "BACKUP_PASSPHRASE_WRONG"},
        {flipped("salt"), kPassphrase, "BACKUP_PASSPHRASE_WRONG"},
        {backup, "", "BACKUP_PASSPHRASE_REQUIRED"},
    };
    for (const auto& c : cases) {
        const auto r = restore(c.backup, c.passphrase);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(bodyOf(r)["code"], c.code) << r.body;
    }
    EXPECT_EQ(bodyOf(restore(backup, "wrong horse battery"))["error"],
              "The passphrase does not open this backup's secrets (or the file is damaged). Nothing was restored.");
    EXPECT_EQ(api_.readConfigText(), before);
    EXPECT_EQ(store_.get("smtp-password"), "mail-pw");
    // The loop makes six refused attempts and the check of the message makes a seventh. Comparing
    // lengths works because the rows are identical: seven times one row, newline included. The
    // empty passphrase is counted under the same result.
    EXPECT_EQ(api_.auditRows("action = 'RESTORE' AND result = 'denied-passphrase'").size(),
              7 * std::string("RESTORE|user-Admin|secrets|denied-passphrase|\n").size());
}

TEST_F(RestoreHttpTest, CallersWhoAreNotAdminGetMasksAndCeilings) {
    // Hand-made: clear secrets of its own, and a reference to a secret the caller was never given.
    json backup = saved();
    // A clear value sent by this caller is dropped. Neither the reference in the file nor the
    // value in the store may change.
    backup["smtp"]["password"] = "attacker-pw";
    // The name exists in the store, but the project does not use it at maps.apiKey. Accepting it
    // would hand the caller a secret through a new place, so the field is emptied and reported for
    // re-entry.
    backup["maps"] = {{"apiKey", {{"secret", "smtp-password"}}}};
    backup["mysteryKey"] = 1;
    auto r = api_.call("POST", "/api/config/restore", "Configurer", backup);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["needsReentry"], json({"needs re-entry: maps.apiKey"}));
    EXPECT_FALSE(bodyOf(r).contains("secrets"));
    EXPECT_EQ(saved()["smtp"]["password"], json({{"secret", "smtp-password"}})) << "the stored secret stays";
    EXPECT_EQ(saved()["maps"], json::object());
    EXPECT_EQ(saved()["mysteryKey"], 1) << "unknown sections are kept as they came";
    EXPECT_EQ(store_.get("smtp-password"), "mail-pw");

    // Starts from what is now saved, so the policy, going from 10 to 14, is the one difference
    // that can cause the refusal.
    backup = saved();
    backup["passwordPolicy"] = {{"minLength", 14}};
    const std::string before = api_.readConfigText();
    r = api_.call("POST", "/api/config/restore", "Configurer", backup);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(bodyOf(r)["error"],
              "This restore would change 'passwordPolicy', which needs the UserManagement capability and a role at or "
              "below your own. Nothing was restored.");
    EXPECT_EQ(api_.readConfigText(), before);
    // The filter leaves out the successful restore above. The Viewer call comes after this query,
    // so anything it records is not part of the expected row.
    EXPECT_EQ(api_.auditRows("action = 'RESTORE' AND result LIKE 'denied%'"),
              "RESTORE|user-Configurer|passwordPolicy|denied-ceiling|\n");
    EXPECT_EQ(api_.call("POST", "/api/config/restore", "Viewer", backup).status, 403) << "restoring needs KordoConfig";
}

TEST_F(RestoreHttpTest, MalformedBackupsAreRefusedBeforeAnythingIsWritten) {
    const std::string before = api_.readConfigText();
    // The fixture's call() takes a json value and so cannot send broken text. The raw request
    // helper can, but needs the token and content type spelled out.
    auto r =
        request(api_.server().port(), "POST", "/api/config/restore",
                {{"Authorization", api_.token("Admin")}, {"Content-Type", "application/octet-stream"}}, "{not json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(bodyOf(r)["error"], "The backup is not valid JSON. Nothing was restored.");
    // Each later case gets past the check before it: the array has neither required section, the
    // second body has both but too new a schema, and the third fails only on its user.
    const struct {
        json body;
        const char* error;
    } cases[] = {
        {json::array({1}), "Missing kordo or providers"},
        {{{"kordo", json::object()}, {"providers", json::array()}, {"schemaVersion", 9}},
         "Config schemaVersion 9 is newer than this Kordo understands (5). Upgrade Kordo before restoring this backup."},
        {{{"kordo", json::object()},
          {"providers", json::array()},
          {"users", {{{"username", "ghost"}, {"passwordHash", "<hashed>"}}}}},
         "Cannot restore user 'ghost': the backup carries a redacted password and this Kordo has no matching account "
         "to take the real one from."},
    };
    for (const auto& c : cases) {
        r = api_.call("POST", "/api/config/restore", "Admin", c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(bodyOf(r)["error"], c.error);
    }
    // One comparison after all the refusals is enough, since a write by any of them would show
    // here.
    EXPECT_EQ(api_.readConfigText(), before);
}

}  // namespace
}  // namespace arvane::test
