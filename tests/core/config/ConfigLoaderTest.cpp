/*
 * Loads gateway configurations from real files in the fixture's directory and checks the running
 * tags that come out. A load turns the document into a bundle owning the tag manager, the device
 * registry and, if a factory supplies one, the expression engine. Memory tags marked persistent
 * live in a database per provider beside the project file, so destroying a bundle and loading
 * again acts as a restart. The tests also cover documents that must stop a load, what a first
 * start writes to disk, providers added while running, and how initial values are converted.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ConfigTestSupport.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigStore.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagSample.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

// Stands in for the expression engine, which another subsystem provides.
struct FakeExpressionEngine final : IExpressionEngine {
    // Kept outside the engine, because the bundle owns the engine and destroys it, while the tests
    // still read the counts afterwards.
    struct Log {
        std::vector<std::pair<std::string, std::string>> registered;
        int evaluations = 0;
        int shutdowns = 0;
    };
    explicit FakeExpressionEngine(Log& l) : log(l) {}
    bool registerExpression(const std::string& path, const std::string& expr) override {
        // The path and expression are recorded and accepted, but nothing is computed, so
        // expression tags get no value from this engine.
        log.registered.emplace_back(path, expr);
        return true;
    }
    void evaluateAll() override { ++log.evaluations; }
    void shutdown() noexcept override { ++log.shutdowns; }
    // A reference, so the log has to outlive each engine made with it.
    Log& log;
};

RuntimeFactories fakeFactories(FakeExpressionEngine::Log& log) {
    RuntimeFactories f;
    // The log is captured by reference and must outlive the factories and the bundles made from
    // them. The tag manager and event bus are not needed by the fake.
    f.makeExpressionEngine = [&log](TagManager&, EventBus&) {
        return ExpressionEnginePtr(new FakeExpressionEngine(log));
    };
    return f;
}

// One document with many settings the loader must treat differently. 9007199254740993 is 2^53 + 1,
// the first whole number a double cannot hold, so a detour through double would show. Line1/Speed
// is a memory tag with scaling settings and a readOnly that is text, not a boolean. Line1/Motor
// has an array where a number is usual, and custom entries that clash with a standard member or
// are not scalar.
const json kTwoProviders = json::parse(R"({
  "schemaVersion": 5,
  "tagGroups": [],
  "deviceConnections": [{"name": "plc1"}],
  "historian": {"connections": [{"name": "a"}, {"name": "b"}]},
  "providers": [
    {"name": "Default", "type": "internal", "tags": [
      {"path": "Mem/Counter", "dataType": "int", "initialValue": 1, "persistent": true},
      {"path": "Mem/Big", "dataType": "int64", "initialValue": 9007199254740993, "persistent": true},
      {"path": "Dev/Speed", "type": "device", "device": "plc1", "address": "40001", "dataType": "float"},
      {"path": "Calc/Double", "type": "expression", "expression": "{[DEFAULT]Mem/Counter} * 2"}
    ]},
    {"name": "Plant", "type": "internal", "defaultHistoryConnection": "a", "tags": [
      {"path": "Line1/Speed", "initialValue": 2.5, "persistent": true, "readOnly": "no", "rawLow": 0, "engLow": 0},
      {"path": "Line1/Motor", "type": "device", "device": "plc1", "address": "40010", "scaleMode": "Linear",
       "rawLow": [1, 2], "custom": {"Line": "A", "enabled": 1, "tags": []}},
      {"path": "Line1/Sum", "type": "expression", "expression": "x"}
    ]}
  ]
})");

// Quality and timestamp are fixed because the tests compare only the value after a write.
TagSample sampleOf(TagValue v) {
    TagSample s;
    s.value = std::move(v);
    s.quality = TagQuality::Good;
    s.timestamp = 1;
    return s;
}

using ConfigLoaderTest = ConfigStoreFixture;

TEST_F(ConfigLoaderTest, TwoProvidersLoadAndPersistentValuesSurviveARestart) {
    writeText(configPath(), kTwoProviders.dump());
    FakeExpressionEngine::Log exprLog;
    const std::int64_t big = 9007199254740993LL;
    {
        // Capturing starts before the load, so that the warnings given during it are seen.
        LogCapture log;
        // The bundle lives inside this block. Leaving the block destroys it, and the load further
        // down has to find the written values on disk.
        RuntimeBundle bundle = ConfigLoader(configPath().string(), fakeFactories(exprLog)).load(configStore);
        TagManager& tags = *bundle.tagManager;

        EXPECT_EQ(tags.readTag("[DEFAULT]Mem/Counter")->value, TagValue(std::int32_t{1}));
        EXPECT_EQ(tags.readTag("[DEFAULT]Mem/Big")->value, TagValue(big));
        EXPECT_EQ(tags.readTag("[PLANT]Line1/Speed")->value, TagValue(2.5f));
        // Provider names in a path match in any case: "[Default]" and "[DEFAULT]" reach the same
        // provider. With no reading from the device yet, the tag has the zero of its data type and
        // Bad quality.
        const auto device = tags.readTag("[Default]Dev/Speed");
        EXPECT_EQ(device->value, TagValue(0.0f));
        EXPECT_EQ(device->quality, TagQuality::Bad);
        // The fake engine accepted the expression but never produced a result, which leaves the
        // tag Uncertain.
        EXPECT_EQ(tags.readTag("[PLANT]Line1/Sum")->quality, TagQuality::Uncertain);
        EXPECT_EQ(bundle.deviceTagRegistry->deviceForTag("[PLANT]Line1/Motor"), "plc1");
        // Expressions are registered in document order, and the paths carry the provider name as
        // the document spells it, not in upper case.
        EXPECT_EQ(exprLog.registered,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"[Default]Calc/Double", "{[DEFAULT]Mem/Counter} * 2"}, {"[Plant]Line1/Sum", "x"}}));
        // One evaluation covers both providers; it is not repeated for each.
        EXPECT_EQ(exprLog.evaluations, 1);

        // Fail-safe switch, scaling refused on a memory tag, deadband and limits kept.
        EXPECT_EQ(tags.getTagProperty("[PLANT]Line1/Speed", "ReadOnly"), TagValue(true));
        // The memory tag loses rawLow but keeps engLow, although both are 0 in the document. The
        // kept one reads back as a double.
        EXPECT_FALSE(tags.getTagProperty("[PLANT]Line1/Speed", "RawLow").has_value());
        EXPECT_EQ(tags.getTagProperty("[PLANT]Line1/Speed", "EngLow"), TagValue(0.0));
        EXPECT_TRUE(log.contains("Tag '[Plant]Line1/Speed' is a memory tag; its scaling settings are ignored"));
        // Scaling on a device tag: any JSON value is taken, non-scalars as text.
        EXPECT_EQ(tags.getTagProperty("[PLANT]Line1/Motor", "ScaleMode"), TagValue(std::string("Linear")));
        // The array is not refused but kept as its compact JSON text.
        EXPECT_EQ(tags.getTagProperty("[PLANT]Line1/Motor", "RawLow"), TagValue(std::string("[1,2]")));
        // An entry under "custom" becomes a property under its own name, next to the standard
        // ones.
        EXPECT_EQ(tags.getTagProperty("[PLANT]Line1/Motor", "Line"), TagValue(std::string("A")));
        EXPECT_TRUE(log.contains("custom property 'enabled' shadows a standard member"));
        EXPECT_TRUE(log.contains("custom property 'tags' is not a string, number or boolean"));

        // The default provider's database has no suffix; another provider's carries its name in
        // upper case.
        EXPECT_TRUE(fs::exists(dir / "arvane_memory.db"));
        EXPECT_TRUE(fs::exists(dir / "arvane_memory_PLANT.db"));

        // The new values differ from the initial ones, so the second load cannot pass by taking
        // initialValue again.
        tags.writeTag("[DEFAULT]Mem/Counter", sampleOf(std::int32_t{42}));
        // big + 2 is 2^53 + 3, again odd and beyond what a double holds, so the stored value must
        // stay an integer all the way.
        tags.writeTag("[DEFAULT]Mem/Big", sampleOf(big + 2));
        tags.writeTag("[PLANT]Line1/Speed", sampleOf(7.25f));
    }
    // Destroying the bundle shuts the engine down exactly once. This is checked before the next
    // load, whose engine writes to the same log.
    EXPECT_EQ(exprLog.shutdowns, 1);

    RuntimeBundle again = ConfigLoader(configPath().string(), fakeFactories(exprLog)).load(configStore);
    EXPECT_EQ(again.tagManager->readTag("[DEFAULT]Mem/Counter")->value, TagValue(std::int32_t{42}));
    EXPECT_EQ(again.tagManager->readTag("[DEFAULT]Mem/Big")->value, TagValue(big + 2));
    EXPECT_EQ(again.tagManager->readTag("[PLANT]Line1/Speed")->value, TagValue(7.25f));
}

TEST_F(ConfigLoaderTest, WithoutAnExpressionEngineExpressionTagsAreSkipped) {
    writeText(configPath(), kTwoProviders.dump());
    LogCapture log;
    // Without factories there is no engine. That costs only the expression tags, each with a log
    // line, and the rest of the load goes on.
    RuntimeBundle bundle = ConfigLoader(configPath().string()).load(configStore);
    EXPECT_FALSE(bundle.tagManager->tagExists("[PLANT]Line1/Sum"));
    EXPECT_TRUE(bundle.tagManager->tagExists("[PLANT]Line1/Speed"));
    EXPECT_TRUE(log.contains("Expression tag '[Plant]Line1/Sum' skipped"));
}

TEST_F(ConfigLoaderTest, BadProvidersAndTagsStopTheLoad) {
    // Each document has one fault, paired with a part of the message it must cause. Providers are
    // compared across the top level and the projects, without regard to case, so "Plant" and
    // "PLANT" collide. Device names are matched exactly: "PLC1" does not find "plc1". A text as
    // the initial value of an int is refused by the JSON library's own type check.
    const std::vector<std::pair<json, std::string>> cases{
        {json{{"providers", {{{"name", "Plant"}}}}, {"projects", {{{"providers", {{{"name", "PLANT"}}}}}}}},
         "ConfigLoader: provider 'PLANT' collides with 'Plant' (both normalize to '[PLANT]', ADR-002 case-insensitive)."},
        {json{{"providers", {{{"name", "Linie 1"}}}}},
         "ConfigLoader: provider 'Linie 1' has an invalid name for memory-tag persistence \xE2\x80\x94 only A-Z, 0-9, "
         "'_' and '-' are allowed."},
        {json{
             {"deviceConnections", {{{"name", "plc1"}}}},
             {"providers", {{{"name", "Plant"}, {"tags", {{{"path", "p"}, {"type", "device"}, {"device", "plc1"}}}}}}}},
         "ConfigLoader: device tag '[Plant]p' needs both \"device\" and \"address\"."},
        {json{{"deviceConnections", {{{"name", "plc1"}}}},
              {"providers",
               {{{"name", "Plant"},
                 {"tags", {{{"path", "p"}, {"type", "device"}, {"device", "PLC1"}, {"address", "1"}}}}}}}},
         "ConfigLoader: device tag '[Plant]p' names device 'PLC1', which is not in deviceConnections[]."},
        {json{{"providers", {{{"name", "opc"}, {"type", "opcua"}, {"tags", {{{"path", "x"}}}}}}}},
         "registerTagInProvider"},
        {json{
             {"providers", {{{"name", "P"}, {"tags", {{{"path", "x"}, {"dataType", "int"}, {"initialValue", "2"}}}}}}}},
         "type must be number, but is string"},
    };
    for (const auto& [doc, text] : cases) {
        SCOPED_TRACE(text);
        json withVersion = doc;
        // With the version and tagGroups filled in, the load has no starter groups to add, and the
        // provider or tag is what stops it.
        withVersion["schemaVersion"] = 5;
        withVersion["tagGroups"] = json::array();
        writeText(configPath(), withVersion.dump());
        try {
            (void)ConfigLoader(configPath().string()).load(configStore);
            // Reached only when the load returned without throwing. ADD_FAILURE records that and
            // lets the remaining cases run.
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            // A substring is enough, because the JSON library puts its own prefix before its
            // message.
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST_F(ConfigLoaderTest, MissingFileGetsTheDefaultDocumentAndOldFilesGetStarterGroups) {
    LogCapture log;
    // No file has been written at this point, so this load has to create one.
    RuntimeBundle bundle = ConfigLoader(configPath().string()).load(configStore);
    const std::string text = readText(configPath());
    // Written as a save writes it, so the first start need not save it again.
    EXPECT_EQ(text, gatewayFileText(ConfigLoader::defaultDocument()));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It fixes the two-space indent and the sorted keys.
    EXPECT_EQ(text.rfind("{\n  \"defaultTagAccess\": \"restricted\",\n  \"deviceConnections\": []", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    // Only the owner may read or write the file.
    EXPECT_EQ(permissions(configPath()), 0600u);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["kordo"], (json{{"port", 8080}, {"httpsPort", 8443}, {"originCheck", "enforce"}}));
    EXPECT_EQ(doc["tagGroups"], starterTagGroups());
    EXPECT_EQ(bundle.tagManager->providerNames(), std::vector<std::string>{"DEFAULT"});
    // The default document already contains the starter groups, so nothing is added after it is
    // written.
    EXPECT_FALSE(log.contains("Seeded starter tag groups"));

    // The project's own empty tagGroups does not count; the missing top-level member is what
    // brings in the starter groups.
    writeText(configPath(), R"({"schemaVersion": 5, "projects": [{"name": "P", "tagGroups": []}]})");
    (void)ConfigLoader(configPath().string()).load(configStore);
    // The log did not have this line after the first load, so it comes from the second one.
    EXPECT_TRUE(log.contains("Seeded starter tag groups"));
    EXPECT_EQ(configStore.load(configPath())["tagGroups"], starterTagGroups());
}

// What a start adds to the project (starter groups, start changes) is saved
// in one write, and a project that lacks nothing is not written at all.
TEST_F(ConfigLoaderTest, TheStartsChangesAreSavedTogetherOnceAndOnlyWhenWanted) {
    // "saves" is the number of writes expected, and "named" tells whether the start change should
    // run.
    struct Case {
        const char* project;
        int saves;
        bool named;
    };
    // The first project lacks both the groups and a name and is still saved once. The second lacks
    // just the name, the third nothing, and the fourth just the groups, which gives a save without
    // the start change.
    const Case cases[] = {
        {R"({"schemaVersion": 5, "kordo": {}})", 1, true},
        {R"({"schemaVersion": 5, "tagGroups": [], "kordo": {}})", 1, true},
        {R"({"schemaVersion": 5, "tagGroups": [], "kordo": {"name": "Line 1"}})", 0, false},
        {R"({"schemaVersion": 5, "kordo": {"name": "Line 1"}})", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        writeText(configPath(), c.project);
        const std::string before = readText(configPath());
        int saves = 0;
        // Counts writes through the store. The callback holds a reference to saves, a local of
        // this loop.
        const auto listener = configStore.addSaveListener([&](const auto&, const auto&, auto) { ++saves; });
        int applied = 0;
        int told = 0;
        StartChange name;
        // The change has three steps: wanted looks at the document, apply edits it, and saved is
        // called after the write. An empty or missing name counts as wanting one.
        name.wanted = [](const json& doc) { return doc["kordo"].value("name", "").empty(); };
        name.apply = [&](json& doc) {
            ++applied;
            doc["kordo"]["name"] = "Named";
            return true;
        };
        name.saved = [&] { ++told; };
        (void)ConfigLoader(configPath().string()).withStartChange(name).load(configStore);
        // Removed before saves goes out of scope, since the store outlives the loop and a later
        // write would call back into a dead variable.
        configStore.removeSaveListener(listener);
        EXPECT_EQ(saves, c.saves);
        EXPECT_EQ(applied, c.named ? 1 : 0);
        // In the fourth case the file is saved for the groups, yet this callback stays silent,
        // because its change was not wanted.
        EXPECT_EQ(told, c.named ? 1 : 0);
        const json doc = configStore.load(configPath());
        EXPECT_TRUE(doc.contains("tagGroups"));
        EXPECT_EQ(doc["kordo"]["name"], c.named ? "Named" : "Line 1");
        if (c.saves == 0) {
            // The text is compared, not the parsed document, so even a save that merely changed
            // the layout would show.
            EXPECT_EQ(readText(configPath()), before);
        }
    }
}

TEST_F(ConfigLoaderTest, LiveProvidersRefuseReservedAndRunningNames) {
    writeText(configPath(), kTwoProviders.dump());
    RuntimeBundle bundle = ConfigLoader(configPath().string()).load(configStore);
    // DEFAULT and SYSTEM are reserved in any case, "plant" is the running provider Plant spelt
    // differently, and "bad name" contains a space, which a provider name may not have.
    for (const std::string name : {"DEFAULT", "default", "SYSTEM", "plant", "bad name"}) {
        EXPECT_THROW(ConfigLoader::registerProviderLive(name, configPath().string(), *bundle.tagManager),
                     std::runtime_error)
            << name;
    }
    // The new provider gets its database beside the project file at once and is found under its
    // upper-case name.
    ConfigLoader::registerProviderLive("Lab", configPath().string(), *bundle.tagManager);
    EXPECT_TRUE(bundle.tagManager->provider("LAB") != nullptr);
    EXPECT_TRUE(fs::exists(dir / "arvane_memory_LAB.db"));
}

TEST(ConfigLoaderValues, DataTypesAndInitialValues) {
    // Without a dataType the tag is a float. For int, 2.9 is cut to 2, true becomes 1, and
    // 4294967297, which is 2^32 + 1, keeps its low 32 bits and becomes 1; int64 holds it whole.
    // Type names are matched by exact case, so "Int" is unknown and gives a double 0.0 whatever
    // the initial value.
    const std::vector<std::pair<json, TagValue>> cases{
        {json::object(), TagValue(0.0f)},
        {json{{"dataType", "int"}, {"initialValue", 2.9}}, TagValue(std::int32_t{2})},
        {json{{"dataType", "int"}, {"initialValue", true}}, TagValue(std::int32_t{1})},
        {json{{"dataType", "int"}, {"initialValue", 4294967297LL}}, TagValue(std::int32_t{1})},
        {json{{"dataType", "int64"}, {"initialValue", 4294967297LL}}, TagValue(std::int64_t{4294967297LL})},
        {json{{"dataType", "Int"}, {"initialValue", "ignored"}}, TagValue(0.0)},
        {json{{"dataType", "string"}, {"initialValue", "x"}}, TagValue(std::string("x"))},
        {json{{"dataType", "float"}, {"initialValue", false}}, TagValue(0.0f)},
    };
    for (const auto& [entry, value] : cases) {
        EXPECT_EQ(ConfigLoader::parseTagValueSpec(entry).value, value) << entry.dump();
    }
    // A boolean is taken for int and float, but for double it is a type error.
    EXPECT_THROW(ConfigLoader::parseTagValueSpec(json{{"dataType", "double"}, {"initialValue", true}}),
                 json::type_error);
    EXPECT_STREQ(dataTypeName(TagValue(std::int64_t{5})), "int64");
    EXPECT_STREQ(dataTypeName(TagValue(std::int32_t{5})), "int");
    EXPECT_EQ(defaultValueForDataType("int64").value, TagValue(std::int64_t{0}));
    // The database goes into the project file's directory with the provider name in upper case.
    // The default provider, in any spelling, gets the name without a suffix.
    EXPECT_EQ(memoryStorePath("/srv/gw/arvane_project.json", "line-2_a"), "/srv/gw/arvane_memory_LINE-2_A.db");
    EXPECT_EQ(memoryStorePath("/srv/gw/arvane_project.json", "default"), "/srv/gw/arvane_memory.db");
}

}  // namespace
}  // namespace arvane::core::test
