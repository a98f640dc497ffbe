/*
 * Turns the JSON of a user tool into a definition plus a list of what is wrong with it, and writes
 * a definition back as JSON. The parser goes member by member and carries on after a problem, so
 * one pass can report several; at the end they are joined into one text and the definition is
 * marked invalid. The schema takes its own path: size and root type first, then a recursive walk
 * that stops at the first problem. The functions share no state beyond constants.
 */
#include "mcp/UserToolDefinition.h"

#include <array>
#include <utility>

namespace arvane::mcp {

using nlohmann::json;

namespace {

// Must stay in step with userToolToJson(): a member written there but absent here would be refused
// as an unknown key when parsed again.
constexpr std::array<std::string_view, 8> kMembers = {"name",        "description", "class",          "enabled",
                                                      "inputSchema", "timeoutMs",   "maxResultBytes", "source"};
// Listing a keyword here only makes it accepted. A check of its value has to be added in
// nodeProblem() or childProblems(); 'default', for one, passes with any value.
constexpr std::array<std::string_view, 15> kKeywords = {
    "type",     "properties", "required", "additionalProperties", "enum",  "minLength", "maxLength", "minimum",
    "maximum", "minItems",   "maxItems", "items",                "description", "title", "default"};
constexpr std::array<std::string_view, 6> kTypes = {"object", "string", "integer", "number", "boolean", "array"};
// The root is depth 0 and depth 7 is refused, so a schema may have seven levels, the root
// included. Each step into a property or into 'items' counts as one.
constexpr int kMaxSchemaDepth = 7;

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view text) {
    for (const auto item : set)
        if (item == text) return true;
    return false;
}

// True for signed and unsigned integers alike, false for a number held as floating point such as
// 5000.0.
bool isInteger(const json& value) { return value.is_number_integer(); }

// Both ends accepted; an integer held unsigned or signed alike.
bool integerWithin(const json& value, std::int64_t low, std::uint64_t high) {
    // The JSON library holds non-negative integers from parsed text as unsigned; reading a huge
    // one as signed would make it negative, so it is compared unsigned.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return (low <= 0 || n >= static_cast<std::uint64_t>(low)) && n <= high;
    }
    const auto n = value.get<std::int64_t>();
    // The test against zero comes before the cast, because -1 cast to unsigned would become the
    // largest value.
    return n >= low && n >= 0 && static_cast<std::uint64_t>(n) <= high;
}

// The replace handler keeps dump() from throwing on a string that is not UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Declared ahead because nodeProblem() and childProblems() call each other, once per level.
std::optional<std::string> nodeProblem(const json& node, const std::string& path, int depth);

std::optional<std::string> childProblems(const json& node, const std::string& path, int depth,
                                         const std::string& type) {
    if (const auto it = node.find("properties"); it != node.end()) {
        if (type != "object" || !it->is_object()) return path + ": 'properties' belongs on an object schema";
        // Keys here are property names, so they are not held against the keyword list. The path
        // grows with each level, as in "inputSchema.properties.limit", and tells the user where
        // the problem is.
        for (const auto& [key, child] : it->items())
            if (auto problem = nodeProblem(child, path + ".properties." + key, depth + 1)) return problem;
    }
    if (const auto it = node.find("required"); it != node.end()) {
        if (type != "object" || !it->is_array()) return path + ": 'required' must be an array on an object schema";
        for (const auto& element : *it)
            if (!element.is_string()) return path + ": 'required' holds only property names";
    }
    if (const auto it = node.find("items"); it != node.end()) {
        if (type != "array") return path + ": 'items' belongs on an array schema";
        // 'items' must be one schema; a list of schemas fails the object test in nodeProblem().
        return nodeProblem(*it, path + ".items", depth + 1);
    }
    return std::nullopt;
}

