// The tag definition codec and the property view, as the configuration API and
// the tag readers use them: pure functions over JSON and property lists.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/groups/TagDefinitionCodec.h"
#include "core/groups/HistoryHeartbeat.h"

namespace arvane::core {
namespace {

using nlohmann::json;

// Lookup names are matched exactly: only device "plc" and groups "default" and "fast" exist, so
// "ghost" and "nope" in the cases below count as unknown.
TagDefinitionLookups knownNames() {
    TagDefinitionLookups l;
    l.deviceExists = [](const std::string& n) { return n == "plc"; };
    l.tagGroupExists = [](const std::string& n) { return n == "default" || n == "fast"; };
    return l;
}

// index|path|message for each finding, one per line.
std::string findings(const std::vector<TagDefinitionError>& errors) {
    std::string out;
    // Four parts go on a line, so a finding without a field shows two bars in a row, as in
    // "0|M||Deadband must be a number". Index -1 stands for the whole input rather than one entry.
    for (const auto& e : errors) out += std::to_string(e.index) + "|" + e.path + "|" + e.field + "|" + e.message + "\n";
    return out;
}

// Wraps the entry in a one-element array, so its findings carry index 0. An empty result means the
// entry was accepted.
std::string check(const json& entry, const TagDefinitionLookups& lookups = knownNames()) {
    return findings(parseTagDefinitions(json::array({entry}), lookups));
}

// Compares the whole text of the findings, so their number and order are fixed along with the
// wording. A new check in the parser has to keep this order or the expected texts change.
TEST(TagDefinitionCodec, FindingsPerEntry) {
    struct Case {
        const char* what;
        json entry;
        std::string expected;
    };
    // A missing or non-string path ends the checks for that entry: {"type", 42} without a path
    // reports only the path. With a path, a bad type is reported and the rest still runs, which
    // gives four findings for "X": type, alarms, history interval, group. The history text is
    // taken from validateHistoryMaxInterval itself, so rewording it there does not break this
    // table. Null counts as absent for engHigh, alarms and quality, and a blank expression on a
    // memory tag is ignored.
    const std::vector<Case> cases{
        {"only a path is a valid memory tag", json{{"path", "T1"}}, ""},
        {"complete device tag", json{{"path", "A/T"}, {"type", "device"}, {"device", "plc"}, {"address", "HR1"},
                                     {"dataType", "int"}, {"tagGroup", "fast"}, {"scaleMode", "linear"},
                                     {"rawLow", 0}, {"rawHigh", 10}, {"scaledLow", 0}, {"scaledHigh", 100}},
         ""},
        {"no path, bad type", json{{"type", 42}}, "0|||Tag path is empty\n"},
        {"non-string path", json{{"path", 5}}, "0|||path must be a string\n"},
        {"dot in path", json{{"path", "A.B"}},
         "0|A.B||Tag path may not contain '.' \xE2\x80\x94 it is reserved for property members, e.g. Tank1/Level.EngHigh "
         "(ADR-120)\n"},
        {"dataType case matters and device needs both",
         json{{"path", "D"}, {"type", "device"}, {"dataType", "Float"}},
         "0|D||Unsupported dataType 'Float' (expected \"bool\", \"int\", \"float\", \"double\" or \"string\")\n"
         "0|D||A device tag requires both \"device\" and \"address\"\n"},
        {"unknown device", json{{"path", "D"}, {"type", "device"}, {"device", "ghost"}, {"address", "HR1"}},
         "0|D||No device connection named 'ghost'\n"},
        {"blank expression", json{{"path", "E"}, {"type", "expression"}, {"expression", "   "}},
         "0|E||An expression tag requires a non-empty \"expression\"\n"},
        {"numeric expression", json{{"path", "E"}, {"type", "expression"}, {"expression", 3}},
         "0|E||An expression tag requires a non-empty \"expression\"\n"},
        {"numeric type still checks the rest",
         json{{"path", "X"}, {"type", 42}, {"alarms", 1}, {"tagGroup", "nope"}, {"historyMaxIntervalSec", -1}},
         "0|X||type must be a string\n0|X||Invalid alarms: alarms must be an object\n"
         "0|X||" + core::validateHistoryMaxInterval(json(-1)) + "\n0|X||Unknown tag group 'nope'\n"},
        {"unknown type", json{{"path", "X"}, {"type", "opc"}},
         "0|X||Unsupported tag type 'opc' (expected memory, device or expression)\n"},
        {"empty group name is looked up", json{{"path", "X"}, {"tagGroup", ""}}, "0|X||Unknown tag group ''\n"},
        {"non-string group", json{{"path", "X"}, {"tagGroup", 1}}, "0|X||tagGroup must be a string\n"},
        {"scaling on a memory tag",
         json{{"path", "M"}, {"rawLow", 0}},
         "0|M||Scaling applies to device and expression tags only; this is a memory tag, which holds the value "
         "written to it\n"},
        {"deadband must be a number", json{{"path", "M"}, {"deadband", "1"}}, "0|M||Deadband must be a number\n"},
        {"engineering range must be numbers", json{{"path", "M"}, {"engLow", "low"}, {"engHigh", true}},
         "0|M||engLow must be a number\n0|M||engHigh must be a number\n"},
        {"numeric and null engineering range", json{{"path", "M"}, {"engLow", -5}, {"engHigh", nullptr}}, ""},
        {"expression on a memory tag", json{{"path", "M"}, {"expression", "1 + 1"}},
         "0|M||\"expression\" belongs to expression tags only; this is a memory tag\n"},
        {"expression on a device tag",
         json{{"path", "D"}, {"type", "device"}, {"device", "plc"}, {"address", "HR1"}, {"expression", 3}},
         "0|D||\"expression\" belongs to expression tags only; this is a device tag\n"},
        {"blank or null expression on a memory tag", json{{"path", "M"}, {"expression", " "}}, ""},
        {"unknown alarm member", json{{"path", "M"}, {"alarms", {{"hi", {{"limit", 1}}}}}},
         "0|M||Invalid alarms: unknown field 'limit' on alarm limit 'hi'\n"},
        {"null alarms and quality mean none", json{{"path", "M"}, {"alarms", nullptr}, {"quality", nullptr}}, ""},
        {"valid alarms", json{{"path", "M"}, {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 2},
                                                              {"priority", "high"}, {"activeDelayMs", 1000}}}}}},
         ""},
    };
    // The description is printed only on a mismatch, to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(check(c.entry), c.expected) << c.what;

    // A scaling the tag cannot carry out is well-formed but unprocessable;
    // every other finding is a bad request.
    TagDefinitionLookups lookups;
    // The group predicate is left unset here. Neither entry below names a group, so that adds no
    // finding and each list holds exactly one.
    lookups.deviceExists = [](const std::string& n) { return n == "plc"; };
    // rawLow is a proper number, but an entry without a type is a memory tag, which takes no
    // scaling: hence 422.
    const auto scaling = parseTagDefinitions(json::array({json{{"path", "M"}, {"rawLow", 0}}}), lookups);
    // Stops the test here on a wrong size, because indexing an empty list below would be undefined
    // behaviour.
    ASSERT_EQ(scaling.size(), 1u);
    EXPECT_EQ(scaling[0].status, 422);
    // A value of the wrong JSON type, a string where a number belongs, gives 400.
    const auto typed = parseTagDefinitions(json::array({json{{"path", "M"}, {"engLow", "x"}}}), lookups);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].status, 400);
}

