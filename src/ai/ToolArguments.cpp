// A small subset of JSON Schema: only the keywords the tool families build.
// Nodes whose keywords have the wrong JSON kinds refuse the call rather than
// letting it through unchecked.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ai/ToolRegistry.h"

namespace arvane::ai {

using nlohmann::json;

// Every refusal takes the form "path: text", so a string at index 2 of a list named tags that must
// be an integer yields "tags[2]: must be an integer".
std::string schemaProblem(const std::string& path, const std::string& text) { return path + ": " + text; }

namespace {

using Problem = std::optional<std::string>;

// nlohmann's is_number_integer is true for signed and unsigned storage alike, but false for 3.0,
// which is held as floating.
bool isInteger(const json& v) { return v.is_number_integer(); }

// A bound keyword of the wrong kind cannot be honoured; report it instead of skipping it.
Problem badSchema(const std::string& path) { return schemaProblem(path, "has a schema this server cannot check"); }

// Brings an integer of either storage kind to int64 for comparison. Floating and non-numeric
// values give no result, which callers treat as an unusable bound.
std::optional<std::int64_t> asSigned(const json& v) {
    // Must come before the signed test, which also accepts unsigned values; there a number above
    // INT64_MAX would be converted without the clamp and could turn negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// JSON equality where an integer and a floating value of equal value match.
bool jsonEqual(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (isInteger(a) && isInteger(b)) {
            // Mixed storage arises when one side was built from a C++ int and the other was
            // parsed, since the parser stores non-negative integers as unsigned.
            if (a.is_number_unsigned() != b.is_number_unsigned()) {
                const auto sa = asSigned(a);
                const auto sb = asSigned(b);
                // Rules out clamped values before the comparison: 9223372036854775808 clamps to
                // 9223372036854775807 and would otherwise match a signed value of that size.
                if (a.is_number_unsigned() && a.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
                if (b.is_number_unsigned() && b.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
                return sa == sb;
            }
            return a == b;
        }
        return a.get<double>() == b.get<double>();
    }
    return a == b;
}

// No enum means no restriction. Otherwise one match under jsonEqual is enough, so an allowed 3
// also admits 3.0 where the type check has let it through.
Problem enumStep(const json& s, const json& v, const std::string& path) {
    const auto it = s.find("enum");
    if (it == s.end() || !it->is_array()) return std::nullopt;
    for (const auto& allowed : *it) {
        if (jsonEqual(allowed, v)) return std::nullopt;
    }
    return schemaProblem(path, "is not one of the allowed values");
}

// Reads an unsigned size keyword; a keyword of the wrong kind marks the schema unusable.
bool sizeKeyword(const json& s, const char* key, std::optional<std::uint64_t>& out) {
    const auto it = s.find(key);
    // An absent keyword is fine and leaves `out` empty, which the caller reads as no limit.
    if (it == s.end()) return true;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    if (it->is_number_integer()) {
        // A negative size is raised to 0: minLength -1 then restricts nothing, while maxLength -1
        // admits only the empty string.
        out = it->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

}  // namespace

// The root path given here is the word validateArguments compares with to drop the prefix from
// top-level names; change both together.
std::optional<std::string> ToolRegistry::checkArguments(const json& schema, const json& arguments) {
    return validateArguments(schema, arguments, "arguments");
}

// Walks schema and value together, calling itself for list items and object members, and returns
// the first problem found. No result means the value is accepted.
std::optional<std::string> ToolRegistry::validateArguments(const json& s, const json& v, const std::string& path) {
    if (!s.is_object()) return std::nullopt;
    std::string type;
    // Without a type, or with one not handled below, no branch applies and only the enum check at
    // the end restricts the value.
    if (const auto t = s.find("type"); t != s.end()) {
        if (!t->is_string()) return badSchema(path);
        type = t->get<std::string>();
    }

    if (type == "string") {
        if (!v.is_string()) return schemaProblem(path, "must be a string");
        std::optional<std::uint64_t> minLength, maxLength;
        if (!sizeKeyword(s, "minLength", minLength) || !sizeKeyword(s, "maxLength", maxLength)) return badSchema(path);
        // Length is counted in bytes, not characters: "é" in UTF-8 counts as 2 against minLength
        // and maxLength.
        const auto length = v.get_ref<const std::string&>().size();
        if (minLength && length < *minLength) return schemaProblem(path, "is too short");
        if (maxLength && length > *maxLength) return schemaProblem(path, "is too long");
    } else if (type == "integer") {
        if (!isInteger(v)) return schemaProblem(path, "must be an integer");
        // Always holds a value, because the integer check above has passed; that is why it is
        // dereferenced below without a test.
        const auto value = asSigned(v);
        for (const char* key : {"minimum", "maximum"}) {
            const auto it = s.find(key);
            if (it == s.end()) continue;
            const auto bound = asSigned(*it);
            // A floating bound such as 10.0 on an integer refuses the call, although the number
            // branch accepts the same bound.
            if (!bound) return badSchema(path);
            // The second letter tells the two keywords apart: 'i' in "minimum", 'a' in "maximum".
            // Both bounds are inclusive, so a minimum of 1 accepts 1.
            const bool minimum = key[1] == 'i';
            if (minimum && *value < *bound) return schemaProblem(path, "is below the minimum");
            if (!minimum && *value > *bound) return schemaProblem(path, "is above the maximum");
        }
    } else if (type == "number") {
        if (!v.is_number()) return schemaProblem(path, "must be a number");
        const double value = v.get<double>();
        for (const char* key : {"minimum", "maximum"}) {
            const auto it = s.find(key);
            if (it == s.end()) continue;
            if (!it->is_number()) return badSchema(path);
            const bool minimum = key[1] == 'i';
            if (minimum && value < it->get<double>()) return schemaProblem(path, "is below the minimum");
            if (!minimum && value > it->get<double>()) return schemaProblem(path, "is above the maximum");
        }
    } else if (type == "boolean") {
        if (!v.is_boolean()) return schemaProblem(path, "must be a boolean");
    } else if (type == "array") {
        if (!v.is_array()) return schemaProblem(path, "must be an array");
        std::optional<std::uint64_t> minItems, maxItems;
        if (!sizeKeyword(s, "minItems", minItems) || !sizeKeyword(s, "maxItems", maxItems)) return badSchema(path);
        if (minItems && v.size() < *minItems) return schemaProblem(path, "has too few items");
        if (maxItems && v.size() > *maxItems) return schemaProblem(path, "has too many items");
        if (const auto items = s.find("items"); items != s.end()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (auto p = validateArguments(*items, v[i], path + "[" + std::to_string(i) + "]")) return p;
            }
        }
    } else if (type == "object") {
        if (!v.is_object()) return schemaProblem(path, "must be an object");
        if (const auto required = s.find("required"); required != s.end()) {
            if (!required->is_array()) return badSchema(path);
            for (const auto& name : *required) {
                if (!name.is_string()) return badSchema(path);
                // Only presence counts here: a member set to null satisfies required and is left
                // to its own schema to judge.
                if (!v.contains(name.get_ref<const std::string&>())) {
                    return schemaProblem(path, "'" + name.get<std::string>() + "' is required");
                }
            }
        }
        const auto additional = s.find("additionalProperties");
        // Unknown members are refused only when additionalProperties is the literal false; leaving
        // it out, or giving any other value, lets them pass.
        const bool unknownAllowed = additional == s.end() || !(additional->is_boolean() && !additional->get<bool>());
        const auto properties = s.find("properties");
        const bool haveProperties = properties != s.end() && properties->is_object();
        // nlohmann's object map is ordered by std::string's comparison, which is byte order.
        for (const auto& [name, member] : v.items()) {
            if (haveProperties) {
                if (const auto node = properties->find(name); node != properties->end()) {
                    // Top-level arguments are named bare and deeper ones are joined with dots:
                    // limit inside filter is reported as "filter.limit", not
                    // "arguments.filter.limit".
                    const std::string child = path == "arguments" ? name : path + "." + name;
                    if (auto p = validateArguments(*node, member, child)) return p;
                    continue;
                }
            }
            if (!unknownAllowed) return schemaProblem(path, "unknown argument '" + name + "'");
        }
    }
    // Reached only once the type's own checks have passed, so a value of the wrong type is
    // reported as such rather than as not allowed.
    return enumStep(s, v, path);
}

}  // namespace arvane::ai