std::optional<std::string> nodeProblem(const json& node, const std::string& path, int depth) {
    // Tested before anything else, so the recursion ends here however deep the input goes.
    if (depth >= kMaxSchemaDepth) return path + ": nested too deeply";
    if (!node.is_object()) return path + ": must be a schema object";
    for (const auto& [key, value] : node.items())
        if (!oneOf(kKeywords, key))
            return path + ": the keyword '" + key + "' is not supported (it would not be enforced)";
    const auto type = node.find("type");
    // One type name is required at each level; a list such as ["string", "null"] is refused.
    if (type == node.end() || !type->is_string() || !oneOf(kTypes, type->get_ref<const std::string&>()))
        return path + ": 'type' must be one of object, string, integer, number, boolean, array";
    for (const char* keyword : {"minLength", "maxLength", "minItems", "maxItems"}) {
        const auto it = node.find(keyword);
        if (it == node.end()) continue;
        // The sign is read for signed values only: an unsigned one above the signed 64-bit maximum
        // would look negative through get<std::int64_t>().
        if (!isInteger(*it) || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
            return path + ": '" + keyword + "' must be a non-negative integer";
    }
    for (const char* keyword : {"minimum", "maximum"}) {
        const auto it = node.find(keyword);
        if (it != node.end() && !it->is_number()) return path + ": '" + keyword + "' must be a number";
    }
    if (const auto it = node.find("enum"); it != node.end() && (!it->is_array() || it->empty()))
        return path + ": 'enum' must be a non-empty array";
    if (const auto it = node.find("additionalProperties"); it != node.end() && !it->is_boolean())
        return path + ": 'additionalProperties' must be a boolean";
    if (const auto it = node.find("description"); it != node.end() && !it->is_string())
        return path + ": 'description' must be a string";
    if (const auto it = node.find("title"); it != node.end() && !it->is_string())
        return path + ": 'title' must be a string";
    return childProblems(node, path, depth, type->get<std::string>());
}

}  // namespace

// Replaces an earlier reason rather than adding to it, which is why the parser joins its problems
// before calling this.
void UserToolDefinition::markInvalid(std::string reason) {
    valid = false;
    enabled = false;
    problem = std::move(reason);
}

void ParsedUserTool::addProblem(const std::string& message) { problems.push_back("mcpTool: " + message); }

