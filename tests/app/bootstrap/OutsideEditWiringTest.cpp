// An outside edit of the tag definitions applied to a running tag database:
// every kind of definition the tag and UDT routes can make, added, changed
// and removed, ends as a restart on the edited document would leave it; an
// entry the routes would refuse leaves the running tags as they were.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/OutsideEditWiring.h"
#include "core/base/ValueJson.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/UdtManager.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "expressions/ExpressionWiring.h"
#include "services/TagTreeEdits.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::app {
namespace {

using nlohmann::json;

// Members are taken by value, so the path is added to a copy and the caller's object is left
// alone.
json tag(const std::string& path, json members) {
    members["path"] = path;
    return members;
}

// The values the rows expect start from here: Keep is 3, so Calc is 6, and Speed defaults to 5 in
// M1, so M1/Twice is 10. The device is declared disabled, as the tests look at its tag bindings
// and not at any reading.
json baseDocument() {
    json document = core::ConfigLoader::defaultDocument();
    document["deviceConnections"] = json::array({{{"name", "plc"},
                                                  {"protocol", "modbus"},
                                                  {"driver", "modbus-tcp"},
                                                  {"enabled", false},
                                                  {"endpoint", "127.0.0.1:1"}}});
    document["providers"][0]["tags"] = json::array({
        tag("Keep", {{"type", "memory"}, {"dataType", "double"}, {"initialValue", 3}}),
        tag("Mem", {{"type", "memory"}, {"dataType", "int"}, {"initialValue", 1}}),
        tag("Calc", {{"type", "expression"}, {"dataType", "double"}, {"expression", "{[DEFAULT]Keep} * 2"}}),
        tag("Dev", {{"type", "device"}, {"dataType", "int"}, {"device", "plc"}, {"address", "HR5"}}),
        tag("Area/Inner", {{"type", "memory"}, {"dataType", "bool"}, {"initialValue", true}}),
    });
    // Twice names its sibling member Speed without a path, so each instance computes from its own
    // Speed.
    document["udtDefinitions"] = json::array(
        {{{"name", "Motor"},
          {"members", json::array({{{"name", "Speed"}, {"type", "double"}, {"default", 5}},
                                   {{"name", "Twice"}, {"type", "expression"}, {"expression", "Speed * 2"}}})}}});
    document["udtInstances"] = json::array({{{"path", "[DEFAULT]M1"}, {"udtType", "Motor"}}});
    return document;
}

// A gateway's tag runtime loaded from one document, in a folder of its own.
class Runtime {
public:
    // The document goes through a real file: it is saved first, then read by the config service,
    // then loaded. Both the running and the restarted side of a comparison are built this way.
    explicit Runtime(const json& document) : path_(dir_.file("arvane_project.json")) {
        store_.save(path_, document);
        config_ = std::make_unique<core::ConfigService>(store_, path_);
        core::RuntimeFactories factories;
        factories.makeUdtManager = core::makeUdtManagerFactory();
        bundle_ = core::ConfigLoader(path_, expressions::withExpressionEngine(std::move(factories))).load(*config_);
    }

    // Only the tag bundle is supplied as a target; the others are null or empty. The edited
    // document is not written to path_ here, so the file there still holds the one the runtime was
    // loaded from.
    void follow(const json& before, const json& after) {
        applyTagEdits(before, after, OutsideEditTargets{nullptr, &bundle_, nullptr, {}}, path_);
    }
    core::TagManager& tags() { return *bundle_.tagManager; }
    core::DeviceTagRegistry& bindings() { return *bundle_.deviceTagRegistry; }
    // A tag that cannot be read gives JSON null, so a check against a number fails with a readable
    // message instead of dereferencing an empty sample.
    json value(const std::string& path) {
        const auto sample = tags().readTag(path);
        return sample ? core::tagValueToJson(sample->value) : json();
    }
    bool inUse(const std::string& path) { return services::TagTreeEdits(&tags()).pathInUse(path); }

