/*
 * Walks a gateway document and collects one sentence for each setting of the wrong JSON type or
 * range, going on after a failure so that one run reports them together. settingErrors works from
 * the outside in: first the shape of the sections, then the rule table over `kordo` and `gateway`,
 * then the audit retention by itself. The table pairs a key with a kind, checkSetting turns the
 * kind into a test, and describe words the value found. serverSettingNames reads the same table,
 * so a key added there is both checked and listed.
 */
#include "core/config/SettingsCheck.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace arvane::core {

using nlohmann::json;

namespace {

// Counted in bytes, not characters, because it is compared with std::string::size().
constexpr std::size_t kShownValueChars = 60;

// "the string \"37489\"", "the number 127", "an array", ... as an operator
// would describe the value found.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::string: {
            std::string text = value.get<std::string>();
            if (text.size() > kShownValueChars) text = text.substr(0, kShownValueChars) + "...";
            // The cut above can fall inside a multi-byte UTF-8 character, and dump() with its
            // default handler throws on broken UTF-8; `replace` substitutes the broken bytes
            // instead. Dumping also adds the quotes and escapes line breaks, so the message stays
            // on one line.
            return "the string " + json(text).dump(-1, ' ', true, json::error_handler_t::replace);
        }
        case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "the number " + value.dump();
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "null";
    }
}

bool wholeNumberIn(const json& value, std::int64_t low, std::int64_t high) {
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= low && n <= high;
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               static_cast<std::int64_t>(n) >= low && static_cast<std::int64_t>(n) <= high;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Compared as a double without a cast to int64 first, because casting a float outside the
        // int64 range is undefined behaviour.
        return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(low) &&
               d <= static_cast<double>(high);
    }
    return false;
}

// Selects the test in checkSetting, whose switch has no default: a new kind without a case there
// would accept every value. Any does so on purpose, which keeps its keys in the list of names
// without a check on their content.
enum class Kind { Port, Text, Flag, Rate, Count, Lifetime, Any };

struct SettingRule {
    const char* key;
    Kind kind;
};

// The members of `kordo` and `gateway` that ServerSettings reads.
constexpr SettingRule kServerRules[] = {
    {"port", Kind::Port},
    {"httpsPort", Kind::Port},
    {"tlsCertPath", Kind::Text},
    {"tlsKeyPath", Kind::Text},
    {"tlsDisable", Kind::Flag},
    {"httpDisable", Kind::Flag},
    {"bindAddress", Kind::Text},
    {"devMode", Kind::Flag},
    {"devOrigin", Kind::Text},
    {"allowedOrigins", Kind::Any},
    {"originCheck", Kind::Any},
    {"webDistPath", Kind::Text},
    {"maxTagWritesPerSec", Kind::Rate},
    {"maxSubscriptionsPerClient", Kind::Count},
    {"tokenLifetimeMinutes", Kind::Lifetime},
    {"refreshChainLifetimeHours", Kind::Lifetime},
};

// The refusal texts below spell this limit out as 2147483647, so the two must change together.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

void checkSetting(const std::string& name, Kind kind, const json& value, std::vector<std::string>& errors) {
    if (value.is_null()) return;  // null reads as "not set"
    auto refuse = [&](const std::string& expected) {
        errors.push_back(name + " must be " + expected + ", but is " + describe(value));
    };
    switch (kind) {
        case Kind::Port:
            if (!wholeNumberIn(value, 0, 65535)) refuse("a whole number from 0 to 65535");
            break;
        case Kind::Text:
            if (!value.is_string()) refuse("a string");
            break;
        case Kind::Flag:
            if (!value.is_boolean()) refuse("true or false");
            break;
        case Kind::Rate:
            // The order matters: get<double>() throws on a value that is not a number, so
            // is_number() has to come first. Fractions are fine here, so 0.5 passes and -0.5 is
            // refused.
            if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
                refuse("a number of 0 or more");
            }
            break;
        case Kind::Count:
            if (!wholeNumberIn(value, 0, kInt32Max)) refuse("a whole number from 0 to 2147483647");
            break;
        case Kind::Lifetime:
            // Starts at 1 where Count starts at 0: a lifetime of 0 is an error, not a way to say
            // "no limit".
            if (!wholeNumberIn(value, 1, kInt32Max)) refuse("a whole number from 1 to 2147483647");
            break;
        case Kind::Any: break;
    }
}

// An absent or null section passes. With `array` true, {"users": {}} gives "users must be an
// array, but is an object".
void checkSectionShape(const json& document, const char* key, bool array, std::vector<std::string>& errors) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) return;
    if (array ? it->is_array() : it->is_object()) return;
    errors.push_back(std::string(key) + " must be " + (array ? "an array" : "an object") + ", but is " +
                     describe(*it));
}

}  // namespace

std::vector<std::string> settingErrors(const json& document) {
    std::vector<std::string> errors;
    if (!document.is_object()) return errors;

    for (const char* key : {"kordo", "gateway", "historian", "audit", "deviceSettings", "opcua"}) {
        checkSectionShape(document, key, false, errors);
    }
    for (const char* key : {"providers", "deviceConnections", "tagGroups", "udtDefinitions", "udtInstances",
                            "scripts", "projects", "users"}) {
        checkSectionShape(document, key, true, errors);
    }

    for (const char* sectionName : {"kordo", "gateway"}) {
        const auto section = document.find(sectionName);
        // A section of the wrong shape was reported by the loop above, so it is passed over here
        // and yields one error, not two.
        if (section == document.end() || !section->is_object()) continue;
        for (const auto& rule : kServerRules) {
            if (const auto it = section->find(rule.key); it != section->end()) {
                // The section name goes in front of the key, so a bad port in both sections gives
                // two distinct errors, "kordo.port ..." and "gateway.port ...".
                checkSetting(std::string(sectionName) + "." + rule.key, rule.kind, *it, errors);
            }
        }
    }

    if (const auto audit = document.find("audit"); audit != document.end() && audit->is_object()) {
        if (const auto it = audit->find("retentionDays"); it != audit->end() && !it->is_null()) {
            if (!wholeNumberIn(*it, 0, 36500)) {
                errors.push_back("audit.retentionDays must be a whole number from 0 to 36500, but is " +
                                 describe(*it));
            }
        }
    }
    return errors;
}

std::vector<std::string_view> serverSettingNames() {
    std::vector<std::string_view> names;
    // The views point at the string literals of the table, which live as long as the program, so
    // callers may keep them.
    for (const auto& rule : kServerRules) names.emplace_back(rule.key);
    return names;
}

std::string joinSettingErrors(const std::vector<std::string>& errors) {
    std::string text;
    for (const auto& error : errors) {
        // The separator goes before each error but the first; an empty list gives an empty string.
        if (!text.empty()) text += "; ";
        text += error;
    }
    return text;
}

}  // namespace arvane::core
