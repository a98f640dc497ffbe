// The parser of user tool definitions: what it accepts, the exact problem
// texts of what it refuses (they reach the person editing the tool), the
// input-schema subset, and the stored form reading back unchanged.

#include <gtest/gtest.h>

#include "ai/AiWorkPool.h"
#include "ai/ToolRegistry.h"
#include "mcp/UserToolDefinition.h"

namespace arvane::mcp {
namespace {

using nlohmann::json;

// The smallest definition the parser takes: the four keys it insists on, with everything else left
// to defaults. The tests below change a key or two of it at a time, so a refusal can be traced to
// that change. If this ever stopped being valid, the range cases would fail together, because an
// extra problem would show up in each of them.
json good() {
    return json{{"name", "tank_report"},
                {"description", "Summarises the tank levels."},
                {"class", "read"},
                {"source", "def handle(args, arvane):\n    return {}\n"}};
}

// Takes the base by value, so the caller's object stays as it was and calls can be nested to
// change two keys. A key that is already there is overwritten; a new one is added, which is how
// the unknown-key case is made.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

// A schema whose deepest object sits at `depth`.
json nestedSchema(int depth) {
    // Built from the inside out: the string leaf comes first and each round wraps it in one more
    // object. With depth 2 the result is an object whose p is an object whose p is the string, so
    // the leaf sits two levels below the root and depth 0 gives the bare string.
    json node{{"type", "string"}};
    for (int i = 0; i < depth; ++i) node = json{{"type", "object"}, {"properties", {{"p", node}}}};
    return node;
}

// Compares whole problem lists, so a missing, extra or reordered text fails the case. The parser
// goes on after the first problem: the empty object yields four texts at once, one for each
// required key. A value that is not an object yields a single text, since there are no keys to
// look at.
TEST(UserToolDefinition, ReportsEveryProblemOfARefusedDefinitionInRuleOrder) {
    struct Case {
        const char* what;
        json value;
        std::vector<std::string> problems;
    };
    // Problems found by the parser carry this prefix, including those about the schema, whose own
    // checker reports them without it.
    const std::string p = "mcpTool: ";
    // Order is part of what is checked. 'Name' comes before 'handler' although it was added
    // second, because an upper-case N has a lower byte value than h. A description of the wrong
    // type gives two texts, the type problem and then the required one, since no usable text is
    // left.
    const std::vector<Case> cases = {
        {"an empty object",
         json::object(),
         {p + "name: a string is required",
          p + "description: required (the model reads it to decide when to call the tool)",
          p + "class: \"read\" or \"propose\" is required",
          p + "source: the Python handler (def handle(args, arvane):) is required"}},
        {"an array", json::array(), {p + "a definition must be a JSON object"}},
        {"null", nullptr, {p + "a definition must be a JSON object"}},
        {"unknown keys, in byte order",
         with(with(good(), "handler", 1), "Name", "x"),
         {p + "unknown key 'Name'", p + "unknown key 'handler'"}},
        {"a description that is not a string",
         with(good(), "description", 5),
         {p + "description: must be a string",
          p + "description: required (the model reads it to decide when to call the tool)"}},
        {"act", with(good(), "class", "act"),
         {p + "class: \"act\" is not allowed; a user tool may read or propose, never act (D7)"}},
        {"a class in the wrong case", with(good(), "class", "Read"), {p + "class: must be \"read\" or \"propose\""}},
        {"enabled as text", with(good(), "enabled", "yes"), {p + "enabled: must be true or false"}},
        {"an empty source", with(good(), "source", ""),
         {p + "source: the Python handler (def handle(args, arvane):) is required"}},
        {"a schema problem before a timeout problem",
         with(with(good(), "inputSchema", {{"type", "array"}}), "timeoutMs", 99),
         {p + "inputSchema.type must be \"object\"", p + "timeoutMs: must be 100..10000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no registry there are no built-in names to compare against, so these cases depend
        // on the value alone.
        const ParsedUserTool parsed = parseUserToolDefinition(c.value, nullptr);
        EXPECT_EQ(parsed.problems, c.problems);
        EXPECT_FALSE(parsed.definition.valid);
        // An accepted definition that does not mention enabled is switched on by default, so false
        // here shows that the refusal itself switches the tool off.
        EXPECT_FALSE(parsed.definition.enabled);
        std::string joined;
        // The definition also carries its problems as one text, joined by "; " with no separator
        // at either end. Two problems a and b read "a; b"; a single one stands as it is.
        for (const auto& problem : c.problems) joined += (joined.empty() ? "" : "; ") + problem;
        EXPECT_EQ(parsed.definition.problem, joined);
    }
    // A refused class leaves the definition a read tool.
    EXPECT_EQ(parseUserToolDefinition(with(good(), "class", "act"), nullptr).definition.toolClass, ai::ToolClass::read);
}

// Each limit is tried on its last good value and on the first one past it, so an off-by-one in
// either direction fails a case. Each case changes one key of a good definition, which is why the
// joined problem text can be compared as a single problem.
TEST(UserToolDefinition, AcceptsBothEndsOfEveryRangeAndNothingBeyond) {
    struct Case {
        const char* what;
        json value;
        bool ok;
        std::string problem;
    };
    const std::string name = "mcpTool: name: use 1-48 characters of a-z, 0-9 and '_', starting with a letter";
    // Integers are judged by how the JSON number is stored, not by its value: 5e3 parses as a
    // floating-point number and is refused although it equals 5000. The source cases start with
    // the 10 bytes of "def handle", so 65526 spaces make 65536 bytes, exactly 64 KB, and one more
    // space is too many.
    const std::vector<Case> cases = {
        {"timeout 100", with(good(), "timeoutMs", 100), true, ""},
        {"timeout 10000", with(good(), "timeoutMs", 10000), true, ""},
        {"timeout 99", with(good(), "timeoutMs", 99), false, "mcpTool: timeoutMs: must be 100..10000"},
        {"timeout 10001", with(good(), "timeoutMs", 10001), false, "mcpTool: timeoutMs: must be 100..10000"},
        {"timeout 5000.5", with(good(), "timeoutMs", 5000.5), false, "mcpTool: timeoutMs: must be an integer"},
        {"timeout 5e3", with(good(), "timeoutMs", json::parse("5e3")), false, "mcpTool: timeoutMs: must be an integer"},
        {"timeout as text", with(good(), "timeoutMs", "5000"), false, "mcpTool: timeoutMs: must be an integer"},
        {"timeout negative", with(good(), "timeoutMs", -1), false, "mcpTool: timeoutMs: must be 100..10000"},
        {"result 1", with(good(), "maxResultBytes", 1), true, ""},
        {"result 262144", with(good(), "maxResultBytes", 262144), true, ""},
        {"result 0", with(good(), "maxResultBytes", 0), false, "mcpTool: maxResultBytes: must be 1..262144"},
        {"result 262145", with(good(), "maxResultBytes", 262145), false, "mcpTool: maxResultBytes: must be 1..262144"},
        {"a 48-byte name", with(good(), "name", std::string(48, 'a')), true, ""},
        {"a 49-byte name", with(good(), "name", std::string(49, 'a')), false, name},
        {"get_tags2", with(good(), "name", "get_tags2"), true, ""},
        {"Get_tags", with(good(), "name", "Get_tags"), false, name},
        {"get-tags", with(good(), "name", "get-tags"), false, name},
        {"9tags", with(good(), "name", "9tags"), false, name},
        {"a name that is not a string", with(good(), "name", 5), false, "mcpTool: name: a string is required"},
        {"a 2048-byte description", with(good(), "description", std::string(2048, 'd')), true, ""},
        {"a 2049-byte description", with(good(), "description", std::string(2049, 'd')), false,
         "mcpTool: description: longer than 2048 bytes"},
        // Bytes, not characters: 1000 three-byte characters are 3000 bytes.
        {"1000 euro signs", with(good(), "description", [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "\xE2\x82\xAC";
             return s;
         }()),
         false, "mcpTool: description: longer than 2048 bytes"},
        {"a 65536-byte source", with(good(), "source", "def handle" + std::string(65526, ' ')), true, ""},
        {"a 65537-byte source", with(good(), "source", "def handle" + std::string(65527, ' ')), false,
         "mcpTool: source: larger than 64 KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedUserTool parsed = parseUserToolDefinition(c.value, nullptr);
        EXPECT_EQ(parsed.definition.valid, c.ok);
        // Accepted cases expect an empty text here, so a definition that is valid and still
        // carries a problem also fails.
        EXPECT_EQ(parsed.definition.problem, c.problem);
    }
    // A refused number leaves the default in place.
    EXPECT_EQ(parseUserToolDefinition(with(good(), "timeoutMs", 10001), nullptr).definition.timeoutMs, 5000);
    // A number out of range is not moved to the nearest limit: 0 leaves 65536 here, not 1, just as
    // 10001 above leaves 5000 and not 10000.
    EXPECT_EQ(parseUserToolDefinition(with(good(), "maxResultBytes", 0), nullptr).definition.maxResultBytes, 65536u);
    // An empty name is no name problem: the loader names it.
    EXPECT_EQ(parseUserToolDefinition(with(good(), "name", ""), nullptr).problems, std::vector<std::string>{});
}

// Calls the schema checker directly, so the texts come without the parser's prefix. It returns at
// most one problem, and that text starts with the path of the offending schema: .properties.<name>
// for a property and .items for the elements of an array, as in inputSchema.properties.tags.items.
TEST(UserToolDefinition, ChecksTheInputSchemaAgainstTheEnforcedSubset) {
    struct Case {
        const char* what;
        json schema;
        std::string problem;  // empty: accepted
    };
    const json limit = {{"type", "integer"}, {"minimum", 1}};
    // The root has a stricter rule than the levels below it: its type must be "object", while a
    // nested schema may have one of six types. A keyword outside the subset is refused rather than
    // skipped, so that a tool's author is not left believing in a check that does not happen. As
    // with timeouts, 2.0 is no integer for minItems.
    const std::vector<Case> cases = {
        {"an object with a required integer",
         {{"type", "object"}, {"properties", {{"limit", limit}}}, {"required", {"limit"}}}, ""},
        {"an array at the root", {{"type", "array"}}, "inputSchema.type must be \"object\""},
        {"a numeric type", {{"type", 1}}, "inputSchema.type must be \"object\""},
        {"not an object", json::array(), "inputSchema must be an object"},
        {"an unsupported keyword",
         {{"type", "object"}, {"properties", {{"when", {{"type", "string"}, {"format", "date"}}}}}},
         "inputSchema.properties.when: the keyword 'format' is not supported (it would not be enforced)"},
        {"a property without a type",
         {{"type", "object"}, {"properties", {{"n", {{"minimum", 1}}}}}},
         "inputSchema.properties.n: 'type' must be one of object, string, integer, number, boolean, array"},
        {"a negative minLength on items",
         {{"type", "object"},
          {"properties", {{"tags", {{"type", "array"}, {"items", {{"type", "string"}, {"minLength", -1}}}}}}}},
         "inputSchema.properties.tags.items: 'minLength' must be a non-negative integer"},
        {"an empty enum",
         {{"type", "object"}, {"properties", {{"mode", {{"type", "string"}, {"enum", json::array()}}}}}},
         "inputSchema.properties.mode: 'enum' must be a non-empty array"},
        {"minItems 2.0",
         {{"type", "object"}, {"properties", {{"l", {{"type", "array"}, {"minItems", 2.0}}}}}},
         "inputSchema.properties.l: 'minItems' must be a non-negative integer"},
        {"a required number", {{"type", "object"}, {"required", {1}}}, "inputSchema: 'required' holds only property names"},
        {"an object as additionalProperties",
         {{"type", "object"}, {"additionalProperties", json::object()}},
         "inputSchema: 'additionalProperties' must be a boolean"},
        {"properties on a string",
         {{"type", "object"}, {"properties", {{"s", {{"type", "string"}, {"properties", json::object()}}}}}},
         "inputSchema.properties.s: 'properties' belongs on an object schema"},
        {"items on an object", {{"type", "object"}, {"items", {{"type", "string"}}}},
         "inputSchema: 'items' belongs on an array schema"},
        {"a text minimum", {{"type", "object"}, {"properties", {{"n", {{"type", "number"}, {"minimum", "1"}}}}}},
         "inputSchema.properties.n: 'minimum' must be a number"},
        {"six levels below the root", nestedSchema(6), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto problem = checkInputSchema(c.schema);
        // An accepted schema gives an empty optional, which value_or turns into the empty text
        // that the accepted cases expect.
        EXPECT_EQ(problem.value_or(""), c.problem);
    }
    // An object at depth 7 is one too deep; the path names it.
    const auto deep = checkInputSchema(nestedSchema(7));
    // Stops the test here if nothing was reported, since the text is dereferenced below.
    ASSERT_TRUE(deep.has_value());
    std::string path = "inputSchema";
    // Seven steps lead to the string leaf, not to an object type: any schema node counts towards
    // the depth, so the leaf at level 7 is what gets refused, while the same leaf at level 6
    // passed above.
    for (int i = 0; i < 7; ++i) path += ".properties.p";
    EXPECT_EQ(*deep, path + ": nested too deeply");
}

TEST(UserToolDefinition, BoundsTheSchemaByItsCompactText) {
    // {"description":"…","type":"object"} is 34 bytes around the description.
    const auto schemaOf = [](std::size_t bytes) {
        // JSON objects are written with their keys sorted, and the x's need no escaping, so the
        // text length is exactly 34 plus the filler: 16350 x's give 16384 bytes.
        return json{{"type", "object"}, {"description", std::string(bytes - 34, 'x')}};
    };
    // Confirms the arithmetic of the helper first. Without it, a wrong constant would move both
    // cases below away from the limit they are meant to straddle.
    ASSERT_EQ(schemaOf(16384).dump().size(), 16384u);
    EXPECT_FALSE(checkInputSchema(schemaOf(16384)).has_value());
    EXPECT_EQ(checkInputSchema(schemaOf(16385)).value_or(""), "inputSchema is larger than 16 KB");
}

// A name may collide with a registered tool in two ways, and the parser treats them differently.
// Which one applies depends on how the entry was added to the registry.
TEST(UserToolDefinition, RefusesBuiltInNamesButNotTheUserToolItReplaces) {
    ai::ToolRegistry registry{ai::ToolGates{}, {}, std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{})};
    ai::ToolEntry builtin;
    builtin.name = "list_tags";
    builtin.capabilities = {security::auth::Capability::RuntimeAccess};
    builtin.handler = [](const json&, ai::ToolContext&) { return ai::ToolResult{}; };
    registry.add(builtin);
    // A copy of the built-in, so the name and the call that registers it are the two things that
    // differ.
    ai::ToolEntry mine = builtin;
    mine.name = "tank_report";
    registry.addUserTool({mine});

    EXPECT_EQ(parseUserToolDefinition(with(good(), "name", "list_tags"), &registry).definition.problem,
              "mcpTool: name: 'list_tags' is a built-in tool; choose another name");
    // tank_report is already registered here, as it would be when someone saves an edit of a tool
    // in use. Refusing it would make stored tools impossible to change.
    EXPECT_TRUE(parseUserToolDefinition(good(), &registry).definition.valid);
}

// Each optional key gets a value other than its default, so a member that the writer or the reader
// dropped would come back as the default and break the comparison.
TEST(UserToolDefinition, TheStoredFormReadsBackIntoAnEqualDefinition) {
    json full = good();
    full["class"] = "propose";
    full["enabled"] = false;
    full["timeoutMs"] = 2500;
    full["maxResultBytes"] = 1024;
    full["inputSchema"] = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}, {"default", 3}}}}}};
    const ParsedUserTool first = parseUserToolDefinition(full, nullptr);
    ASSERT_TRUE(first.problems.empty());
    const json stored = userToolToJson(first.definition);
    // Equal JSON in both directions: nothing was lost and no extra key was written. An extra key
    // would matter, because the parser refuses keys it does not know.
    EXPECT_EQ(stored, full);
    const ParsedUserTool again = parseUserToolDefinition(stored, nullptr);
    EXPECT_TRUE(again.problems.empty());
    EXPECT_EQ(again.definition, first.definition);
    // Defaults are written out too.
    const json minimal = userToolToJson(parseUserToolDefinition(good(), nullptr).definition);
    EXPECT_EQ(minimal["enabled"], true);
    EXPECT_EQ(minimal["timeoutMs"], 5000);
    EXPECT_EQ(minimal["maxResultBytes"], 65536);
    // Both sides are compared as parsed values, so the order of the keys in this text does not
    // matter.
    EXPECT_EQ(minimal["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
}

// The limit counts the bytes kept, and the dots come on top: a limit of 3 can give 6 bytes. A text
// of exactly the limit is returned as it is.
TEST(UserToolDefinition, TruncatesByBytes) {
    EXPECT_EQ(truncateText("abc", 3), "abc");
    EXPECT_EQ(truncateText("abcd", 3), "abc...");
    EXPECT_EQ(truncateText(std::string(400, 'e'), 300), std::string(300, 'e') + "...");
}

}  // namespace
}  // namespace arvane::mcp