    // What a caller can see of the tags: values, qualities, device bindings.
    std::map<std::string, std::string> shape() {
        // A sorted map makes two runtimes comparable whatever order their snapshots and bindings
        // come in.
        std::map<std::string, std::string> out;
        for (const auto& t : tags().snapshotTags()) {
            // The [SYSTEM] tags are not defined by the edited documents, so they are kept out of
            // the comparison.
            if (t.path.rfind("[SYSTEM]", 0) == 0) continue;
            out[t.path] = core::tagValueToJson(t.value).dump() + " q" + std::to_string(static_cast<int>(t.quality));
        }
        // The prefix keeps a binding from overwriting the value stored under the same tag path.
        // For the base document this adds the key "binding [DEFAULT]Dev" with the value "plc HR5".
        for (const auto& b : bindings().allBindings()) out["binding " + b.tagPath] = b.device + " " + b.address;
        return out;
    }

private:
    // The folder must be declared before path_, which is initialised from it. Members are
    // destroyed in reverse order, so the bundle, the config service and the store are gone before
    // the folder is.
    kordo::testsupport::TempDir dir_{"outside-tags"};
    std::string path_;
    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;
    core::RuntimeBundle bundle_;
};

json& tagsOf(json& document) { return document["providers"][0]["tags"]; }
// The reference points into the document's tag array, so it must not be kept across a push_back or
// a drop. An unknown path throws, which makes a misspelt row fail instead of testing an empty
// edit.
json& entry(json& document, const std::string& path) {
    for (auto& t : tagsOf(document))
        if (t["path"] == path) return t;
    throw std::runtime_error("no entry " + path);
}
// Every entry with this path goes, not just the first. The survivors are copied to a new array,
// which avoids erasing while iterating.
void drop(json& document, const std::string& path) {
    json kept = json::array();
    for (const auto& t : tagsOf(document))
        if (t["path"] != path) kept.push_back(t);
    tagsOf(document) = kept;
}

// One edit and its expected result. The edit works on a copy of the base document, and check then
// runs on the runtime that followed it.
struct Row {
    const char* name;
    std::function<void(json&)> edit;
    std::function<void(Runtime&)> check;
    bool refused = false;  // the routes would refuse the edit: nothing changes
};

TEST(OutsideTagEdits, EveryKindOfDefinitionFollowsAnEditAsARestartWould) {
    const std::vector<Row> rows = {
        {"memory tag added",
         [](json& d) {
             tagsOf(d).push_back(tag("New/Mem", {{"type", "memory"}, {"dataType", "int"}, {"initialValue", 7}}));
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]New/Mem"), 7); }},
        {"expression tag added",
         [](json& d) {
             // No data type is given. The result is Keep plus one, 3 + 1 = 4.
             tagsOf(d).push_back(tag("New/Calc", {{"type", "expression"}, {"expression", "{[DEFAULT]Keep} + 1"}}));
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]New/Calc"), 4.0); }},
        {"expression tag added with the tag it reads",
         [](json& d) {
             // The reader is listed before the tag it reads, so an edit applied strictly in
             // document order would meet an input that does not exist yet. Once both are in, 7 * 3
             // gives 21.
             tagsOf(d).push_back(tag("New/Sum", {{"type", "expression"}, {"expression", "{[DEFAULT]New/Mem} * 3"}}));
             tagsOf(d).push_back(tag("New/Mem", {{"type", "memory"}, {"dataType", "int"}, {"initialValue", 7}}));
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]New/Sum"), 21.0); }},
        {"device tag added",
         [](json& d) {
             tagsOf(d).push_back(
                 tag("New/Dev", {{"type", "device"}, {"dataType", "int"}, {"device", "plc"}, {"address", "HR6"}}));
         },
         [](Runtime& r) { EXPECT_EQ(r.bindings().deviceForTag("[DEFAULT]New/Dev"), "plc"); }},
        {"UDT instance added",
         [](json& d) {
             // The override replaces the type's default of 5 for this instance alone, so Twice is
             // 8 * 2 = 16.
             d["udtInstances"].push_back(
                 {{"path", "[DEFAULT]M2"}, {"udtType", "Motor"}, {"overrides", {{"Speed", {{"default", 8}}}}}});
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]M2/Twice"), 16.0); }},
        {"tag in a new folder",
         [](json& d) {
             // No entry declares the folders; they exist through the tag's path, and the check
             // asks for the folder and not for the tag.
             tagsOf(d).push_back(tag("Deep/Er/Tag", {{"type", "memory"}, {"dataType", "string"}}));
         },
         [](Runtime& r) { EXPECT_TRUE(r.inUse("[DEFAULT]Deep/Er")); }},
        {"provider added with a tag",
         [](json& d) {
             // The provider is written Line2 but its tags are addressed under [LINE2], because
             // full paths carry the upper-case form.
             d["providers"].push_back(
                 {{"name", "Line2"},
                  {"type", "internal"},
                  {"tags", json::array({tag("A", {{"dataType", "double"}, {"initialValue", 2}})})}});
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[LINE2]A"), 2.0); }},
        {"memory tag given another data type",
         [](json& d) {
             // The new value 2.5 does not fit the old int type, so it can only be read back if the
             // type changed along with the value.
             entry(d, "Mem") = tag("Mem", {{"type", "memory"}, {"dataType", "double"}, {"initialValue", 2.5}});
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]Mem"), 2.5); }},
        {"expression changed", [](json& d) { entry(d, "Calc")["expression"] = "{[DEFAULT]Keep} * 10"; },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]Calc"), 30.0); }},
        {"device address changed", [](json& d) { entry(d, "Dev")["address"] = "HR9"; },
         [](Runtime& r) {
             const auto bound = r.bindings().tagsForDevice("plc");
             // Exactly one binding must remain. Adding HR9 while leaving HR5 behind would give
             // two, and the tag would be bound to both addresses.
             ASSERT_EQ(bound.size(), 1u);
             EXPECT_EQ(bound[0].address, "HR9");
         }},
        {"device tag made a memory tag",
         [](json& d) {
             entry(d, "Dev") = tag("Dev", {{"type", "memory"}, {"dataType", "int"}, {"initialValue", 4}});
         },
         [](Runtime& r) {
             // An empty device name means the tag has no binding, so the old one must go when the
             // tag stops being a device tag.
             EXPECT_EQ(r.bindings().deviceForTag("[DEFAULT]Dev"), "");
             EXPECT_EQ(r.value("[DEFAULT]Dev"), 4);
         }},
        {"memory tag made an expression tag",
         [](json& d) {
             entry(d, "Keep") = tag("Keep", {{"type", "expression"}, {"expression", "40 + 2"}});
         },
         [](Runtime& r) {
             EXPECT_EQ(r.value("[DEFAULT]Keep"), 42.0);
             // Calc's own entry is unchanged, yet it has to follow its input across the change of
             // kind: 42 * 2 = 84.
             EXPECT_EQ(r.value("[DEFAULT]Calc"), 84.0);
         }},
        {"scaling given to a device tag",
         [](json& d) {
             // update merges into the entry, so type, device and address stay and only the scaling
             // members are new.
             entry(d, "Dev").update(
                 {{"scaleMode", "linear"}, {"rawLow", 0}, {"rawHigh", 100}, {"scaledLow", 0}, {"scaledHigh", 10}});
         },
         [](Runtime& r) { EXPECT_TRUE(r.tags().scalingFor("[DEFAULT]Dev").has_value()); }},
        {"UDT instance given other overrides",
         [](json& d) {
             // The instance keeps its path and type; the new Speed of 7 must reach the derived
             // member as well, giving 14.
             d["udtInstances"][0]["overrides"] = {{"Speed", {{"default", 7}}}};
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]M1/Twice"), 14.0); }},
        {"UDT type given a member",
         [](json& d) {
             // The instance entry is identical in both documents here, so comparing entries alone
             // would miss the change. M1 has to gain the member because its type did.
             d["udtDefinitions"][0]["members"].push_back({{"name", "Torque"}, {"type", "int32"}, {"default", 3}});
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]M1/Torque"), 3); }},
        {"memory tag removed", [](json& d) { drop(d, "Mem"); },
         [](Runtime& r) { EXPECT_FALSE(r.tags().tagExists("[DEFAULT]Mem")); }},
        {"expression tag removed", [](json& d) { drop(d, "Calc"); },
         [](Runtime& r) {
             // Its inputs changing does not bring it back.
             r.tags().writeTag("[DEFAULT]Keep", core::TagSample{core::TagValue(9.0), core::TagQuality::Good, 1});
             // The write to Keep would have made Calc 18, so a subscription left over from the
             // removed expression would show up as the tag reappearing.
             EXPECT_FALSE(r.tags().tagExists("[DEFAULT]Calc"));
         }},
        {"tag an expression reads removed", [](json& d) { drop(d, "Keep"); },
         [](Runtime& r) { EXPECT_FALSE(r.tags().tagExists("[DEFAULT]Keep")); }},
        {"device tag removed", [](json& d) { drop(d, "Dev"); },
         [](Runtime& r) {
             EXPECT_FALSE(r.tags().tagExists("[DEFAULT]Dev"));
             // The binding is checked apart from the tag, since it lives in a registry of its own
             // and could outlast it.
             EXPECT_TRUE(r.bindings().tagsForDevice("plc").empty());
         }},
        {"UDT instance removed", [](json& d) { d["udtInstances"] = json::array(); },
         [](Runtime& r) { EXPECT_FALSE(r.inUse("[DEFAULT]M1")); }},
        {"last tag of a folder removed", [](json& d) { drop(d, "Area/Inner"); },
         [](Runtime& r) { EXPECT_FALSE(r.inUse("[DEFAULT]Area")); }},
        {"provider renamed",
         [](json& d) {
             // The rename is expressed as an emptied first provider and a new one holding the same
             // tags. Calc's expression still reads [DEFAULT]Keep, which no longer exists, so its
             // state is settled by the comparison with a restart.
             d["providers"][0]["tags"] = json::array();
             d["providers"].push_back({{"name", "Moved"}, {"tags", baseDocument()["providers"][0]["tags"]}});
         },
         [](Runtime& r) {
             EXPECT_FALSE(r.tags().tagExists("[DEFAULT]Keep"));
             EXPECT_EQ(r.value("[MOVED]Keep"), 3.0);
             EXPECT_EQ(r.bindings().deviceForTag("[MOVED]Dev"), "plc");
         }},
        {"device tag naming no device",
         [](json& d) {
             // The document declares only the device plc, so this tag has nothing to bind to and
             // must not appear.
             tagsOf(d).push_back(
                 tag("New/Dev", {{"type", "device"}, {"dataType", "int"}, {"device", "nope"}, {"address", "HR1"}}));
         },
         [](Runtime& r) { EXPECT_FALSE(r.tags().tagExists("[DEFAULT]New/Dev")); }, true},
        {"expression that does not parse", [](json& d) { entry(d, "Calc")["expression"] = "{[DEFAULT]Keep} *"; },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]Calc"), 6.0); }, true},
        {"expression that closes a cycle",
         [](json& d) {
             // Calc already reads Keep, so Keep reading Calc would make each wait on the other.
             // The refusal leaves Keep a memory tag at 3.
             entry(d, "Keep") = tag("Keep", {{"type", "expression"}, {"expression", "{[DEFAULT]Calc} + 1"}});
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]Keep"), 3.0); }, true},
        {"UDT instance list holding a number",
         [](json& d) {
             // The number spoils the list as a whole: the change to M1 made next to it must not be
             // applied either, so Twice stays 5 * 2 = 10.
             d["udtInstances"].push_back(42);
             d["udtInstances"][0]["udtType"] = "Other";
         },
         [](Runtime& r) { EXPECT_EQ(r.value("[DEFAULT]M1/Twice"), 10.0); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json before = baseDocument();
        json after = before;
        row.edit(after);
        // Each row gets a runtime of its own, so no row depends on what an earlier one left
        // behind.
        Runtime live(before);
        const auto untouched = live.shape();
        live.follow(before, after);
        if (row.refused) {
            // A refused edit is compared over the full shape, which also catches one that was
            // applied in part before being turned down.
            EXPECT_EQ(live.shape(), untouched);
        } else {
            // Derived values settle as their inputs' changes arrive.
            Runtime restarted(after);
            // The wait's result is not used: on a time-out the comparison below fails and prints
            // both maps, which says more than a bare false would.
            kordo::testsupport::waitFor([&] { return live.shape() == restarted.shape(); });
            EXPECT_EQ(live.shape(), restarted.shape());
        }
        // Matching a restart is not enough, as both sides could be wrong in the same way. The
        // row's own check pins the concrete result.
        row.check(live);
    }
}

TEST(OutsideTagEdits, TheDiffNamesEachDefinitionOnceByItsCanonicalPath) {
    json before = baseDocument();
    json after = before;
    // If spelling counted, each tag of this provider would be reported as removed and added again.
    after["providers"][0]["name"] = "default";  // the same provider, spelt otherwise
    entry(after, "Mem")["initialValue"] = 2;
    drop(after, "Calc");
    // Keep now appears twice, with 3 and then 4. The second entry is the one that counts, so the
    // tag is reported as changed, and once only.
    tagsOf(after).push_back(tag("Keep", {{"type", "memory"}, {"dataType", "double"}, {"initialValue", 4}}));
    // This provider sits inside a project and not in the top-level list, so the diff has to look
    // in both places.
    after["projects"] = json::array(
        {{{"name", "p1"}, {"providers", json::array({{{"name", "Plant"}, {"tags", json::array({tag("X", {})})}}})}}});

    const TagEdits edits = tagEditsBetween(before, after);
    EXPECT_EQ(edits.removed, std::vector<std::string>{"[DEFAULT]Calc"});
    ASSERT_EQ(edits.added.size(), 1u);
    EXPECT_EQ(edits.added[0].fullPath, "[PLANT]X");
    // The provider keeps the spelling of the document, while the full path above uses the
    // upper-case form.
    EXPECT_EQ(edits.added[0].provider, "Plant");
    std::vector<std::string> changed;
    for (const auto& [definition, previous] : edits.changed) changed.push_back(definition.fullPath);
    // The later of two entries of one path stands, as at start.
    EXPECT_EQ(changed, (std::vector<std::string>{"[DEFAULT]Keep", "[DEFAULT]Mem"}));
    // Comparing the document with itself gives no additions or changes even though Keep is listed
    // twice, so a repeated path is not taken for an edit.
    EXPECT_TRUE(tagEditsBetween(after, after).added.empty());
    EXPECT_TRUE(tagEditsBetween(after, after).changed.empty());
}

}  // namespace
}  // namespace arvane::app