bool isValidUserToolName(std::string_view name) {
    // The empty test must come first, since front() on an empty view is undefined. "read_tags2"
    // passes; "2tags" and "Read" do not.
    if (name.empty() || name.size() > 48 || name.front() < 'a' || name.front() > 'z') return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::optional<std::string> checkSchemaNode(const json& node, const std::string& path, int depth) {
    return nodeProblem(node, path, depth);
}

std::optional<std::string> checkInputSchema(const json& schema) {
    if (!schema.is_object()) return "inputSchema must be an object";
    // The size is that of the compact text, so whitespace in the request does not count; exactly
    // 16384 bytes still passes.
    if (compact(schema).size() > kUserToolSchemaBytes) return "inputSchema is larger than 16 KB";
    const auto type = schema.find("type");
    // The walk below would accept any of the six types at its root, so the demand for an object is
    // made here.
    if (type == schema.end() || !type->is_string() || type->get_ref<const std::string&>() != "object")
        return "inputSchema.type must be \"object\"";
    return checkSchemaNode(schema, "inputSchema", 0);
}

ParsedUserTool parseUserToolDefinition(const json& value, const ai::ToolRegistry* registry) {
    ParsedUserTool parsed;
    UserToolDefinition& d = parsed.definition;
    // Every return goes through here, so a definition with problems never leaves marked valid. A
    // missing class and source give "mcpTool: class: ...; mcpTool: source: ...". The result is
    // moved out explicitly because it is captured by reference, so nothing may use it afterwards.
    const auto finish = [&parsed, &d]() -> ParsedUserTool {
        if (!parsed.problems.empty()) {
            std::string joined = parsed.problems.front();
            for (std::size_t i = 1; i < parsed.problems.size(); ++i) joined += "; " + parsed.problems[i];
            d.markInvalid(std::move(joined));
        }
        return std::move(parsed);
    };
    // Returns at once, so the user sees this one problem and not a list of missing members as
    // well.
    if (!value.is_object()) {
        parsed.addProblem("a definition must be a JSON object");
        return finish();
    }
    for (const auto& [key, member] : value.items())
        if (!oneOf(kMembers, key)) parsed.addProblem("unknown key '" + key + "'");

    if (const auto it = value.find("name"); it == value.end() || !it->is_string()) {
        parsed.addProblem("name: a string is required");
    } else {
        d.name = it->get<std::string>();
        if (!d.name.empty() && !isValidUserToolName(d.name)) {
            parsed.addProblem("name: use 1-48 characters of a-z, 0-9 and '_', starting with a letter");
        } else if (!d.name.empty() && registry != nullptr) {
            // A user tool already registered under this name is no conflict here, so an existing
            // definition can be parsed again.
            if (const auto existing = registry->find(d.name); existing && !existing->isUserTool)
                parsed.addProblem("name: '" + d.name + "' is a built-in tool; choose another name");
        }
    }

    if (const auto it = value.find("description"); it != value.end()) {
        if (!it->is_string())
            parsed.addProblem("description: must be a string");
        else
            d.description = it->get<std::string>();
    }
    // Reached for a missing, empty or non-string description alike; the last of these gets two
    // problems.
    if (d.description.empty())
        parsed.addProblem("description: required (the model reads it to decide when to call the tool)");
    else if (d.description.size() > kUserToolDescriptionBytes)
        parsed.addProblem("description: longer than 2048 bytes");

    // A refused class leaves the default, read, in the definition; the recorded problem is what
    // keeps it from being valid.
    if (const auto it = value.find("class"); it == value.end() || !it->is_string()) {
        parsed.addProblem("class: \"read\" or \"propose\" is required");
    } else if (const std::string& text = it->get_ref<const std::string&>(); text == "read") {
        d.toolClass = ai::ToolClass::read;
    } else if (text == "propose") {
        d.toolClass = ai::ToolClass::propose;
    } else if (text == "act") {
        parsed.addProblem("class: \"act\" is not allowed; a user tool may read or propose, never act (D7)");
    } else {
        parsed.addProblem("class: must be \"read\" or \"propose\"");
    }

    if (const auto it = value.find("enabled"); it != value.end()) {
        if (it->is_boolean())
            d.enabled = it->get<bool>();
        else
            parsed.addProblem("enabled: must be true or false");
    }

    // The schema is kept even when it fails the check, so the invalid definition still shows what
    // was written. Without the member, the default schema of an object with no properties stays.
    if (const auto it = value.find("inputSchema"); it != value.end()) {
        d.inputSchema = *it;
        if (auto problem = checkInputSchema(*it)) parsed.addProblem(*problem);
    }

    // The range is checked before narrowing to 32 bits: 4294967396 would otherwise turn into 100
    // and pass. A refused value leaves the default of 5000 in place.
    if (const auto it = value.find("timeoutMs"); it != value.end()) {
        if (!isInteger(*it))
            parsed.addProblem("timeoutMs: must be an integer");
        else if (!integerWithin(*it, kUserToolMinTimeoutMs, kUserToolMaxTimeoutMs))
            parsed.addProblem("timeoutMs: must be 100..10000");
        else
            d.timeoutMs = it->get<std::int32_t>();
    }

    if (const auto it = value.find("maxResultBytes"); it != value.end()) {
        // Zero is refused too, as the lower bound is 1; a refused value leaves the default of
        // 65536.
        if (!isInteger(*it))
            parsed.addProblem("maxResultBytes: must be an integer");
        else if (!integerWithin(*it, 1, kUserToolMaxResultBytes))
            parsed.addProblem("maxResultBytes: must be 1..262144");
        else
            d.maxResultBytes = it->get<std::uint64_t>();
    }

    if (const auto it = value.find("source"); it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        parsed.addProblem("source: the Python handler (def handle(args, arvane):) is required");
    } else {
        // A source that is too large stays in the definition alongside its problem; exactly 65536
        // bytes is accepted.
        d.source = it->get<std::string>();
        if (d.source.size() > kUserToolSourceBytes) parsed.addProblem("source: larger than 64 KB");
    }
    return finish();
}

// The project, validity and problem text are left out. A definition marked invalid is written with
// "enabled" false, whatever its input said, because markInvalid() cleared the flag.
json userToolToJson(const UserToolDefinition& d) {
    return json{{"name", d.name},
                {"description", d.description},
                {"class", ai::toolClassName(d.toolClass)},
                {"enabled", d.enabled},
                {"inputSchema", d.inputSchema},
                {"timeoutMs", d.timeoutMs},
                {"maxResultBytes", d.maxResultBytes},
                {"source", d.source}};
}

// The limit counts bytes and leaves out the dots, so the result can be three bytes longer:
// "abcdef" with a limit of 4 gives "abcd...".
std::string truncateText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    return std::string(text.substr(0, maxBytes)) + "...";
}

}  // namespace arvane::mcp