// The refusal texts of alarm limits, each beginning with the limit's key.
TEST(TagDefinitionCodec, AlarmLimitTexts) {
    // Each pair is an alarms value and its refusal text, empty when accepted. Nested braces whose
    // first item is a string become JSON objects, so {{"hi", 5}} is {"hi": 5}. Limits are tested
    // on both sides: a delay of 86400000 ms passes and 86400001 does not, bit index 63 passes and
    // 64 does not. Null is accepted as no alarms, while an empty array is refused.
    const std::pair<json, std::string> cases[] = {
        {nullptr, ""},
        {json::object(), ""},
        {json::array(), "alarms must be an object"},
        {{{"HiHi", json::object()}}, "unknown alarm limit 'HiHi' (expected hiHi, hi, lo or loLo)"},
        {{{"hi", 5}}, "alarm limit 'hi' must be an object"},
        {{{"hi", {{"enabled", 1}}}}, "hi.enabled must be a boolean"},
        {{{"lo", {{"setpoint", "x"}}}}, "lo.setpoint must be a number"},
        {{{"hiHi", {{"deadband", -1}}}}, "hiHi.deadband must not be negative"},
        {{{"hi", {{"priority", 3}}}}, "hi.priority must be a string"},
        {{{"hi", {{"priority", "urgent"}}}}, "hi.priority 'urgent' is not one of diagnostic, low, medium, high, critical"},
        {{{"hi", {{"message", 1}}}}, "hi.message must be a string"},
        {{{"hi", {{"activeDelayMs", 86400000}}}}, ""},
        {{{"hi", {{"activeDelayMs", 86400001}}}}, "hi.activeDelayMs must not exceed 86400000 ms (24 hours)"},
        {{{"lo", {{"clearDelayMs", 1.5}}}}, "lo.clearDelayMs must be an integer number of milliseconds"},
        {{{"lo", {{"clearDelayMs", "100"}}}}, "lo.clearDelayMs must be a number of milliseconds"},
        {{{"lo", {{"clearDelayMs", -1}}}}, "lo.clearDelayMs must not be negative"},
        {{{"hi", {{"mode", "over"}}}}, "hi.mode 'over' is not one of aboveSetpoint, belowSetpoint, equal, notEqual, bitState"},
        {{{"hi", {{"colour", "red"}}}}, "unknown field 'colour' on alarm limit 'hi'"},
        {{{"hi", {{"mode", "equal"}, {"deadband", 2}}}},
         "hi.deadband must be 0 for mode 'equal' \xE2\x80\x94 deadband only applies to aboveSetpoint/belowSetpoint"},
        {{{"hi", {{"mode", "bitState"}, {"setpoint", 64}}}}, "hi.setpoint must be between 0 and 63 for mode 'bitState'"},
        {{{"hi", {{"mode", "bitState"}, {"setpoint", 3.5}}}},
         "hi.setpoint must be an integer bit index (0-63) for mode 'bitState'"},
        {{{"hi", {{"mode", "bitState"}, {"setpoint", 63}}}}, ""},
    };
    // Streaming the JSON value names the failing row, as these cases have no description.
    for (const auto& [alarms, expected] : cases) EXPECT_EQ(validateAlarmsConfig(alarms), expected) << alarms;
}

