/*
 * Exercises UdtManager from the checks on a single definition up to whole instances, which become
 * tags in a TagManager, registered expressions and entries in the configuration file. The first
 * two tests need no live tags; the others share the Udt fixture, which works on a real
 * configuration file in a temporary folder. Its start() replaces the tag manager, the recorded
 * expressions and the UdtManager but keeps that file, so a test can imitate a restart by calling
 * start() and then loadFromConfig(). FakeExpressions records what is registered and computes
 * nothing, so expression members are judged by their rewritten text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/ConfigLoader.h"
#include "core/config/ConfigStore.h"
#include "core/groups/GroupsTestSupport.h"
#include "core/config/ConfigService.h"
#include "core/groups/UdtManager.h"

using namespace arvane::core;
using groupstest::LogCapture;
using nlohmann::json;

namespace {

// Stands in for the expression engine and keeps the registrations now in force: registering a path
// again replaces its text, and unregistering removes it. Comparing the map before and after a
// restart therefore shows both lost and left-over expressions.
struct FakeExpressions final : IUdtExpressions {
    std::map<std::string, std::string> registered;
    std::vector<std::string> initial;
    void registerExpression(const std::string& path, const std::string& expression) override {
        registered[path] = expression;
    }
    void unregisterExpression(const std::string& path) override { registered.erase(path); }
    void evaluateInitial(const std::string& path) override { initial.push_back(path); }
};

// The arguments after the type run default, reference, expression, units, so a call that needs
// only a later one passes nullptr and "" for those before it. A null default means that the member
// declares none.
UdtMemberDef member(const std::string& name, const std::string& type, json def = nullptr, std::string ref = "",
                    std::string expression = "", std::string units = "") {
    UdtMemberDef m;
    m.name = name;
    m.type = type;
    m.defaultValue = std::move(def);
    m.udtRef = std::move(ref);
    m.expression = std::move(expression);
    m.units = std::move(units);
    return m;
}

UdtDefinition definition(const std::string& name, std::vector<UdtMemberDef> members) {
    UdtDefinition d;
    d.name = name;
    d.members = std::move(members);
    return d;
}

// Maps each tag path to its variant index and printed value. The index is there because a float 10
// and an int64 10 both print as "10", and a restart that changed the type would otherwise go
// unnoticed. The prefix is compared as plain text, so "[PLC1]Line1" would also take in a tag under
// "[PLC1]Line10".
std::map<std::string, std::string> tagsUnder(TagManager& tm, const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const auto& t : tm.snapshotTags()) {
        if (t.path.rfind(prefix, 0) != 0) continue;
        std::ostringstream text;
        std::visit([&](const auto& v) { text << v; }, t.value);
        out[t.path] = std::to_string(t.value.index()) + ":" + text.str();
    }
    return out;
}

// Reads through istreambuf_iterator so that whitespace is kept and the text can be compared
// exactly. A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The member order matters: destruction runs from the bottom up, so the UdtManager goes before the
// expressions, the tag manager and the ConfigService it was given by pointer or reference.
class Udt : public ::testing::Test {
protected:
    void SetUp() override {
        configPath = configDir.file("gateway.json");
        configStore.save(configPath, ConfigLoader::defaultDocument());
        config = std::make_unique<ConfigService>(configStore, configPath);
        start();
    }
    // SetUp calls this for the first start and a test calls it again for a restart. It loads
    // nothing from the configuration; a test that expects stored definitions or instances must
    // call loadFromConfig() afterwards.
    void start() {
        // Each start gets its own folder, so the new tag manager finds no values left by the
        // previous one and whatever reappears comes from the configuration. The older folders stay
        // in the vector until the test ends, because the old tag manager is still alive at this
        // point.
        memoryDirs.push_back(std::make_unique<groupstest::TempDir>());
        // The UdtManager holds a raw pointer to the tag manager, so it has to go before the next
        // line replaces that object.
        udts.reset();
        tm = groupstest::makeTagManager(*memoryDirs.back());
        groupstest::addProvider(*tm, *memoryDirs.back(), "PLC1");
        // Assigned in place, so the object keeps its address and only its records are cleared.
        expressions = FakeExpressions{};
        udts = std::make_unique<UdtManager>(tm.get(), &expressions, *config);
    }
    // Goes to the store and not through the ConfigService, so the tests look at the saved document
    // and not at the state of the UdtManager.
    json document() { return configStore.load(configPath); }

    groupstest::TempDir configDir;
    std::vector<std::unique_ptr<groupstest::TempDir>> memoryDirs;
    std::string configPath;
    ConfigStore configStore;
    std::unique_ptr<ConfigService> config;
    std::unique_ptr<TagManager> tm;
    FakeExpressions expressions;
    std::unique_ptr<UdtManager> udts;
};

}  // namespace

// The table covers the checks on one definition's JSON; the part after it covers references
// between definitions, where a cycle is an error but a name that does not exist yet is only a
// warning.
TEST(UdtDefinitionChecks, ValidationMessagesAndCycles) {
    // Each row gives the complete list of messages in order. A wrong entry does not end the check:
    // a numeric 'name' is reported as no string and then as empty too, and a member without a name
    // still has its type checked. Of two equal names the later one is blamed, hence member 2 and
    // not member 0. In the third row the braces make an array, because its first element is the
    // number 1.
    const std::pair<json, std::vector<std::string>> cases[] = {
        {json::array(), {"A UDT definition must be a JSON object."}},
        {json{{"name", 5}, {"members", nullptr}},
         {"'name' must be a string.", "A UDT definition needs a non-empty 'name'.", "'members' must be an array."}},
        {json{{"name", "P"}, {"members", {1, {{"name", "S"}, {"type", "float"}}}}}, {"Member 0: must be an object."}},
        {json{{"name", "P"},
              {"members", {{{"name", "Speed"}, {"type", "float"}}, {{"name", "X"}, {"type", "bool"}},
                           {{"name", "Speed"}, {"type", "float"}}}}},
         {"Member 2: duplicate member name 'Speed'."}},
        {json{{"name", "P"}, {"members", {{{"name", "Speed"}, {"type", "Float"}}}}},
         {"Member 0: unknown type 'Float' (use bool, int32, int64, float, double, string, expression or udt)."}},
        {json{{"name", "P"}, {"members", {{{"type", "nope"}}}}},
         {"Member 0: needs a non-empty 'name'.",
          "Member 0: unknown type 'nope' (use bool, int32, int64, float, double, string, expression or udt)."}},
        {json{{"name", "P"}, {"members", {{{"name", "M"}, {"type", "udt"}}, {{"name", "E"}, {"type", "expression"}, {"expression", ""}}}}},
         {"Member 0: a udt member needs 'udtRef'.", "Member 1: an expression member needs 'expression'."}},
        {json{{"name", "P"}, {"members", {{{"name", "S"}, {"type", "float"}, {"units", 3}}}}},
         {"Member 0: 'units' must be a string."}},
        {json{{"name", "P"}}, {}},
    };
    for (const auto& [input, expected] : cases) {
        UdtDefinition out;
        std::vector<std::string> errors;
        // The return value must agree with the error list: true exactly when no message is
        // expected.
        EXPECT_EQ(UdtManager::validateDefinitionJson(input, out, errors), expected.empty()) << input.dump();
        EXPECT_EQ(errors, expected) << input.dump();
    }

    ConfigStore store;
    ConfigService missing(store, "/nonexistent/gateway.json");
    // Definitions can be managed without a tag manager or an expression engine; only the
    // definition calls are used on this object.
    UdtManager m(nullptr, nullptr, missing);
    std::string error;
    EXPECT_FALSE(m.createDefinition(definition("Valve", {member("Self", "udt", nullptr, "Valve")}), error));
    EXPECT_EQ(error, "Valve -> Valve");
    // Pump does not exist yet and the reference is accepted, so definitions may be created in any
    // order. The loop is found only when the definition that closes it arrives: Pump needs Motor,
    // Motor needs Bearing, and Bearing already names Pump. The error text is that path, starting
    // from the refused definition.
    ASSERT_TRUE(m.createDefinition(definition("Bearing", {member("Pump", "udt", nullptr, "Pump")}), error));
    ASSERT_TRUE(m.createDefinition(definition("Motor", {member("Bearing", "udt", nullptr, "Bearing")}), error));
    EXPECT_FALSE(m.createDefinition(definition("Pump", {member("Motor", "udt", nullptr, "Motor")}), error));
    EXPECT_EQ(error, "Pump -> Motor -> Bearing -> Pump");
    std::vector<std::string> errors, warnings;
    // This check only reports. The taken name 'Bearing' and the absent 'Missing' both come back as
    // warnings, and the error list stays empty.
    m.checkDefinitionReferences(definition("Bearing", {member("M", "udt", nullptr, "Missing")}), errors, warnings);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "A UDT named 'Bearing' already exists on this gateway; creating one with this name would be "
                            "refused.",
                            "Member 'M' refers to UDT 'Missing', which does not exist yet."}));
    EXPECT_TRUE(errors.empty());
}

// Covers the static helpers: turning a JSON default into a typed tag value, putting full paths
// into expressions, and bringing tag paths to one form.
TEST(UdtDefinitionChecks, DefaultConversionAndReferenceRewrite) {
    bool mismatch = false;
    // Halves round away from zero: 3.5 gives 4 and -2.5 gives -3. Truncation would give 3 and -2,
    // and rounding to even would give -2 for the second.
    EXPECT_EQ(UdtManager::defaultToTagValue("int32", 3.5, mismatch), TagValue{std::int32_t{4}});
    EXPECT_EQ(UdtManager::defaultToTagValue("int32", -2.5, mismatch), TagValue{std::int32_t{-3}});
    // Text cannot become a number, so the result is the type's zero and the flag is raised.
    EXPECT_EQ(UdtManager::defaultToTagValue("int32", "x", mismatch), TagValue{std::int32_t{0}});
    EXPECT_TRUE(mismatch);
    // A nonzero number counts as true. The flag was true from the call before, so this also shows
    // that each conversion sets it afresh and a caller need not clear it.
    EXPECT_EQ(UdtManager::defaultToTagValue("bool", 2, mismatch), TagValue{true});
    EXPECT_FALSE(mismatch);
    // Null is the absence of a default, which gives the type's zero value without counting as a
    // mismatch.
    EXPECT_EQ(UdtManager::defaultToTagValue("bool", nullptr, mismatch), TagValue{false});
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(UdtManager::defaultToTagValue("string", 42, mismatch), TagValue{std::string("42")});
    // 5000000000 is above the int32 maximum of 2147483647, so a conversion that passed through 32
    // bits would fail here.
    EXPECT_EQ(UdtManager::defaultToTagValue("int64", 5000000000LL, mismatch), TagValue{std::int64_t{5000000000LL}});
    EXPECT_EQ(UdtManager::defaultToTagValue("float", true, mismatch), TagValue{1.0F});
    // An unknown type name does not discard the value: the integer 7 is kept as an int32.
    EXPECT_EQ(UdtManager::defaultToTagValue("weird", 7, mismatch), TagValue{std::int32_t{7}});

    // The dot in "a.b" would match any character if the name were used as a pattern, and "axb" in
    // the expression below would reveal that.
    const std::vector<UdtMemberDef> members{member("Speed", "float"), member("a.b", "double"),
                                            member("Calc", "expression", nullptr, "", "x")};
    // Only whole names are replaced, so "Speedometer" is left alone although it starts with
    // "Speed". "Calc" stays as well, because it is itself an expression member.
    EXPECT_EQ(UdtManager::rewriteMemberReferences("Speed + 1 + Speedometer + a.b + axb + Calc", "[P]L/P1", members),
              "{[P]L/P1/Speed} + 1 + Speedometer + {[P]L/P1/a.b} + axb + Calc");
    // Provider names are put in upper case, and empty brackets mean DEFAULT, as does a path
    // without brackets in the canonical form below.
    EXPECT_EQ(UdtManager::providerOfPath("[plc1]x"), "PLC1");
    EXPECT_EQ(UdtManager::providerOfPath("[]x"), "DEFAULT");
    EXPECT_EQ(UdtManager::canonicalPathOf("Line1/P"), "[DEFAULT]Line1/P");
}

// Follows two instances of one type through creation, override, rename, a changed definition, a
// restart and deletion. The steps build on each other, so the values compared after the restart
// include the override and the added member.
TEST_F(Udt, InstancesAcrossProvidersSurviveARestart) {
    LogCapture log;
    std::string error;
    ASSERT_TRUE(udts->createDefinition(
        definition("Motor", {member("Speed", "float", 1450), member("Current", "double", nullptr, "", "", "A")}), error));
    // Pump contains a Motor, so one instance yields tags on two levels, and its expression names a
    // sibling member without a path.
    ASSERT_TRUE(udts->createDefinition(
        definition("Pump", {member("Speed", "float", 10), member("Running", "bool", 2), member("Motor", "udt", nullptr, "Motor"),
                            member("Doubled", "expression", nullptr, "", "Speed * 2")}),
        error));
    // An update is checked for cycles like a creation: Pump already contains Motor, so Motor may
    // not contain Pump.
    std::string cycle;
    EXPECT_FALSE(udts->updateDefinition(
        "Motor", definition("Motor", {member("Speed", "float"), member("Back", "udt", nullptr, "Pump")}), cycle));
    EXPECT_EQ(cycle, "Motor -> Pump -> Motor");

    // The provider is spelled in lower case on purpose: the tags land under [PLC1], while the
    // instance keeps the path as it was typed. The second path has no provider and goes to
    // DEFAULT.
    ASSERT_TRUE(udts->createInstance("[plc1]Line1/Pump1", "Pump", error)) << error;
    ASSERT_TRUE(udts->createInstance("Line2/Pump2", "Pump", error)) << error;
    EXPECT_FALSE(udts->createInstance("[plc1]Line1/Pump1", "Pump", error));
    EXPECT_EQ(error, "Instance at '[plc1]Line1/Pump1' already exists");
    EXPECT_FALSE(udts->createInstance("[SYSTEM]X", "Pump", error));
    EXPECT_EQ(error, "Provider [SYSTEM] is read-only; a UDT instance cannot be created in it");
    EXPECT_FALSE(udts->createInstance("[nowhere]X", "Pump", error));
    EXPECT_EQ(error, "Unknown provider [NOWHERE] in instance path '[nowhere]X'");
    EXPECT_FALSE(udts->createInstance("[plc1]Z", "Nope", error));
    EXPECT_EQ(error, "Unknown UDT type 'Nope'");

    // The defaults arrive converted to the member's type: 10 becomes a float and the 2 given for a
    // bool becomes true. The nested Motor keeps its own Speed of 1450, one level below the Pump's
    // Speed.
    EXPECT_EQ(tm->readTag("[PLC1]Line1/Pump1/Speed")->value, TagValue{10.0F});
    EXPECT_EQ(tm->readTag("[PLC1]Line1/Pump1/Running")->value, TagValue{true});
    EXPECT_EQ(tm->readTag("[PLC1]Line1/Pump1/Motor/Speed")->value, TagValue{1450.0F});
    EXPECT_EQ(tm->getTagProperty("[PLC1]Line1/Pump1/Motor/Current", "EngUnit"), TagValue{std::string("A")});
    // The fake engine computes nothing, so the expression tag has no result and stays at quality
    // Bad.
    EXPECT_EQ(tm->readTag("[PLC1]Line1/Pump1/Doubled")->quality, TagQuality::Bad);
    EXPECT_EQ(expressions.registered["[PLC1]Line1/Pump1/Doubled"], "{[PLC1]Line1/Pump1/Speed} * 2");
    EXPECT_EQ(expressions.registered["[DEFAULT]Line2/Pump2/Doubled"], "{[DEFAULT]Line2/Pump2/Speed} * 2");
    // Either spelling of the provider finds the owner. The answer is the outer Pump instance and
    // not the nested Motor, with the path as given at creation.
    for (const char* spelling : {"[plc1]Line1/Pump1/Motor/Speed", "[PLC1]Line1/Pump1/Motor/Speed"}) {
        const auto owner = udts->instanceTypeAt(spelling);
        ASSERT_TRUE(owner.has_value()) << spelling;
        EXPECT_EQ(owner->instancePath, "[plc1]Line1/Pump1");
        EXPECT_EQ(owner->udtType, "Pump");
    }
    // A folder inside an instance belongs to it too, not only the tags.
    EXPECT_TRUE(udts->instanceTypeAt("Line2/Pump2/Motor").has_value());

    // An override is keyed by the member's path below the instance, which lets it reach into the
    // nested Motor. The live tag follows at once, from 1450 to 900, without a restart.
    ASSERT_TRUE(udts->updateOverrides("[plc1]Line1/Pump1", json{{"Motor/Speed", {{"default", 900}}}}, error));
    EXPECT_EQ(tm->readTag("[PLC1]Line1/Pump1/Motor/Speed")->value, TagValue{900.0F});
    // A rename has to move everything under the instance: old tags are gone, nested ones exist at
    // the new path, and the old expression is unregistered.
    ASSERT_TRUE(udts->renameInstance("Line2/Pump2", "Line3/Pump3", error)) << error;
    EXPECT_FALSE(tm->readTag("[DEFAULT]Line2/Pump2/Speed").has_value());
    EXPECT_TRUE(tm->readTag("[DEFAULT]Line3/Pump3/Motor/Current").has_value());
    EXPECT_EQ(expressions.registered.count("[DEFAULT]Line2/Pump2/Doubled"), 0u);
    EXPECT_FALSE(udts->deleteDefinition("Pump", error));
    EXPECT_EQ(error, "Cannot delete 'Pump': 2 instance(s) exist");

    // Change a definition: its instances are rebuilt.
    ASSERT_TRUE(udts->updateDefinition(
        "Pump", definition("Pump", {member("Speed", "float", 10), member("Running", "bool", 2),
                                    member("Motor", "udt", nullptr, "Motor"),
                                    member("Doubled", "expression", nullptr, "", "Speed * 2"), member("Hours", "int64", 12)}),
        error));
    // The instance existed before Hours was added, so the tag shows that the update reached it.
    ASSERT_TRUE(tm->readTag("[DEFAULT]Line3/Pump3/Hours").has_value());
    EXPECT_EQ(tm->readTag("[DEFAULT]Line3/Pump3/Hours")->value, TagValue{std::int64_t{12}});

    // Taken before start(), because the tag manager and the recorded expressions are replaced
    // there.
    const auto before = tagsUnder(*tm, "[PLC1]Line1");
    const auto beforeDefault = tagsUnder(*tm, "[DEFAULT]Line3");
    const auto beforeExpressions = expressions.registered;
    start();  // a fresh process on the same project file
    udts->loadFromConfig();
    EXPECT_EQ(tagsUnder(*tm, "[PLC1]Line1"), before);
    EXPECT_EQ(tagsUnder(*tm, "[DEFAULT]Line3"), beforeDefault);
    EXPECT_EQ(expressions.registered, beforeExpressions);
    EXPECT_EQ(udts->instances().size(), 2u);
    EXPECT_TRUE(udts->findDefinition("Motor").has_value());

    // Deletion removes both the live tags and the stored entry. The one left is stored under the
    // path given to the rename, without a provider in front.
    ASSERT_TRUE(udts->deleteInstance("[plc1]Line1/Pump1", error));
    EXPECT_FALSE(tm->readTag("[PLC1]Line1/Pump1/Speed").has_value());
    EXPECT_EQ(document()["udtInstances"].size(), 1u);
    EXPECT_EQ(document()["udtInstances"][0]["path"], "Line3/Pump3");
}

// Turns a folder of plain tags into definitions plus one instance. Definitions, instance and the
// removal of the old tag entries belong together, so a refusal must leave all of them as they
// were.
TEST_F(Udt, PromotionIsOneDocumentChange) {
    std::string error;
    tm->createTag("DEFAULT", "Line1/Level", groupstest::good(1.0));
    tm->createTag("DEFAULT", "Line1/Pump1/Speed", groupstest::good(2.0F));
    tm->createTag("DEFAULT", "Line1/Pump1/Motor/Current", groupstest::good(3.0));
    // Shares the text "Line1" with the folder but lies outside it, so it must come through the
    // promotion untouched.
    tm->createTag("DEFAULT", "Line10/Other", groupstest::good(3.0));
    // The preview lists the subfolders, Pump1 and Pump1/Motor, and not the promoted folder itself.
    // Member types follow the live values: 2.0F gives float and 3.0 gives double.
    const auto nodes = udts->previewPromotion("[DEFAULT]Line1");
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].subPath, "Pump1");
    EXPECT_EQ(nodes[0].members[0].name, "Speed");
    EXPECT_EQ(nodes[0].members[0].type, "float");
    EXPECT_EQ(nodes[1].suggestedName, "Motor");
    EXPECT_EQ(nodes[1].members[0].type, "double");
    // "Line" is the start of a name but no folder, so nothing is found.
    EXPECT_TRUE(udts->previewPromotion("[DEFAULT]Line").empty());

    // A device-bound tag in the folder refuses the replacement, and nothing changes.
    json doc = document();
    doc["providers"] = json::array({json{{"name", "DEFAULT"},
                                         {"tags", json::array({json{{"path", "Line1/Pump1/Speed"},
                                                                    {"type", "device"},
                                                                    {"device", "plc"},
                                                                    {"address", "40001"}},
                                                               json{{"path", "Line1/Level"}, {"type", "memory"}},
                                                               json{{"path", "Line10/Other"}, {"type", "memory"}}})}}});
    configStore.save(configPath, doc);
    // Pairs each subfolder, relative to the promoted folder, with the name its definition will
    // get.
    const std::vector<PromotionSubDefinition> subs{{"Pump1", "PumpType"}, {"Pump1/Motor", "MotorType"}};
    EXPECT_FALSE(udts->promoteFolder("[DEFAULT]Line1", "Line", subs, true, error));
    EXPECT_NE(error.find("device-bound tags (Line1/Pump1/Speed)"), std::string::npos) << error;
    // Memory, live tags and file are checked separately, since a late refusal could leave any one
    // of them half changed.
    EXPECT_TRUE(udts->definitions().empty());
    EXPECT_TRUE(tm->readTag("[DEFAULT]Line1/Level").has_value());
    EXPECT_FALSE(document().contains("udtDefinitions"));

    // The type is what counts: the entry keeps its address and no longer blocks the promotion.
    doc["providers"][0]["tags"][0]["type"] = "memory";
    doc["providers"][0]["tags"][0].erase("device");
    configStore.save(configPath, doc);
    ASSERT_TRUE(udts->promoteFolder("[DEFAULT]Line1", "Line", subs, true, error)) << error;
    const auto pump = udts->findDefinition("PumpType");
    ASSERT_TRUE(pump.has_value());
    // The tag Speed and the subfolder Motor each become a member, the second as a reference to the
    // other new definition.
    ASSERT_EQ(pump->members.size(), 2u);
    EXPECT_EQ(pump->members[1].udtRef, "MotorType");
    const json saved = document();
    // One definition for the folder itself and one for each of the two subfolders.
    EXPECT_EQ(saved["udtDefinitions"].size(), 3u);
    EXPECT_EQ(saved["udtInstances"][0]["path"], "[DEFAULT]Line1");
    EXPECT_EQ(saved["providers"][0]["tags"].size(), 1u);  // only Line10/Other stays
    // The tag held 3.0 before. It is now built from the definition, so it starts at zero, still as
    // a double.
    EXPECT_EQ(tm->readTag("[DEFAULT]Line1/Pump1/Motor/Current")->value, TagValue{0.0});
    EXPECT_TRUE(udts->instanceTypeAt("[DEFAULT]Line1/Level").has_value());
    EXPECT_TRUE(tm->readTag("[DEFAULT]Line10/Other").has_value());

    EXPECT_FALSE(udts->promoteFolder("[DEFAULT]Line10", "PumpType", {}, false, error));
    EXPECT_EQ(error, "Definition 'PumpType' already exists");
}

// A file that cannot be parsed may still hold a user's work, so a change must fail before it
// writes and not start again from an empty document.
TEST_F(Udt, AnUnreadableConfigurationIsNeverOverwritten) {
    LogCapture log;
    std::string error;
    ASSERT_TRUE(udts->createDefinition(definition("T", {member("V", "int32", 1)}), error));
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before it is read back below.
    std::ofstream(configPath, std::ios::trunc) << "{ not json";
    // Announced as any write of the configuration is, so the service reads it again.
    config->store().noteWrite();
    const std::string broken = fileText(configPath);
    // Ordinary refusals return false and fill the error string; an unreadable configuration throws
    // instead.
    EXPECT_THROW(udts->createInstance("Box", "T", error), std::runtime_error);
    EXPECT_EQ(fileText(configPath), broken);
    EXPECT_GE(log.count("[UdtManager] Could not parse config '"), 1u);
}

// createDefinition refuses cycles, so this one is written straight into the file. Loading must
// still end, and it must build what lies before the loop.
TEST_F(Udt, MaterialisationStopsOnAStoredCycle) {
    LogCapture log;
    json doc = document();
    doc["udtDefinitions"] = json::parse(R"([
        {"name": "A", "members": [{"name": "m", "type": "udt", "udtRef": "B"}]},
        {"name": "B", "members": [{"name": "n", "type": "udt", "udtRef": "A"}, {"name": "v", "type": "float"}]}])");
    doc["udtInstances"] = json::parse(R"([{"path": "X", "udtType": "A"}])");
    configStore.save(configPath, doc);
    udts->loadFromConfig();
    // X is an A, so X/m is a B and gets its tag v. X/m/n would be an A again and is skipped, with
    // one log line; following it would have produced X/m/n/m/v.
    EXPECT_TRUE(tm->readTag("[DEFAULT]X/m/v").has_value());
    EXPECT_FALSE(tm->readTag("[DEFAULT]X/m/n/m/v").has_value());
    EXPECT_EQ(log.count("[UdtManager] UDT member '[DEFAULT]X/m/n' refers back to 'A'"), 1u);
    // The stored instance has no overrides entry, which loads as an empty object.
    EXPECT_EQ(udts->instances().at(0).overrides, json::object());
}
