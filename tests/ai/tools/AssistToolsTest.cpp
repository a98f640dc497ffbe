// The authoring tools through the registry: the built-in component catalog,
// UDT definitions from a real UDT manager over a project document, the
// historian database described by the SQLite probe, the scripting API
// listing and the draft check's own refusals.

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"
#include "ai/tools/AssistTools.h"
#include "ai/validation/Validator.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/UdtManager.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::ai::tools {
namespace {

using nlohmann::json;

// Gives each test a registry with the assist tools over a project document and a database in a
// temporary directory. Members are destroyed in reverse order of declaration, so the registry goes
// before the pool, the validator and the UDT manager that its tools were given.
class AssistToolsTest : public ::testing::Test {
protected:
    AssistToolsTest() {
        // The definition names are chosen so that three orders differ: the document has beta,
        // Motor, gamma, byte order would be Motor, beta, gamma, and caseless order is beta, gamma,
        // Motor.
        const json document = {
            {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})},
            {"udtDefinitions",
             json::array({{{"name", "beta"}, {"description", ""}, {"members", json::array({{{"name", "x"}, {"type", "int32"}}})}},
                          {{"name", "Motor"},
                           {"description", "A drive"},
                           {"members",
                            json::array({{{"name", "Speed"}, {"type", "float"}, {"units", "rpm"}, {"default", 0}},
                                         {{"name", "Pump"}, {"type", "udt"}, {"udtRef", "beta"}}})}},
                          {{"name", "gamma"}, {"members", json::array()}}})}};
        // The file has to be complete before the config service is built on its path and the UDT
        // manager loads from it; the temporary stream closes at the end of this statement.
        std::ofstream(dir_.file("project.json")) << document.dump();
        config_ = std::make_unique<core::ConfigService>(store_, dir_.file("project.json"));
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        udts_ = std::make_unique<core::UdtManager>(tags_.get(), nullptr, *config_);
        udts_->loadFromConfig();

        SQLite::Database db(dir_.file("history.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The doubled quote is SQL escaping for one quote inside the name, so the view is called
        // odd"name. It tests that the probe quotes identifiers when it asks for their columns.
        db.exec("CREATE TABLE samples (tag TEXT, t INTEGER, v REAL); CREATE VIEW \"odd\"\"name\" AS SELECT tag FROM samples;");

        ToolGates gates;
        // Only the Developer role passes, and only for designer access, so a tool that asked for
        // another capability would be unknown to developer_ as well.
        gates.hasCapability = [](const Principal& p, Capability c) {
            return p.role == "Developer" && c == Capability::DesignerAccess;
        };
        registry_ = std::make_unique<ToolRegistry>(std::move(gates), nullptr, pool_);
        AssistSources sources;
        // The UDT manager and the validator are handed over as plain pointers and stay owned by
        // the fixture.
        sources.udts = udts_.get();
        sources.schemaProbe = validation::makeSqliteSchemaProbe(dir_.file("history.db"));
        sources.validator = &validator_;
        sources.scriptApi = [] {
            json entries = json::array();
            // For the prefix "arvane.db" three of these match: the name itself, "arvane.db.query"
            // and "arvane.dbx". "arvane.d" is too short and "Arvane.db" differs in case.
            for (const char* name : {"arvane", "arvane.d", "arvane.db", "arvane.db.query", "arvane.dbx", "Arvane.db"})
                entries.push_back({{"name", name}, {"kind", "function"}, {"signature", ""}, {"doc", ""}});
            return std::optional<json>(json{{"entries", entries}});
        };
        registerAssistTools(*registry_, std::move(sources));
        developer_.name = "dev";
        developer_.role = "Developer";
    }
    // The body runs before any member is destroyed, so the workers stop while the registry and the
    // sources they may be using still exist.
    ~AssistToolsTest() override { pool_->stop(); }

    ToolCallOutcome call(const std::string& tool, const json& args) { return registry_->call(developer_, tool, args); }

    kordo::testsupport::TempDir dir_{"ai-assist-tools"};
    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<core::UdtManager> udts_;
    std::shared_ptr<AiWorkPool> pool_ = std::make_shared<AiWorkPool>(AiWorkPool::Options{2, 16});
    validation::Validator validator_;
    std::unique_ptr<ToolRegistry> registry_;
    Principal developer_;
};

TEST_F(AssistToolsTest, TheBuiltInCatalogListsEveryTypeAndOneInFull) {
    const json catalog = builtInComponentCatalog();
    // A new built-in type changes this number and the total expected from the tool below.
    ASSERT_EQ(catalog.at("types").size(), 57u);
    // Object keys in nlohmann::json are sorted, so the first key is the first name in byte order,
    // whatever order the types were added in.
    EXPECT_EQ(catalog.at("types").begin().key(), "alarm-banner");
    EXPECT_EQ(catalog.at("screen").at("componentFields").size(), 18u);

    // The limit is well above 57, so one page holds the whole catalog and the search for flex-row
    // cannot miss it on a later page.
    const auto page = call("get_component_catalog", {{"limit", 300}});
    ASSERT_EQ(page.code, ToolOutcome::OK) << page.message;
    EXPECT_EQ(page.result.at("total"), 57);
    EXPECT_EQ(page.result.at("screen").at("rootType"), "coordinate");
    json flexRow;
    for (const auto& item : page.result.at("components"))
        if (item.at("type") == "flex-row") flexRow = item;
    EXPECT_EQ(flexRow, json::parse(R"({"type":"flex-row","label":"Flex Row","defaultWidth":100,"defaultHeight":100,
        "isContainer":true,"props":["surface","qualityMark"]})"));

    // With a type given there is nothing to page through, and a cursor that is no real one does
    // not fail the call.
    const auto button = call("get_component_catalog", {{"type", "button"}, {"cursor", "ignored"}});
    ASSERT_EQ(button.code, ToolOutcome::OK);
    EXPECT_EQ(button.result.at("component").at("type"), "button");
    EXPECT_EQ(button.result.at("component").at("propDefaults").at("confirm").at("text"), "Are you sure?");
    // Type names are matched with their case, and the message repeats the name as the caller wrote
    // it.
    EXPECT_EQ(call("get_component_catalog", {{"type", "Button"}}).message,
              "No component type 'Button'. Call without 'type' to list them.");
}

TEST_F(AssistToolsTest, UdtDefinitionsAreListedCaselessAndGivenWithoutExpandingReferences) {
    const auto list = call("get_udt_definition", json::object());
    ASSERT_EQ(list.code, ToolOutcome::OK) << list.message;
    std::vector<std::string> names;
    for (const auto& d : list.result.at("definitions")) names.push_back(d.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma", "Motor"}));
    // The Pump member still carries its udtRef to beta; the members of beta are not copied in. The
    // default of 0 is kept too, not dropped as if unset.
    const auto motor = call("get_udt_definition", {{"name", "Motor"}});
    EXPECT_EQ(motor.result, json::parse(R"({"definition":{"name":"Motor","description":"A drive","members":[
        {"name":"Speed","type":"float","units":"rpm","default":0},{"name":"Pump","type":"udt","udtRef":"beta"}]}})"));
    // Only the order of the list ignores case; a lookup needs the exact name.
    EXPECT_EQ(call("get_udt_definition", {{"name", "motor"}}).message, "No UDT named 'motor'.");
}