// A starting value is checked against the type without conversion: "5" is no int and 1 is no bool.
TEST(TagDefinitionCodec, InitialValueMustFitTheDataType) {
    struct Case {
        json entry;
        bool accepted;
    };
    // The int type is 32 bits wide: 3000000000 is above 2147483647 and is refused, while int64
    // takes it. 5.0 passes as an int because it has no fraction, 5.5 does not. 1e39 is beyond the
    // largest float, about 3.4e38, but fits a double. An explicit null is refused rather than read
    // as no value.
    const std::vector<Case> cases{
        {json{{"path", "T"}, {"dataType", "int"}, {"initialValue", 5}}, true},
        {json{{"path", "T"}, {"dataType", "int"}, {"initialValue", 5.0}}, true},
        {json{{"path", "T"}, {"dataType", "int"}, {"initialValue", 5.5}}, false},
        {json{{"path", "T"}, {"dataType", "int"}, {"initialValue", 3000000000}}, false},
        {json{{"path", "T"}, {"dataType", "int"}, {"initialValue", "5"}}, false},
        {json{{"path", "T"}, {"dataType", "int64"}, {"initialValue", 3000000000}}, true},
        {json{{"path", "T"}, {"dataType", "bool"}, {"initialValue", 1}}, false},
        {json{{"path", "T"}, {"dataType", "bool"}, {"initialValue", true}}, true},
        {json{{"path", "T"}, {"dataType", "string"}, {"initialValue", 7}}, false},
        {json{{"path", "T"}, {"initialValue", "x"}}, false},  // float by default
        {json{{"path", "T"}, {"initialValue", 1e39}}, false},
        {json{{"path", "T"}, {"dataType", "double"}, {"initialValue", 1e39}}, true},
        {json{{"path", "T"}, {"dataType", "double"}, {"initialValue", nullptr}}, false},
        // Device and expression tags do not use a starting value.
        {json{{"path", "T"}, {"type", "device"}, {"device", "plc"}, {"address", "1"}, {"initialValue", "x"}}, true},
    };
    // Only acceptance is compared here. The findings are added to the failure message to show why
    // a row was refused.
    for (const auto& c : cases) EXPECT_EQ(check(c.entry).empty(), c.accepted) << c.entry.dump() << check(c.entry);
    EXPECT_EQ(check(json{{"path", "T"}, {"dataType", "bool"}, {"initialValue", 1}}),
              "0|T||initialValue must be true or false for dataType 'bool'\n");
}

