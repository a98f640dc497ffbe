/*
 * Checks tag definition entries sent as JSON and reports what is wrong with them as lists of
 * findings or plain texts. parseTagDefinitions runs checkEntry on each element, which reads path,
 * data type and tag type first because later checks depend on them, then hands single members to
 * the validators further down. validateTagPatch answers a separate question, namely which keys the
 * caller may not send. planTagImport expects entries that were already accepted and sorts them
 * into create, overwrite and skip, or refuses the import as a whole.
 */
#include "core/groups/TagDefinitionCodec.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <exception>

#include "core/groups/TagConfigDocument.h"
#include "core/groups/HistoryHeartbeat.h"
#include "core/groups/QualityPolicy.h"
#include "core/tags/Scaling.h"
#include "core/tags/TagPropertySchema.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Keys listed here can be sent without the KordoConfig capability. Adding one to the array loosens
// that rule, and the explicit size has to grow with it.
constexpr std::array<std::string_view, 16> kOperationalFields{
    "tagGroup",  "persistent", "historyConnection", "historyEnabled", "initialValue", "historyMaxIntervalSec",
    "alarms",    "scaleMode",  "rawLow",            "rawHigh",        "scaledLow",    "scaledHigh",
    "clampMode", "scaleFactor", "deadbandMode",     "expression"};
// validateTagPatch passes over these keys without a finding, although fieldNeedsConfigCapability
// answers true for them.
constexpr std::array<std::string_view, 6> kIdentityFields{"path", "dataType", "type", "device", "address", "custom"};

// The largest finite value of a 32-bit float; a JSON number beyond it in either direction cannot
// be held by a "float" tag.
constexpr double kFloatMax = 3.4028234663852886e38;
constexpr std::int64_t kMaxDelayMs = 86400000;

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view key) {
    for (const auto k : set)
        if (k == key) return true;
    return false;
}

