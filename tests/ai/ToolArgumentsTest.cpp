/*
 * Checks the exact problem text that ToolRegistry returns when tool arguments are held against a
 * JSON schema. Most cases sit in one table: a loop parses the schema and the arguments of a row,
 * runs checkArguments and compares the answer with the text expected. The second test looks at
 * where a check stops, both among the members of an object and between the items and the enum of
 * an array. No registry object is built, since both checks are called on the class itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"

namespace arvane::ai {
namespace {

using nlohmann::json;

// One row of the table. An empty schema stands for kPaging, so a row writes its own schema just
// when it needs another one. The problem is compared as a whole string, path prefix included.
struct Case {
    const char* name;
    const char* schema;
    const char* arguments;
    const char* problem;  // empty: the arguments pass
};

// The "pattern" on "path" matches nothing but "x", yet the rows pass "a" and "not x"; that is how
// the table shows the keyword is not enforced. "opts" leaves out additionalProperties while the
// outer object sets it to false, so an extra member is refused at the top and accepted inside
// "opts".
const json kPaging = json::parse(R"({
  "type":"object",
  "properties":{
    "path":{"type":"string","description":"ignored","pattern":"^x$"},
    "limit":{"type":"integer","minimum":1,"maximum":1000},
    "ratio":{"type":"number","minimum":0.5,"maximum":2},
    "flag":{"type":"boolean"},
    "mode":{"type":"string","enum":["live","history"]},
    "opts":{"type":"object","properties":{"tag":{"type":"string","maxLength":4,"minLength":2}}},
    "paths":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":2}
  },
  "required":["path"],
  "additionalProperties":false
})");

TEST(ToolArguments, TableOfSchemaChecks) {
    // The text before the colon is the path of the failing node: "arguments" for the root, "limit"
    // for a member, "opts.tag" for a nested one, "paths[1]" for an item counted from zero. Names
    // compare by byte, so "Zed" (0x5A) comes before "limit" (0x6C). Lengths count bytes: "abc"
    // plus the two bytes of é makes 5, over the maxLength of 4. 1000.0 parses as a float and is
    // refused as an integer, while 2.0 equals the enum value 2.
    const Case cases[] = {
        {"array for object", "", R"([1])", "arguments: must be an object"},
        {"required wins over other bad members", "", R"({"limit":"x","zzz":1})", "arguments: 'path' is required"},
        {"unknown member refused", "", R"({"path":"a","extra":1})", "arguments: unknown argument 'extra'"},
        {"members visited in byte order", "", R"({"path":"a","mode":"X","limit":0})", "limit: is below the minimum"},
        {"upper-case name sorts first", "", R"({"path":"a","Zed":1,"limit":0})", "arguments: unknown argument 'Zed'"},
        {"integer above maximum", "", R"({"path":"a","limit":1001})", "limit: is above the maximum"},
        {"integer at maximum", "", R"({"path":"a","limit":1000})", ""},
        {"float for integer", "", R"({"path":"a","limit":1000.0})", "limit: must be an integer"},
        {"number takes integer", "", R"({"path":"a","ratio":2})", ""},
        {"number takes fraction", "", R"({"path":"a","ratio":1.5})", ""},
        {"number below minimum", "", R"({"path":"a","ratio":0.25})", "ratio: is below the minimum"},
        {"number above maximum", "", R"({"path":"a","ratio":2.5})", "ratio: is above the maximum"},
        {"string for number", "", R"({"path":"a","ratio":"1"})", "ratio: must be a number"},
        {"string for boolean", "", R"({"path":"a","flag":"true"})", "flag: must be a boolean"},
        {"enum is case sensitive", "", R"({"path":"a","mode":"LIVE"})", "mode: is not one of the allowed values"},
        {"enum member passes", "", R"({"path":"a","mode":"history"})", ""},
        {"nested too long", "", R"({"path":"a","opts":{"tag":"abcde"}})", "opts.tag: is too long"},
        {"two-byte character counts twice", "", R"({"path":"a","opts":{"tag":"abc\u00e9"}})", "opts.tag: is too long"},
        {"nested too short", "", R"({"path":"a","opts":{"tag":"a"}})", "opts.tag: is too short"},
        {"nested extra allowed", "", R"({"path":"a","opts":{"tag":"ab","other":[1]}})", ""},
        {"item of wrong type", "", R"({"path":"a","paths":["a",3]})", "paths[1]: must be a string"},
        {"too few items", "", R"({"path":"a","paths":[]})", "paths: has too few items"},
        {"too many items", "", R"({"path":"a","paths":["a","b","c"]})", "paths: has too many items"},
        {"string for array", "", R"({"path":"a","paths":"a"})", "paths: must be an array"},
        {"pattern ignored", "", R"({"path":"not x"})", ""},
        {"untyped enum takes integer", R"({"enum":[1,2]})", "1", ""},
        {"untyped enum takes equal float", R"({"enum":[1,2]})", "2.0", ""},
        {"untyped enum refuses text", R"({"enum":[1,2]})", R"("1")", "arguments: is not one of the allowed values"},
        {"non-object node takes anything", "true", R"([{"a":1}])", ""},
        {"enum that is not an array ignored", R"({"type":"string","enum":"x"})", R"("y")", ""},
        {"bound only for its own type", R"({"type":"integer","minLength":5})", "1", ""},
        {"extra allowed without keyword", R"({"type":"object","properties":{"a":{"type":"string"}}})",
         R"({"b":5})", ""},
        {"extra allowed when true", R"({"type":"object","additionalProperties":true})", R"({"b":5})", ""},
        {"every member unknown without properties", R"({"type":"object","additionalProperties":false})",
         R"({"b":5})", "arguments: unknown argument 'b'"},
        {"empty object without required", R"({"type":"object","properties":{}})", "{}", ""},
        {"negative integer bound", R"({"type":"integer","minimum":-5})", "-6", "arguments: is below the minimum"},
        {"huge unsigned over signed maximum", R"({"type":"integer","maximum":9223372036854775807})",
         "18446744073709551615", ""},
        // Malformed schema nodes must refuse, never pass unchecked or crash.
        {"type not a string", R"({"type":5})", "1", "arguments: has a schema this server cannot check"},
        {"required not a list", R"({"type":"object","required":"a"})", "{}",
         "arguments: has a schema this server cannot check"},
        {"bound not a number", R"({"type":"integer","maximum":"3"})", "1",
         "arguments: has a schema this server cannot check"},
        {"length not a number", R"({"type":"string","maxLength":"3"})", R"("a")",
         "arguments: has a schema this server cannot check"},
    };
    for (const auto& c : cases) {
        // Tests the first character, because json::parse would throw on an empty text. A schema of
        // "true" is not empty and reaches the check as a JSON boolean.
        const json schema = *c.schema ? json::parse(c.schema) : kPaging;
        const auto problem = ToolRegistry::checkArguments(schema, json::parse(c.arguments));
        // No problem comes back as nullopt, which value_or turns into the empty string that
        // passing rows hold.
        EXPECT_EQ(problem.value_or(""), c.problem) << c.name;
    }
}

TEST(ToolArguments, FirstProblemEndsTheCheck) {
    // Two bad members: the one whose name sorts first is reported, and the later one is never looked at.
    const json schema = json::parse(R"({"type":"object","properties":{
        "a":{"type":"integer"},"b":{"type":"integer"}}})");
    // The arguments name "b" first, but a json object keeps its members sorted by key, so the
    // order in the text does not decide which one is reported.
    EXPECT_EQ(ToolRegistry::checkArguments(schema, json::parse(R"({"b":"x","a":"y"})")),
              std::optional<std::string>("a: must be an integer"));
    // A failing item stops before the enum step of the array node.
    const json arr = json::parse(R"({"type":"array","items":{"type":"integer"},"enum":[[1]]})");
    // The last argument is the path the messages start from, here "p" in place of "arguments". The
    // value [1,"x"] is also missing from the enum, so an enum step run first would have reported
    // "p" and not "p[1]".
    EXPECT_EQ(ToolRegistry::validateArguments(arr, json::parse(R"([1,"x"])"), "p"),
              std::optional<std::string>("p[1]: must be an integer"));
}

}  // namespace
}  // namespace arvane::ai