// Covers input that is not a list of objects, and shows that one broken entry does not stop the
// others from being checked.
TEST(TagDefinitionCodec, ArrayShapeAndMalformedEntries) {
    // No single entry is at fault when the input is not an array, so the index is -1.
    EXPECT_EQ(findings(parseTagDefinitions(json::object(), knownNames())), "-1|||tags must be an array\n");
    // The valid first entry gives no finding. The number in second place keeps its array position
    // 1 and has no path to report.
    EXPECT_EQ(findings(parseTagDefinitions(json::array({json{{"path", "A"}}, 5}), knownNames())),
              "1|||Entry must be a JSON object\n");
    // Without a device predicate every device tag is unknown.
    EXPECT_EQ(check(json{{"path", "D"}, {"type", "device"}, {"device", "plc"}, {"address", "1"}}, {}),
              "0|D||No device connection named 'plc'\n");
    // A predicate that throws ends only its own entry.
    TagDefinitionLookups throwing = knownNames();
    // The return type must be written out: a body that only throws would deduce void, which does
    // not convert to a predicate returning bool.
    throwing.tagGroupExists = [](const std::string&) -> bool { throw std::runtime_error("lookup down"); };
    // Entry 0 reaches the group lookup and gets the exception's text after "Malformed entry: ".
    // Entry 1 is still checked and reports its own fault.
    EXPECT_EQ(findings(parseTagDefinitions(json::array({json{{"path", "A"}, {"tagGroup", "g"}}, json{{"path", 1}}}),
                                           throwing)),
              "0|A||Malformed entry: lookup down\n1|||path must be a string\n");
}