// An empty string counts as blank too, since the loop finds nothing to object to.
bool blankOnly(const std::string& s) {
    for (const char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
    return true;
}

// A member of the wrong type reads the same as a missing one, so callers that must tell the two
// apart have to look at the entry themselves.
std::string stringOr(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts integers and also floats without a fraction, so 5.0 passes and 5.5 does not.
bool wholeNumber(const json& v, std::int64_t low, std::int64_t high) {
    // Unsigned values are tested first and compared as unsigned, because one above INT64_MAX would
    // not survive being read as int64. The lower bound is not consulted here, which holds as long
    // as callers pass a low of zero or less.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= low && i <= high;
    }
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(low) && d <= static_cast<double>(high);
}

// One limit's fields in key order; every text begins with the limit's key.
std::string checkAlarmLimit(const std::string& name, const json& limit) {
    if (!limit.is_object()) return "alarm limit '" + name + "' must be an object";
    std::optional<double> setpoint;
    std::optional<double> deadband;
    std::optional<std::string> mode;
    // The loop checks each field alone and only remembers setpoint, deadband and mode. Rules that
    // join them wait until it ends, because "deadband" sorts before "mode" and is seen first.
    for (const auto& [key, v] : limit.items()) {
        const std::string where = name + "." + key;
        if (key == "enabled") {
            if (!v.is_boolean()) return where + " must be a boolean";
        } else if (key == "setpoint") {
            if (!v.is_number()) return where + " must be a number";
            setpoint = v.get<double>();
        } else if (key == "deadband") {
            if (!v.is_number()) return where + " must be a number";
            if (v.get<double>() < 0) return where + " must not be negative";
            deadband = v.get<double>();
        } else if (key == "priority") {
            if (!v.is_string()) return where + " must be a string";
            const std::string p = v.get<std::string>();
            if (p != "diagnostic" && p != "low" && p != "medium" && p != "high" && p != "critical")
                return where + " '" + p + "' is not one of diagnostic, low, medium, high, critical";
        } else if (key == "message" || key == "pipelineId") {
            if (!v.is_string()) return where + " must be a string";
        } else if (key == "activeDelayMs" || key == "clearDelayMs") {
            if (!v.is_number()) return where + " must be a number of milliseconds";
            // Whole values written as floats, such as 500.0, pass, while 1500.5 is refused. Sign
            // and upper limit are tested separately afterwards so that each gets its own message.
            if (!wholeNumber(v, INT64_MIN, INT64_MAX)) return where + " must be an integer number of milliseconds";
            if (v.get<double>() < 0) return where + " must not be negative";
            if (v.get<double>() > static_cast<double>(kMaxDelayMs))
                return where + " must not exceed 86400000 ms (24 hours)";
        } else if (key == "mode") {
            if (!v.is_string()) return where + " must be a string";
            const std::string m = v.get<std::string>();
            if (m != "aboveSetpoint" && m != "belowSetpoint" && m != "equal" && m != "notEqual" && m != "bitState")
                return where + " '" + m + "' is not one of aboveSetpoint, belowSetpoint, equal, notEqual, bitState";
            mode = m;
        } else {
            return "unknown field '" + key + "' on alarm limit '" + name + "'";
        }
    }
    // Without a mode there is nothing to hold the setpoint and deadband against, so the limit is
    // accepted as it stands.
    if (!mode) return {};
    if ((*mode == "equal" || *mode == "notEqual" || *mode == "bitState") && deadband && *deadband != 0)
        return name + ".deadband must be 0 for mode '" + *mode +
               "' \xE2\x80\x94 deadband only applies to aboveSetpoint/belowSetpoint";
    // Here the setpoint is a bit position, not a level: 0 and 63 pass, 64 and 3.5 are refused. A
    // missing setpoint is not reported.
    if (*mode == "bitState" && setpoint) {
        if (std::trunc(*setpoint) != *setpoint)
            return name + ".setpoint must be an integer bit index (0-63) for mode 'bitState'";
        if (*setpoint < 0 || *setpoint > 63) return name + ".setpoint must be between 0 and 63 for mode 'bitState'";
    }
    return {};
}

// Every JSON number becomes a double, whatever its JSON kind. Null, arrays and objects have no
// counterpart here and are passed on as their JSON text, so a null arrives as the four letters
// "null".
core::TagValue scalingProperty(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>();
    return v.dump();
}

// One entry, steps in the documented order; findings go to `out`.
void checkEntry(std::int32_t index, const json& entry, const TagDefinitionLookups& lookups,
                std::vector<TagDefinitionError>& out) {
    std::string path;
    // The lambda holds path by reference, so findings raised before the path has been read carry
    // an empty one and can be told apart only by index.
    const auto find = [&](std::string message, std::int32_t status = 400) {
        out.push_back(TagDefinitionError{index, path, {}, std::move(message), status});
    };
    try {
        if (!entry.is_object()) return find("Entry must be a JSON object");
        if (const auto p = entry.find("path"); p != entry.end()) {
            if (!p->is_string()) return find("path must be a string");
            path = p->get<std::string>();
        }
        // A missing path is still empty at this point and is refused here as well. A bad path ends
        // the entry, while most later problems are collected side by side.
        if (const auto bad = validateTagPath(path)) return find(*bad);

        // Stays empty when the entry names no data type; the starting value is then checked as
        // "float".
        std::string dataType;
        bool dataTypeOk = true;
        if (const auto d = entry.find("dataType"); d != entry.end()) {
            if (!d->is_string()) {
                dataTypeOk = false;
                find("dataType must be a string");
            } else if (dataType = d->get<std::string>(); !isSupportedDataType(dataType)) {
                dataTypeOk = false;
                find("Unsupported dataType '" + dataType +
                     "' (expected \"bool\", \"int\", \"float\", \"double\" or \"string\")");
            }
        }

        std::string kind = "memory";
        // Once the type is known to be bad, the checks that depend on it are skipped, so one wrong
        // "type" does not pull a string of misleading findings behind it.
        bool kindOk = true;
        if (const auto t = entry.find("type"); t != entry.end()) {
            if (!t->is_string()) {
                kindOk = false;
                find("type must be a string");
            } else if (kind = t->get<std::string>(); kind != "memory" && kind != "device" && kind != "expression") {
                kindOk = false;
                find("Unsupported tag type '" + kind + "' (expected memory, device or expression)");
            }
        }
        // Only the first failing condition is reported: the device name is looked up only when
        // both members are filled in. The predicate is tested before the call because calling an
        // empty std::function throws.
        if (kindOk && kind == "device") {
            const std::string device = stringOr(entry, "device");
            const std::string address = stringOr(entry, "address");
            if (device.empty() || address.empty())
                find("A device tag requires both \"device\" and \"address\"");
            else if (!lookups.deviceExists || !lookups.deviceExists(device))
                find("No device connection named '" + device + "'");
        }
        if (kindOk && kind == "expression") {
            const auto e = entry.find("expression");
            if (e == entry.end() || !e->is_string() || blankOnly(e->get<std::string>()))
                find("An expression tag requires a non-empty \"expression\"");
        }
        // A starting value the loader cannot read as the data type would stop
        // the next start-up; refuse it here instead.
        if (kindOk && kind == "memory" && dataTypeOk)
            if (const auto v = entry.find("initialValue"); v != entry.end())
                if (auto bad = initialValueError(*v, dataType.empty() ? "float" : dataType); !bad.empty())
                    find(std::move(bad));

        if (const auto a = entry.find("alarms"); a != entry.end())
            if (auto bad = validateAlarmsConfig(*a); !bad.empty()) find("Invalid alarms: " + bad);
        if (const auto q = entry.find("quality"); q != entry.end())
            if (auto bad = qualityPolicyError(*q); !bad.empty()) find("Invalid quality: " + bad);
        // This is the one check that reports 422; the others leave the default of 400 in place. It
        // takes the whole entry because scaling is judged across several members together.
        if (auto bad = validateTagScaling(entry); !bad.empty()) find(std::move(bad), 422);
        // The engineering range is read as numbers; anything else would be
        // stored and then ignored.
        for (const char* key : {"engLow", "engHigh"})
            if (const auto it = entry.find(key); it != entry.end() && !it->is_null() && !it->is_number())
                find(std::string(key) + " must be a number");
        // Only an expression tag computes its value; an expression on any
        // other tag would be stored and never run.
        if (kindOk && kind != "expression")
            if (const auto e = entry.find("expression");
                e != entry.end() && !e->is_null() && !(e->is_string() && blankOnly(e->get<std::string>())))
                find("\"expression\" belongs to expression tags only; this is a " + kind + " tag");
        if (const auto h = entry.find("historyMaxIntervalSec"); h != entry.end())
            if (auto bad = core::validateHistoryMaxInterval(*h); !bad.empty()) find(std::move(bad));
        if (const auto g = entry.find("tagGroup"); g != entry.end()) {
            if (!g->is_string()) {
                find("tagGroup must be a string");
            } else {
                // The name goes to the lookup unchanged, so an empty string counts as a group name
                // that has to exist, unlike leaving the member out.
                const std::string group = g->get<std::string>();
                if (!lookups.tagGroupExists || !lookups.tagGroupExists(group))
                    find("Unknown tag group '" + group + "'");
            }
        }
    } catch (const std::exception& e) {
        // Findings collected before the exception stay in the list, and the caller's loop goes on
        // with the next entry.
        find(std::string("Malformed entry: ") + e.what());
    }
}

}  // namespace