TEST_F(AssistToolsTest, TheHistorianDatabaseIsDescribedAndOthersRefused) {
    // Leaving the database out has to give the same answer as naming "default".
    for (const json& args : {json::object(), json{{"database", ""}}, json{{"database", "default"}}}) {
        const auto schema = call("get_named_query_schema", args);
        ASSERT_EQ(schema.code, ToolOutcome::OK) << schema.message;
        EXPECT_EQ(schema.result.at("database"), "default");
        // Tables and views come in one list sorted by name, which puts the view first. Its column
        // has the type TEXT from the table it selects from.
        EXPECT_EQ(schema.result.at("tables"), json::parse(R"([{"name":"odd\"name","kind":"view","columns":[{"name":"tag","type":"TEXT"}]},
            {"name":"samples","kind":"table","columns":[{"name":"tag","type":"TEXT"},{"name":"t","type":"INTEGER"},{"name":"v","type":"REAL"}]}])"));
        EXPECT_EQ(schema.result.at("format").at("file"), "projects/<project>/namedQueries/<name>.json");
    }
    EXPECT_EQ(call("get_named_query_schema", {{"database", "plant"}}).message,
              "The schema of database 'plant' cannot be read (only the historian database can be described).");
    EXPECT_EQ(call("get_named_query_schema", {{"cursor", "next"}}).errorCode, "BAD_ARGUMENT");
}

TEST_F(AssistToolsTest, ScriptApiFiltersByBytePrefix) {
    // A rule that split names at the dots would lose "arvane.dbx" and give 2, and one that ignored
    // case would add "Arvane.db" and give 4.
    const auto db = call("get_script_api", {{"prefix", "arvane.db"}});
    ASSERT_EQ(db.code, ToolOutcome::OK) << db.message;
    EXPECT_EQ(db.result.at("total"), 3);
    EXPECT_EQ(db.result.at("module"), "arvane");
    EXPECT_EQ(call("get_script_api", {{"limit", 501}}).code, ToolOutcome::BAD_ARGUMENTS);
}

TEST_F(AssistToolsTest, DraftsThatAreNotJsonAreAnsweredAndUncheckedDraftsAreNeverValid) {
    // The text starts with a valid object, but the note after it makes the whole no JSON. The call
    // itself succeeds; the refusal is in the result, where the caller can read it and correct the
    // draft.
    const auto screen = call("validate_draft", {{"kind", "screen"}, {"content", "{\"name\":\"a\"} // note"}});
    ASSERT_EQ(screen.code, ToolOutcome::OK);
    EXPECT_EQ(screen.result,
              json::parse(R"({"ok":false,"errors":[{"message":"The screen is not valid JSON."}],"warnings":[]})"));
    EXPECT_EQ(call("validate_draft", {{"kind", "udt"}, {"content", "nope"}}).result.at("errors")[0].at("message"),
              "The udt is not valid JSON.");
    // Without a checker nothing is answered as valid.
    ToolRegistry unchecked(ToolGates{[](const Principal&, Capability) { return true; }, {}}, nullptr, pool_);
    // The gate of this registry lets everyone through, so the refusal below comes from the missing
    // validator and not from a missing capability.
    registerAssistTools(unchecked, AssistSources{});
    EXPECT_EQ(unchecked.call(developer_, "validate_draft", {{"kind", "script"}, {"content", "x = 1"}}).errorCode,
              "UNAVAILABLE");
    EXPECT_EQ(call("validate_draft", {{"kind", "python"}, {"content", "x"}}).code, ToolOutcome::BAD_ARGUMENTS);
    // Designer access only.
    Principal viewer;
    // A caller without the capability is told that the tool is unknown, the same answer as for a
    // name that does not exist.
    viewer.role = "Viewer";
    EXPECT_EQ(registry_->call(viewer, "get_component_catalog", json::object()).code, ToolOutcome::UNKNOWN_TOOL);
}

}  // namespace
}  // namespace arvane::ai::tools