// Checks which fields of a patch are refused to a caller without the capability, which the second
// argument of validateTagPatch states.
TEST(TagDefinitionCodec, PatchFieldsThatNeedKordoConfig) {
    // Mixes fields that need the capability with ones that do not (alarms, deadbandMode, custom),
    // then adds a bare number and an entry whose path is not a string.
    const json entries = json::array({json{{"path", "P"}, {"readOnly", true}, {"alarms", json::object()},
                                           {"deadband", 1}, {"deadbandMode", "Off"}, {"custom", json::object()}},
                                      7, json{{"path", 3}, {"enabled", false}}});
    // The path only identifies the tag here and gives no finding. The default json type keeps
    // object keys sorted, so the order in which the entry was written is lost, and deadband is
    // reported before readOnly. The number 7 is passed over without a finding, and the numeric
    // path of entry 2 is shown as empty.
    EXPECT_EQ(findings(validateTagPatch(entries, false)),
              "0|P|deadband|Field 'deadband' requires the KordoConfig capability\n"
              "0|P|readOnly|Field 'readOnly' requires the KordoConfig capability\n"
              "2||enabled|Field 'enabled' requires the KordoConfig capability\n");
    // With the capability nothing is reported, not even for the malformed entries.
    EXPECT_TRUE(validateTagPatch(entries, true).empty());
    // Unlike parseTagDefinitions, a patch that is not an array gives no finding here.
    EXPECT_TRUE(validateTagPatch(json::object(), false).empty());
    // The name alone decides. "path" needs the capability by this function, although
    // validateTagPatch does not report it above.
    EXPECT_FALSE(fieldNeedsConfigCapability("expression"));
    EXPECT_TRUE(fieldNeedsConfigCapability("path"));
}

TEST(TagDefinitionCodec, ImportPlansUnderEachPolicy) {
    // Holds both kinds of collision: "New" appears twice within the import, and "Old" can clash
    // with a tag that already exists.
    const json entries = json::array({json{{"path", "New"}}, json{{"path", "New"}}, json{{"path", "Old"}}});
    // Prints a plan as its verdict, then index:path:action for each item, then "!" and the path
    // for each collision. Actions are printed as enum numbers: 0 creates, 1 overwrites, 2 skips.
    // Reordering the enum would break the expected texts.
    const auto text = [](const TagImportPlan& p) {
        std::string out = p.ok ? "ok" : "refused";
        for (const auto& i : p.items) out += " " + std::to_string(i.index) + ":" + i.path + ":" +
                                             std::to_string(static_cast<int>(i.action));
        for (const auto& c : p.collisions) out += " !" + c;
        return out;
    };
    // A refused plan lists its collisions and no items, so nothing is imported in part.
    EXPECT_EQ(text(planTagImport(entries, {"Old"}, ImportCollisionPolicy::Refuse)), "refused !New !Old");
    // The first "New" is created. The second collides with it and is skipped, as is "Old".
    EXPECT_EQ(text(planTagImport(entries, {"Old"}, ImportCollisionPolicy::Skip)), "ok 0:New:0 1:New:2 2:Old:2");
    // The existing path is "old" in lower case. Paths are compared with case, so "Old" is created,
    // and only the repeated "New" overwrites.
    EXPECT_EQ(text(planTagImport(entries, {"old"}, ImportCollisionPolicy::Overwrite)), "ok 0:New:0 1:New:1 2:Old:0");
    EXPECT_EQ(text(planTagImport(json::object(), {}, ImportCollisionPolicy::Refuse)), "ok");
    // Planning does not collect findings: an entry that is no object, or a path that is no string,
    // throws the JSON library's type error.
    EXPECT_THROW(planTagImport(json::array({5}), {}, ImportCollisionPolicy::Refuse), json::type_error);
    EXPECT_THROW(planTagImport(json::array({json{{"path", 5}}}), {}, ImportCollisionPolicy::Refuse), json::type_error);

    // An empty policy text selects Refuse, the choice that changes nothing on a collision.
    EXPECT_EQ(parseImportCollisionPolicy(""), ImportCollisionPolicy::Refuse);
    EXPECT_EQ(parseImportCollisionPolicy("refuse"), ImportCollisionPolicy::Refuse);
    EXPECT_EQ(parseImportCollisionPolicy("overwrite"), ImportCollisionPolicy::Overwrite);
    EXPECT_EQ(parseImportCollisionPolicy("skip"), ImportCollisionPolicy::Skip);
    // Policy names are matched with case. An unknown spelling gives an empty result instead of
    // falling back to Refuse.
    EXPECT_FALSE(parseImportCollisionPolicy("Refuse"));
    EXPECT_FALSE(parseImportCollisionPolicy("SKIP"));
}

}  // namespace
}  // namespace arvane::core
