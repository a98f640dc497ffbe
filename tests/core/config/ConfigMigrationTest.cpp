/*
 * Runs old project configs through the schema migration and checks what ends up on disk, in the
 * secret store and in the returned result. The ConfigMigration tests call migrateConfigFile on a
 * file in a scratch folder: it yields either an error string or a MigrationOutcome with the
 * versions, a changed flag and notes. The ConfigMigrationSteps tests call single steps on JSON
 * documents in memory, which makes odd input cheap to try. Schema 5 is the current one throughout,
 * so raising it means touching the expected versions, the refusal text and the backup names here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ConfigTestSupport.h"
#include "core/config/ConfigMigration.h"
#include "core/config/SecretReference.h"
#include "security/SecretsManager.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

using ConfigMigration = ConfigStoreFixture;

// Copies a fixture (a single file, or a folder with the gateway file and its
// tree) into the scratch folder and returns the gateway file's path there.
fs::path installFixture(const TempDir& dir, const std::string& name) {
    const fs::path source(fixturePath(name));
    const fs::path target = dir / "arvane_project.json";
    if (fs::is_directory(source)) {
        // Copies the folder's contents, not the folder itself, so the path returned below exists
        // only if the fixture names its gateway file arvane_project.json. A single file is renamed
        // to that on copy.
        fs::copy(source, dir.path(), fs::copy_options::recursive);
    } else {
        fs::copy_file(source, target);
    }
    return target;
}

// Turns an error result into a test failure that carries its text, then returns a default outcome.
// The failure does not stop the caller, so the checks after it still run and may fail as well.
MigrationOutcome outcomeOf(const MigrationResult& r) {
    if (const auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    if (!std::holds_alternative<MigrationOutcome>(r)) return {};
    return std::get<MigrationOutcome>(r);
}

// Gives a copy of the first report of the named project, or a null value when no project has that
// name.
json reportOf(const json& doc, const std::string& project) {
    for (const auto& p : doc["projects"]) {
        if (p["name"] == project) return p["reporting"]["reports"][0];
    }
    return nullptr;
}

struct FixtureCase {
    std::string fixture;
    int fromVersion;
    // Gets the document as the store loads it after migration, not the raw gateway file, so the
    // projects are back in place.
    std::function<void(const json& loaded, security::SecretsManager& secrets, const MigrationOutcome&)> check;
};

TEST_F(ConfigMigration, EveryOldSchemaEndsCurrentWithBackupSecretsAndTree) {
    const std::vector<FixtureCase> cases{
        {"v0.json", 0,
         [](const json& doc, security::SecretsManager& secrets, const MigrationOutcome& out) {
             // The password leaves the document for the secret store, and a reference to its name
             // takes its place. Both halves are checked, since a reference without a stored value
             // would lose the password.
             EXPECT_EQ(doc["smtp"]["password"], makeSecretReference("smtp-password"));
             EXPECT_EQ(secrets.get("smtp-password"), "smtp-secret");
             const json& tags = doc["providers"][0]["tags"];
             // An ASSERT in this lambda leaves the lambda alone: it protects the index below,
             // while the remaining fixtures still run.
             ASSERT_EQ(tags.size(), 2u);
             // A device address ends up as a tag of the provider, with the device name leading its
             // path. The old address list must then be gone from the device, or the data would
             // exist twice.
             EXPECT_EQ(tags[1], (json{{"path", "plc1/Speed"},
                                      {"type", "device"},
                                      {"device", "plc1"},
                                      {"address", "40002"},
                                      {"dataType", "double"}}));
             EXPECT_FALSE(doc["deviceConnections"][0].contains("addresses"));
             EXPECT_EQ(doc["kordo"]["originCheck"], "warn");
             const json report = reportOf(doc, "Plant");
             EXPECT_EQ(report["layout"]["shapeOrigin"], "band");
             EXPECT_DOUBLE_EQ(report["layout"]["bands"][0]["shapes"][0]["y"].get<double>(), 14.0);
             bool warned = false;
             // The comparison binds tighter than |=, so this collects over all notes and the
             // warning may stand at any position.
             for (const auto& n : out.notes) warned |= n.find("OPC-UA device 'ua'") != std::string::npos;
             EXPECT_TRUE(warned);
         }},
        {"v1.json", 1,
         [](const json& doc, security::SecretsManager& secrets, const MigrationOutcome&) {
             EXPECT_EQ(doc["deviceConnections"][0]["security"]["password"],
                       makeSecretReference("device-press-2-password"));
             EXPECT_EQ(secrets.get("device-press-2-password"), "device-secret");
             EXPECT_EQ(secrets.get("historian-plant-a-password"), "db-secret");
             EXPECT_EQ(doc["sso"]["clientSecret"], makeSecretReference("sso-client-secret"));
             // A slash in a screen name has to survive being written to the project tree and read
             // back.
             EXPECT_EQ(doc["projects"][0]["screens"][1]["name"], "Line/One");
         }},
        {"v2.json", 2,
         [](const json& doc, security::SecretsManager&, const MigrationOutcome&) {
             const json report = reportOf(doc, "Plant");
             EXPECT_EQ(report["layout"]["shapeOrigin"], "band");
             // The JSON library treats 5 and 5.0 as equal, so a value check would miss an integer
             // turned into a floating-point number. The type is checked on its own.
             EXPECT_TRUE(report["layout"]["bands"][0]["shapes"][0]["y"].is_number_integer());
             EXPECT_EQ(doc["projects"][1]["inheritsFrom"], "Plant");
         }},
        {"v3", 3,
         [](const json& doc, security::SecretsManager&, const MigrationOutcome&) {
             const json layout = reportOf(doc, "Plant")["layout"];
             EXPECT_EQ(layout["shapeOrigin"], "band");
             EXPECT_DOUBLE_EQ(layout["bands"][0]["shapes"][0]["y"].get<double>(), 14.0);
             EXPECT_DOUBLE_EQ(layout["bands"][1]["shapes"][0]["y"].get<double>(), 24.0);
             // The step that fills in originCheck writes "warn" and nothing else, so "enforce"
             // here shows that a value already set is kept.
             EXPECT_EQ(doc["kordo"]["originCheck"], "enforce");
         }},
        {"v4", 4,
         [](const json& doc, security::SecretsManager&, const MigrationOutcome&) {
             EXPECT_EQ(doc["kordo"]["originCheck"], "warn");
             EXPECT_EQ(reportOf(doc, "Plant")["layout"]["bands"][0]["shapes"][0]["y"], 5);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A new folder for each case, so that backups, secrets and project tree of one fixture
        // cannot reach the next.
        TempDir scratch;
        const fs::path file = installFixture(scratch, c.fixture);
        // Must be read before the migration, which rewrites this file in place; the backup is
        // compared with it later.
        const std::string original = readText(file);
        security::SecretsManager secrets((scratch / "arvane_secrets.json").string());
        // Taken before the migration to show that it saves through the store and moves the write
        // generation. The check asks for a higher number, not for an exact count of saves.
        const auto g0 = configStore.writeGeneration();

        const auto result = migrateConfigFile(file, &secrets, configStore);
        const auto outcome = outcomeOf(result);
        EXPECT_EQ(outcome.fromVersion, c.fromVersion);
        EXPECT_EQ(outcome.toVersion, 5);
        EXPECT_TRUE(outcome.changed);
        EXPECT_GT(configStore.writeGeneration(), g0);

        // The backup is named after the version it came from: a file at version 0 gives
        // arvane_project.json.v0.bak.
        const fs::path backup = file.string() + ".v" + std::to_string(c.fromVersion) + ".bak";
        EXPECT_EQ(readText(backup), original);
        // Owner access only, because the backup is the old text byte for byte and can still hold
        // passwords in plain form, as the v0 and v1 cases do.
        EXPECT_EQ(permissions(backup), 0600u);
        EXPECT_EQ(permissions(file), 0600u);

        const json onDisk = readJson(file);
        EXPECT_EQ(onDisk["schemaVersion"], 5);
        // On disk the projects live in the tree beside the gateway file, with $order.json in its
        // projects folder. Loading through the store joins them again.
        EXPECT_FALSE(onDisk.contains("projects"));
        EXPECT_TRUE(fs::exists(scratch / "projects" / "$order.json"));

        const json loaded = configStore.load(file);
        // Stops here if the projects are missing, since the checks index a const document, where
        // operator[] needs the key to exist.
        ASSERT_TRUE(loaded.contains("projects"));
        c.check(loaded, secrets, outcome);

        // A second run finds the current schema and leaves everything alone.
        const auto again = migrateConfigFile(file, &secrets, configStore);
        EXPECT_FALSE(outcomeOf(again).changed);
        // A second run that migrated again would have left a backup named after version 5.
        EXPECT_FALSE(fs::exists(file.string() + ".v5.bak"));
    }
}

TEST_F(ConfigMigration, NewerSchemaIsRefusedAndLeftUntouched) {
    const fs::path file = installFixture(dir, "v6.json");
    const std::string before = readText(file);
    const auto result = migrateConfigFile(file, nullptr, configStore);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // rfind with position 0 and a result of 0 is a "starts with" test, so the rest of the message
    // may change freely.
    EXPECT_EQ(std::get<std::string>(result).rfind("project config declares schemaVersion 6, but this build of Arvane "
                                                  "supports at most 5.",
                                                  0),
              0u);
    EXPECT_EQ(readText(file), before);
}

// The document the caller loaded tells whether the file needs migrating: at
// the current schema (or a newer one) the file is not read again.
TEST_F(ConfigMigration, ALoadedDocumentAtTheCurrentSchemaIsJudgedWithoutReadingTheFileAgain) {
    // Text that cannot be parsed acts as a probe: a call that read the file would report a parse
    // error, so a clean result shows that the passed document was enough.
    writeText(configPath(), "{ not JSON");
    const json current{{"schemaVersion", 5}};
    EXPECT_FALSE(outcomeOf(migrateConfigFile(configPath(), nullptr, configStore, &current)).changed);
    const json newer{{"schemaVersion", 6}};
    const auto refused = migrateConfigFile(configPath(), nullptr, configStore, &newer);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_NE(std::get<std::string>(refused).find("declares schemaVersion 6"), std::string::npos);
    // An older one is migrated from the file itself.
    const json older{{"schemaVersion", 4}};
    const auto read = migrateConfigFile(configPath(), nullptr, configStore, &older);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    // The parse error is the expected result here: it proves that the file was opened, and that
    // the older document passed in was not migrated in its place.
    EXPECT_EQ(std::get<std::string>(read).rfind("could not parse", 0), 0u);
    EXPECT_EQ(readText(configPath()), "{ not JSON");
}

TEST_F(ConfigMigration, CredentialsWithoutAStoreLeaveTheFileAlone) {
    writeText(configPath(), R"({"schemaVersion": 1, "smtp": {"password": "pw"}})");
    const std::string before = readText(configPath());
    // A password with no store to put it in is not an error. The whole migration is held back
    // instead, so the file stays at version 1 with no backup, and a note tells why.
    const auto outcome = outcomeOf(migrateConfigFile(configPath(), nullptr, configStore));
    EXPECT_FALSE(outcome.changed);
    ASSERT_EQ(outcome.notes.size(), 1u);
    EXPECT_EQ(outcome.notes[0].rfind("WARNING: 1 credential(s) in '", 0), 0u);
    EXPECT_NE(outcome.notes[0].find("left at schema v1"), std::string::npos);
    EXPECT_EQ(readText(configPath()), before);
    EXPECT_FALSE(fs::exists(configPath().string() + ".v1.bak"));
}

TEST_F(ConfigMigration, RetriedMigrationReusesTheSecretItStoredBefore) {
    writeText(configPath(), R"({"schemaVersion": 1, "smtp": {"password": "pw"}, "sms": {"authToken": "tok"}})");
    MemorySecretStore store;
    store.failPuts = false;
    // The first attempt stores one secret, then the store fails.
    struct FailSecond final : core::ISecretStore {
        MemorySecretStore& inner;
        explicit FailSecond(MemorySecretStore& s) : inner(s) {}
        std::optional<std::string> get(std::string_view n) const override { return inner.get(n); }
        void put(std::string_view n, std::string_view v) override {
            // The second put throws before it reaches the inner store, so the counter stays at 1
            // and any later put would fail too.
            if (inner.puts == 1) throw std::runtime_error("disk full");
            inner.put(n, v);
        }
        void remove(std::string_view n) override { inner.remove(n); }
        std::vector<std::string> list() const override { return inner.list(); }
    } failing(store);
    const auto first = migrateConfigFile(configPath(), &failing, configStore);
    // The exception thrown by the store comes back as an error string; it does not escape from the
    // migration.
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_NE(std::get<std::string>(first).find("could not store credentials"), std::string::npos);
    // The secret stored before the failure is not rolled back, which is the state the retry has to
    // cope with.
    EXPECT_EQ(store.secrets.size(), 1u);

    const auto outcome = outcomeOf(migrateConfigFile(configPath(), &store, configStore));
    EXPECT_TRUE(outcome.changed);
    // The exact map matters: treating the name left by the first attempt as taken would have added
    // a smtp-password-2 next to it.
    EXPECT_EQ(store.secrets, (std::map<std::string, std::string>{{"smtp-password", "pw"}, {"sms-auth-token", "tok"}}));
    EXPECT_EQ(readJson(configPath())["smtp"]["password"], makeSecretReference("smtp-password"));
}

TEST_F(ConfigMigration, BackupNamesCountUpWhenTaken) {
    writeText(configPath(), R"({"schemaVersion": 2})");
    writeText(configPath().string() + ".v2.bak", "old");
    writeText(configPath().string() + ".v2.bak.1", "older");
    // With .v2.bak and .v2.bak.1 both present, the next free name is .v2.bak.2. Earlier backups
    // are never overwritten, as the "old" text below confirms.
    EXPECT_EQ(migrationBackupPath(configPath(), 2), fs::path(configPath().string() + ".v2.bak.2"));
    outcomeOf(migrateConfigFile(configPath(), nullptr, configStore));
    EXPECT_EQ(readText(configPath().string() + ".v2.bak"), "old");
    EXPECT_TRUE(fs::exists(configPath().string() + ".v2.bak.2"));
}

TEST(ConfigMigrationSteps, SchemaVersionReading) {
    // Fractions are cut off, so 4.9 reads as 4, and negative numbers become 0. A string, a
    // boolean, null or a root that is no object also reads as 0, the oldest schema.
    for (const auto& [doc, v] : std::vector<std::pair<json, int>>{{json{{"schemaVersion", 4.9}}, 4},
                                                                  {json{{"schemaVersion", -3}}, 0},
                                                                  {json{{"schemaVersion", "3"}}, 0},
                                                                  {json{{"schemaVersion", true}}, 0},
                                                                  {json{{"schemaVersion", nullptr}}, 0},
                                                                  {json::array(), 0}}) {
        EXPECT_EQ(configSchemaVersion(doc), v) << doc.dump();
    }
    json arrayRoot = json::array();
    const auto r = runMigrationSteps(arrayRoot, {});
    // An array root reads as version 0 above, yet the steps refuse it rather than migrate it.
    EXPECT_EQ(std::get<std::string>(r), "project config root is not a JSON object");
}

TEST(ConfigMigrationSteps, DeviceAddressesBecomeTagsOnce) {
    json doc{{"deviceConnections",
              json::array({json{{"name", "plc1"}, {"addresses", {"A", "A", json{{"path", ""}}}}},
                           json{{"addresses", {"x"}}}, json{{"name", "ua"}, {"endpoint", "OPC.TCP://x"}}})},
             {"providers", json::array({json{{"name", "DEFAULT"}}})}};
    Notes notes;
    migrateDeviceAddressesToTags(doc, notes);
    // The provider spelled "DEFAULT" takes the tag and no second provider is added, so the lookup
    // must not depend on case.
    EXPECT_EQ(doc["providers"].size(), 1u);
    // The three entries of plc1, a repeated "A" and one with an empty path, leave a single tag.
    EXPECT_EQ(doc["providers"][0]["tags"].size(), 1u);
    ASSERT_EQ(notes.size(), 2u);  // converted 1, left alone 1; the capitalised endpoint is no OPC UA device
    EXPECT_NE(notes[0].find("converted 1 device"), std::string::npos);
    EXPECT_NE(notes[1].find("left 1 address"), std::string::npos);
    // The device without a name loses its address list as well.
    EXPECT_FALSE(doc["deviceConnections"][1].contains("addresses"));

    json bad{{"deviceConnections", json::array({1})}};
    // A device entry that is no object makes the step throw; it does not skip the entry or turn it
    // into a note.
    EXPECT_THROW(migrateDeviceAddressesToTags(bad, notes), json::type_error);
}

TEST(ConfigMigrationSteps, CredentialNamesAvoidTakenAndReferencedNames) {
    json doc{{"smtp", {{"password", "a"}}},
             {"sso", {{"clientSecret", makeSecretReference("sso-client-secret")}}},
             {"historian",
              {{"connections",
                json::array({json{{"name", "Plant A"}, {"password", "1"}}, json{{"name", "plant-a"}, {"password", "2"}},
                             json{{"name", "x"}, {"password", ""}}})}}}};
    Notes notes;
    std::vector<std::pair<std::string, std::string>> pending;
    // The step gets no store, just the names already taken. It rewrites the document and returns
    // name and value pairs in pending, which leaves storing them to the caller.
    moveCredentialsToSecretStore(doc, notes, pending, {"smtp-password"});
    // "smtp-password" is taken, so the suffix -2 is added. "Plant A" and "plant-a" reduce to the
    // same name, so the second of them gets -2 too. The sso secret is already a reference and is
    // not moved again.
    EXPECT_EQ(pending, (std::vector<std::pair<std::string, std::string>>{{"smtp-password-2", "a"},
                                                                         {"historian-plant-a-password", "1"},
                                                                         {"historian-plant-a-password-2", "2"}}));
    // An empty password is left as it is and not counted, hence 3 moved credentials and not 4.
    EXPECT_EQ(doc["historian"]["connections"][2]["password"], "");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("Moved 3 credential(s)", 0), 0u);
}

TEST(ConfigMigrationSteps, ReportShapesMoveToTheirBandOnce) {
    auto docWith = [](json layout) {
        return json{
            {"projects", json::array({json{{"reporting", {{"reports", json::array({json{{"layout", layout}}})}}}}})}};
    };
    json doc =
        docWith(json{{"bands", json::array({json{{"visible", false}, {"height", 500}, {"shapes", json::array()}},
                                            json{{"shapes", json::array({json{{"y", 20}}, json{{"y", "10"}}})}}})}});
    Notes notes;
    EXPECT_EQ(convertReportShapesToBandY(doc, &notes), 1);
    const json& shapes = doc["projects"][0]["reporting"]["reports"][0]["layout"]["bands"][1]["shapes"];
    // The hidden band's height of 500 plays no part: had it counted, the result would be far below
    // -28.
    EXPECT_DOUBLE_EQ(shapes[0]["y"].get<double>(), -28.0);  // 20 - (36 + 12)
    // A y that is text cannot be shifted, so it stays and is reported in the warning below.
    EXPECT_EQ(shapes[1]["y"], "10");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].rfind("WARNING: v4: 1 shape(s)", 0), 0u);
    // The layout is marked with shapeOrigin "band" once converted, so a second run skips it.
    // Without that, 48 would be taken off again and -28 would become -76.
    EXPECT_EQ(convertReportShapesToBandY(doc, &notes), 0);

    json capital = docWith(json{{"shapeOrigin", "Band"}});
    // The marker has to match exactly, so "Band" counts as not converted. This layout has no
    // shapes and still gives 1, so the result counts layouts, not shapes. The notes pointer may be
    // null.
    EXPECT_EQ(convertReportShapesToBandY(capital, nullptr), 1);
}

TEST(ConfigMigrationSteps, OriginCheckDefaultsToWarnOnlyWhenUnset) {
    // Unset means missing or null. The value false is a setting and is kept, and a kordo member
    // that is no object is left alone.
    for (const auto& [doc, changed] :
         std::vector<std::pair<json, bool>>{{json::object(), true},
                                            {json{{"kordo", {{"originCheck", nullptr}}}}, true},
                                            {json{{"kordo", {{"originCheck", "enforce"}}}}, false},
                                            {json{{"kordo", {{"originCheck", false}}}}, false},
                                            {json{{"kordo", "x"}}, false}}) {
        json d = doc;
        EXPECT_EQ(setOriginCheckWarn(d), changed) << doc.dump();
        // The lookup is limited to changed documents because indexing the string "x" by key would
        // throw.
        if (changed) {
            EXPECT_EQ(d["kordo"]["originCheck"], "warn");
        }
    }
}

}  // namespace
}  // namespace arvane::core::test