// Works by exclusion: a key nobody has listed, including a misspelt one, needs the capability.
bool fieldNeedsConfigCapability(std::string_view key) { return !oneOf(kOperationalFields, key); }

bool isKnownTagEntryMember(std::string_view key) {
    static constexpr std::array<std::string_view, 8> kPolicyAndAccess{
        "quality", "maxWritesPerSec", "safeState", "alarmEvalEnabled", "publicRead", "publicWrite", "writeAccess",
        "initialValue"};
    if (oneOf(kOperationalFields, key) || oneOf(kIdentityFields, key) || oneOf(kPolicyAndAccess, key)) return true;
    // Schema rows with an empty configKey have no member of their own in an entry and are passed
    // over.
    for (const auto& row : core::tagPropertySchema())
        if (!row.configKey.empty() && row.configKey == key) return true;
    return false;
}
bool isIdentityField(std::string_view key) { return oneOf(kIdentityFields, key); }

bool isSupportedDataType(std::string_view name) {
    return name == "bool" || name == "int" || name == "float" || name == "double" || name == "string" ||
           name == "int64";
}

std::string validateAlarmsConfig(const json& alarms) {
    // The format allows null for "no alarms".
    if (alarms.is_null()) return {};
    if (!alarms.is_object()) return "alarms must be an object";
    for (const auto& [name, limit] : alarms.items()) {
        if (name != "hiHi" && name != "hi" && name != "lo" && name != "loLo")
            return "unknown alarm limit '" + name + "' (expected hiHi, hi, lo or loLo)";
        // Checking stops at the first bad limit, so a caller sees one alarm problem at a time.
        if (auto bad = checkAlarmLimit(name, limit); !bad.empty()) return bad;
    }
    return {};
}

std::string qualityPolicyError(const json& quality) {
    if (quality.is_null()) return {};
    return core::parseQualityPolicy(quality).error;
}

// Collects the scaling members present in the entry into a property map, translating each
// configKey into its property name, and lets scalingConfigError judge the set. An entry with no
// such member passes an empty map.
std::string validateTagScaling(const json& entry) {
    if (!entry.is_object()) return {};
    core::TagPropertyMap props;
    bool conversionKeys = false;
    for (const auto& def : core::tagPropertySchema()) {
        if (def.configKey.empty() || !core::isScalingKey(def.name)) continue;
        const auto it = entry.find(def.configKey);
        if (it == entry.end()) continue;
        props.emplace(def.name, scalingProperty(*it));
        // Remembers whether at least one member is a scale setting, because only those raise the
        // question of whether this type of tag may be scaled.
        conversionKeys = conversionKeys || core::isScaleSettingKey(def.name);
    }
    if (conversionKeys) {
        const auto t = entry.find("type");
        // A missing or non-string type is treated as "memory", the same default checkEntry uses;
        // the wrong type itself is reported there.
        const std::string kind = t != entry.end() && t->is_string() ? t->get<std::string>() : "memory";
        if (auto refused = core::checkScalingApplies(kind)) return *refused;
    }
    if (const auto d = entry.find("deadband"); d != entry.end() && !d->is_null() && !d->is_number())
        return "Deadband must be a number";
    if (auto bad = core::scalingConfigError(props)) return *bad;
    return {};
}

