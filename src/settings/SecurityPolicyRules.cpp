/*
 * Turns the account-policy sections of a JSON document into values, and values back into JSON. The
 * check functions return the reason for a refusal, or nothing when the value is accepted, so a
 * filled optional means failure to their callers. validMinPasswordLength and parseLockoutPolicy
 * run those checks before they use a stored value, while minPasswordLengthOf skips the range
 * check. No state is kept between calls; the one argument written to is the policy given to
 * checkLockoutPolicySection.
 */
#include "settings/SecurityPolicyRules.h"

#include <nlohmann/json.hpp>

namespace arvane::settings {

using nlohmann::json;

// Stops at the first bad entry, so the caller gets the whole set or one text, never part of a set.
// An empty array gives an empty set.
std::variant<security::auth::CapabilitySet, std::string> parseCapabilityList(const json& value) {
    if (!value.is_array()) return std::string("capabilities must be an array");
    security::auth::CapabilitySet set;
    for (const auto& item : value) {
        if (!item.is_string()) return std::string("capability entries must be strings");
        const auto name = item.get<std::string>();
        const auto capability = security::auth::parseCapability(name);
        if (!capability) return "unknown capability: " + name;
        set.insert(*capability);
    }
    return set;
}

namespace {

// The unsigned test comes first because is_number_integer() is also true for unsigned values, and
// reading one above INT64_MAX as signed would wrap to a negative number. Such a value is held at
// INT64_MAX, so a later range check still finds it too large. A float such as 8.0 gives none.
std::optional<std::int64_t> jsonInteger(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The pointer refers into `object`, so it is good only while that document lives unchanged.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> checkMinPasswordLength(const json& value) {
    const auto n = jsonInteger(value);
    if (!n) return "minLength must be a whole number";
    if (*n < kLowestMinPasswordLength || *n > kHighestMinPasswordLength) return "minLength must be between 1 and 128";
    return std::nullopt;
}

// Other members are ignored here, and a section without minLength passes.
std::optional<std::string> checkPasswordPolicySection(const json& section) {
    if (!section.is_object()) return "passwordPolicy must be an object";
    if (const json* minLength = member(section, "minLength")) return checkMinPasswordLength(*minLength);
    return std::nullopt;
}

// A whole number comes back even when out of range: 500 gives 500, while the text "12" gives the
// default 8.
std::int64_t minPasswordLengthOf(const json& document) {
    const json* section = member(document, "passwordPolicy");
    const json* minLength = section ? member(*section, "minLength") : nullptr;
    const auto n = minLength ? jsonInteger(*minLength) : std::nullopt;
    return n.value_or(kDefaultMinPasswordLength);
}

// A filled result from checkMinPasswordLength is an error, hence none is returned for it.
std::optional<std::int64_t> validMinPasswordLength(const json& document) {
    const json* section = member(document, "passwordPolicy");
    const json* minLength = section ? member(*section, "minLength") : nullptr;
    if (minLength == nullptr || checkMinPasswordLength(*minLength)) return std::nullopt;
    return jsonInteger(*minLength);
}

// Works on a copy and stores it only after the last check, so a refusal halfway leaves no mixture
// of old and new values. Members the section omits keep what `policy` held.
std::optional<std::string> checkLockoutPolicySection(const json& section, security::auth::LockoutPolicy& policy) {
    if (!section.is_object()) return "lockoutPolicy must be an object";
    security::auth::LockoutPolicy copy = policy;
    // The pointers lead into `copy`, not `policy`; a numeric member that is not listed here is
    // refused as unknown.
    const std::pair<const char*, std::int32_t*> numbers[] = {
        {"maxFailures", &copy.maxFailures},         {"windowSeconds", &copy.windowSeconds},
        {"addressBudget", &copy.addressBudget},     {"delayCapSeconds", &copy.delayCapSeconds},
        {"knownAddressDays", &copy.knownAddressDays}};
    for (const auto& [key, value] : section.items()) {
        if (key == "mode") {
            const auto mode = value.is_string() ? security::auth::parseLockoutMode(value.get<std::string>()) : std::nullopt;
            if (!mode) return "mode must be one of pair, account, address, off";
            copy.mode = *mode;
            continue;
        }
        std::int32_t* target = nullptr;
        for (const auto& [name, field] : numbers)
            if (key == name) target = field;
        if (target == nullptr) return "unknown field '" + key + "'";
        const bool integral = value.is_number_integer();
        if (!integral) return key + " must be a whole number";
        const bool tooLarge = value.is_number_unsigned() && value.get<std::uint64_t>() > 1000000000ULL;
        // The 0 is a placeholder that avoids reading a huge unsigned value as signed; the flag
        // still refuses it. 5000000000 sets tooLarge and ends as out of range.
        const std::int64_t n = tooLarge ? 0 : value.get<std::int64_t>();
        // These wide bounds only make the cast to 32 bits lossless; the policy's own rules are
        // applied after the loop.
        if (tooLarge || n < -1000000 || n > 1000000000) return key + " is out of range";
        *target = static_cast<std::int32_t>(n);
    }
    // Runs on the merged policy, so a partial section is judged together with the values it leaves
    // alone.
    if (auto error = security::auth::validateLockoutPolicy(copy)) return error;
    policy = copy;
    return std::nullopt;
}

security::auth::LockoutPolicy parseLockoutPolicy(const json& document) {
    security::auth::LockoutPolicy policy;
    if (const json* section = member(document, "lockoutPolicy")) {
        security::auth::LockoutPolicy read;
        if (!checkLockoutPolicySection(*section, read)) policy = read;
    }
    return policy;
}

json lockoutPolicyToJson(const security::auth::LockoutPolicy& policy) {
    return json{{"mode", security::auth::lockoutModeName(policy.mode)},
                {"maxFailures", policy.maxFailures},
                {"windowSeconds", policy.windowSeconds},
                {"addressBudget", policy.addressBudget},
                {"delayCapSeconds", policy.delayCapSeconds},
                {"knownAddressDays", policy.knownAddressDays}};
}

// The extra members are for display: checkLockoutPolicySection refuses "defaults", "limits" and
// "restartRequired" as unknown fields, so this reply cannot be saved back whole.
json lockoutPolicyReply(const security::auth::LockoutPolicy& policy) {
    json reply = lockoutPolicyToJson(policy);
    reply["defaults"] = lockoutPolicyToJson(security::auth::LockoutPolicy{});
    const auto limit = [](int low, int high) { return json{{"min", low}, {"max", high}}; };
    // These bounds are literals that only describe the ranges; a change to validateLockoutPolicy
    // does not reach them.
    reply["limits"] = json{{"maxFailures", limit(1, 1000)},
                           {"windowSeconds", limit(10, 86400)},
                           {"addressBudget", limit(1, 10000)},
                           {"delayCapSeconds", limit(0, 600)},
                           {"knownAddressDays", limit(0, 365)}};
    reply["restartRequired"] = false;
    return reply;
}

}  // namespace arvane::settings
