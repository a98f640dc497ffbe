/*
 * Drives writeGatewayConfigFile and validateConfigFile against real files in a temp folder. The
 * write tests save a starting document through a store, then submit a batch of entries, each a
 * relative path, its text and a flag that is false for a deletion. The outcome is read from the
 * returned variant, from the store or straight from disk. The validation test runs a table of
 * texts through one path and then checks that validating leaves the file as it was.
 */
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "core/config/ConfigFileWrite.h"
#include "core/config/ConfigValidation.h"
#include "core/config/SecretReference.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

using GatewayFileWrite = ConfigStoreFixture;

// Turns the result variant into plain text, with an empty string standing for success. Tests
// assert on "" before calling std::get for the success type, which would throw on a result holding
// an error.
std::string errorOf(const GatewayConfigWriteResult& r) {
    const auto* e = std::get_if<std::string>(&r);
    return e == nullptr ? std::string() : *e;
}

TEST_F(GatewayFileWrite, RefusesWhatCannotBeAValidConfiguration) {
    ConfigStore configStore;
    // The outermost brace after "projects" becomes an array because its single element is an
    // object, not a string and value pair.
    configStore.save(configPath(), json{{"schemaVersion", 5}, {"projects", {{{"name", "P"}, {"screens", json::array()}}}}});
    const std::string before = readText(configPath());
    EXPECT_EQ(errorOf(writeGatewayConfigFile(configStore, configPath(), {{"arvane_project.json", "", false}, {"projects/P/screens/A.json", "{}", true}})),
              "the gateway config file cannot be deleted");
    EXPECT_EQ(errorOf(writeGatewayConfigFile(configStore, configPath(), {{"README.md", "x", true}})),
              "'README.md' is not part of the gateway configuration");
    // An empty "projects" array is refused too, so it is the key's presence that counts, not its
    // content.
    EXPECT_EQ(errorOf(writeGatewayConfigFile(configStore, configPath(), {{"arvane_project.json", "{\"projects\": []}", true},
                                                           {"projects/P/screens/A.json", "{}", true}})),
              "the gateway config still embeds 'projects'; it has not been split into a tree");
    // Compares the raw text, so even a rewrite with equal JSON but different formatting would show
    // up.
    EXPECT_EQ(readText(configPath()), before);
}

TEST_F(GatewayFileWrite, NewScreenFilesJoinTheOrderAndNormalisedFilesAreListed) {
    ConfigStore configStore;
    configStore.save(configPath(), json{{"schemaVersion", 5}, {"projects", {{{"name", "P"}, {"screens", {{{"name", "Main"}}}}}}}});
    // Extra.json carries no name of its own and the saved order knows only Main. The screen must
    // still come out second, named after its file.
    const auto result = writeGatewayConfigFile(
        configStore, configPath(), {{"projects/P/screens/Extra.json", "{\"title\": \"x\"}", true},
                       {"arvane_project.json", "{\"schemaVersion\":5, \"b\":1,\"a\":2}", true}});
    ASSERT_EQ(errorOf(result), "");
    const auto& ok = std::get<GatewayConfigWriteSuccess>(result);
    EXPECT_EQ(ok.document["projects"][0]["screens"][1], (json{{"name", "Extra"}, {"title", "x"}}));
    // Both submitted texts differ from the sorted, indented form the store writes, so both are
    // listed. They come in batch order; sorted by name, the gateway file would be first.
    EXPECT_EQ(ok.normalisedPaths,
              (std::vector<std::string>{"projects/P/screens/Extra.json", "arvane_project.json"}));
    EXPECT_EQ(configStore.load(configPath())["a"], 2);
}

TEST_F(GatewayFileWrite, AnOldGatewayFileIsMigratedWithTheStoreOrRefused) {
    ConfigStore configStore;
    configStore.save(configPath(), json{{"schemaVersion", 5}});
    const std::string old = R"({"schemaVersion": 1, "smtp": {"password": "pw"}})";
    // The same text is submitted twice, first without a secret store and then with one, so the
    // store alone decides between refusal and migration.
    EXPECT_NE(errorOf(writeGatewayConfigFile(configStore, configPath(), {{"arvane_project.json", old, true}})).find("no secret store"),
              std::string::npos);
    MemorySecretStore store;
    const auto result = writeGatewayConfigFile(configStore, configPath(), {{"arvane_project.json", old, true}}, &store);
    ASSERT_EQ(errorOf(result), "");
    // Reads the file directly, not through the store, to see the reference that was really written
    // in place of the password.
    const json onDisk = readJson(configPath());
    EXPECT_EQ(onDisk["schemaVersion"], 5);
    EXPECT_EQ(onDisk["smtp"]["password"], makeSecretReference("smtp-password"));
    EXPECT_EQ(store.secrets.at("smtp-password"), "pw");
}

TEST(ConfigValidation, ValidAndInvalidFiles) {
    TempDir dir;
    const fs::path path = dir / "arvane_project.json";
    ConfigStore store;
    // The second row passes without a schema version and with a cleartext password. Among the
    // refused rows, provider names "A" and "a" clash although they differ in case, and the device
    // tag names "x" where no device connection is declared.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"schemaVersion": 5, "providers": [{"name": "Plant", "tags": [{"path": "a"}]}]})", true},
        {R"({"deviceConnections": [{"name": "plc1", "addresses": ["1"]}], "smtp": {"password": "x"}})", true},
        {R"({"schemaVersion": 6})", false},
        {R"({"schemaVersion": 5, "smtp": {"port": "25"}})", false},
        {R"({"schemaVersion": 5, "tagGroups": [{"name": "a"}, {"name": "a"}]})", false},
        {R"({"schemaVersion": 5, "providers": [{"name": "A"}, {"name": "a"}]})", false},
        {R"({"schemaVersion": 5, "providers": [{"name": "P", "tags": [{"path": "d", "type": "device", "device": "x", "address": "1"}]}]})", false},
        {R"({"schemaVersion": 5, "providers": [{"name": "opc", "type": "opcua", "tags": [{"path": "x"}]}]})", false},
        {"[1, 2]", false},
        {"{ broken", false},
    };
    for (const auto& [text, valid] : cases) {
        writeText(path, text);
        const auto result = validateConfigFile(store, path);
        EXPECT_EQ(result.ok, valid) << text;
        EXPECT_EQ(result.errors.empty(), valid) << text;
    }
    EXPECT_FALSE(validateConfigFile(store, dir / "missing.json").ok);
    // Validation never writes.
    writeText(path, R"({"smtp": {"password": "x"}})");
    (void)validateConfigFile(store, path);
    // This text has no schema version and a cleartext password, which a save would migrate;
    // validation must leave it byte for byte and put no backup beside it.
    EXPECT_EQ(readText(path), R"({"smtp": {"password": "x"}})");
    EXPECT_FALSE(fs::exists(path.string() + ".v0.bak"));
}

}  // namespace
}  // namespace arvane::core::test