// Tests the JSON kind first and the range second. For "int", 3.0 passes while 2147483648 is
// refused; for "float", 1e39 is refused because it exceeds kFloatMax. A "double" has no test
// beyond being a number.
std::string initialValueError(const json& v, std::string_view dataType) {
    const std::string type(dataType);
    if (type == "bool") return v.is_boolean() ? "" : "initialValue must be true or false for dataType 'bool'";
    if (type == "string") return v.is_string() ? "" : "initialValue must be a string for dataType 'string'";
    if (!v.is_number()) return "initialValue must be a number for dataType '" + type + "'";
    if (type == "int" && !wholeNumber(v, INT32_MIN, INT32_MAX))
        return "initialValue must be a whole number from -2147483648 to 2147483647 for dataType 'int'";
    if (type == "int64" && !wholeNumber(v, INT64_MIN, INT64_MAX))
        return "initialValue must be a whole 64-bit number for dataType 'int64'";
    if (type == "float" && std::fabs(v.get<double>()) > kFloatMax)
        return "initialValue is out of range for dataType 'float'";
    return {};
}

std::vector<TagDefinitionError> parseTagDefinitions(const json& entries, const TagDefinitionLookups& lookups) {
    std::vector<TagDefinitionError> out;
    if (!entries.is_array()) {
        out.push_back(TagDefinitionError{-1, {}, {}, "tags must be an array"});
        return out;
    }
    std::int32_t index = 0;
    // The index is the position in the array as sent, so clients can match findings to their input
    // even when paths are missing or repeated.
    for (const auto& entry : entries) checkEntry(index++, entry, lookups, out);
    return out;
}

std::vector<TagDefinitionError> validateTagPatch(const json& entries, bool callerHasKordoConfig) {
    std::vector<TagDefinitionError> out;
    if (callerHasKordoConfig || !entries.is_array()) return out;
    std::int32_t index = -1;
    for (const auto& entry : entries) {
        // Counted before the object test, so skipped elements still use up a position and later
        // indexes stay right.
        ++index;
        if (!entry.is_object()) continue;
        const std::string path = stringOr(entry, "path");
        for (const auto& [key, value] : entry.items()) {
            (void)value;
            // For an entry with "path", "tagGroup" and "quality", the first is an identity field
            // and the second operational, so only "quality" produces a finding.
            if (isIdentityField(key) || !fieldNeedsConfigCapability(key)) continue;
            out.push_back(TagDefinitionError{index, path, key, "Field '" + key + "' requires the KordoConfig capability"});
        }
    }
    return out;
}

TagImportPlan planTagImport(const json& entries, const std::unordered_set<std::string>& existingPaths,
                            ImportCollisionPolicy policy) {
    TagImportPlan plan;
    if (!entries.is_array()) return plan;
    // Starts from the stored paths and grows with the batch, so a path repeated inside the import
    // collides as well. With "A" stored and entries A, B, B, the Skip policy plans skip A, create
    // B, skip B.
    std::unordered_set<std::string> seen = existingPaths;
    std::int32_t index = -1;
    for (const auto& entry : entries) {
        ++index;
        // value() raises the library's type error for a non-object or a non-string path.
        std::string path = entry.value("path", std::string());
        if (!seen.count(path)) {
            // The set takes its copy before the next line moves the string away.
            seen.insert(path);
            plan.items.push_back(TagImportItem{index, std::move(path), TagImportAction::Create});
            continue;
        }
        switch (policy) {
            case ImportCollisionPolicy::Overwrite:
                plan.items.push_back(TagImportItem{index, std::move(path), TagImportAction::Overwrite});
                break;
            case ImportCollisionPolicy::Skip:
                plan.items.push_back(TagImportItem{index, std::move(path), TagImportAction::Skip});
                break;
            case ImportCollisionPolicy::Refuse: plan.collisions.push_back(std::move(path)); break;
        }
    }
    // Refusal covers the whole import: one collision discards the planned creates too, leaving
    // only the list of colliding paths.
    if (!plan.collisions.empty()) {
        plan.ok = false;
        plan.items.clear();
    }
    return plan;
}

std::optional<ImportCollisionPolicy> parseImportCollisionPolicy(std::string_view text) {
    if (text.empty() || text == "refuse") return ImportCollisionPolicy::Refuse;
    if (text == "overwrite") return ImportCollisionPolicy::Overwrite;
    if (text == "skip") return ImportCollisionPolicy::Skip;
    return std::nullopt;
}

}  // namespace arvane::core
