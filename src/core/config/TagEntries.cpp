/*
 * Turns the tag entries of a configuration document into registered tags with their values,
 * history, bindings and properties. loadProviderTags walks the providers and hands each entry to
 * loadTag, which composes the full path, settles the history connection, registers the tag
 * according to its type and then calls applyTagProperties. That order matters, since properties
 * are set on a tag by its full path. Some faults cost an entry only a setting and a warning, while
 * others throw; nothing here catches or rolls back, so a throw ends the walk with the earlier tags
 * still registered.
 */
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config/ConfigLoader.h"
#include "core/config/HistoryPolicy.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagPropertySchema.h"
#include "core/tags/TagSample.h"

namespace arvane::core {

using nlohmann::json;

namespace {

TimePoint nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void throwTypeError(const char* expected, const json& found) {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + found.type_name(),
                                   &found);
}

// A present member of the wrong JSON type ends the load with the library's error.
std::string stringMember(const json& obj, const char* key, std::string fallback = {}) {
    // The fallback serves only an absent key. An explicit null counts as present and throws,
    // because get<std::string>() does not accept it.
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : it->get<std::string>();
}

// An empty result means only that the type name is unknown. An absent initial value gives the zero
// of the type, while a null one throws like other wrong types. Booleans are accepted for float,
// int and int64 as 1 or 0, but not for double.
std::optional<TagValue> parseInitialValue(const std::string& dataType, const json* initial) {
    if (dataType == "float") {
        if (initial == nullptr) return TagValue(0.0f);
        if (initial->is_boolean()) return TagValue(initial->get<bool>() ? 1.0f : 0.0f);
        if (!initial->is_number()) throwTypeError("number", *initial);
        return TagValue(initial->get<float>());
    }
    if (dataType == "double") {
        if (initial == nullptr) return TagValue(0.0);
        if (!initial->is_number()) throwTypeError("number", *initial);
        return TagValue(initial->get<double>());
    }
    if (dataType == "int" || dataType == "int64") {
        std::int64_t v = 0;
        if (initial != nullptr) {
            if (initial->is_boolean()) {
                v = initial->get<bool>() ? 1 : 0;
            } else if (!initial->is_number()) {
                throwTypeError("number", *initial);
            } else if (initial->is_number_float()) {
                const double d = std::trunc(initial->get<double>());
                // Casting a double beyond the int64 range, or NaN, is undefined behaviour, so such
                // values become 0; 9.2e18 lies just below 2^63. In range, the fraction is dropped
                // toward zero: 7.9 gives 7 and -7.9 gives -7.
                v = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
            } else if (initial->is_number_unsigned()) {
                v = static_cast<std::int64_t>(initial->get<std::uint64_t>());
            } else {
                v = initial->get<std::int64_t>();
            }
        }
        if (dataType == "int64") return TagValue(v);
        // Keeps the low 32 bits instead of clamping, so 4294967297 becomes 1 and 2147483648
        // becomes -2147483648. Going through unsigned types makes the cut a plain modulo.
        return TagValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))));
    }
    if (dataType == "bool") {
        if (initial == nullptr) return TagValue(false);
        if (!initial->is_boolean()) throwTypeError("boolean", *initial);
        return TagValue(initial->get<bool>());
    }
    if (dataType == "string") {
        if (initial == nullptr) return TagValue(std::string());
        if (!initial->is_string()) throwTypeError("string", *initial);
        return TagValue(initial->get<std::string>());
    }
    return std::nullopt;  // any other name: a double 0.0, the initial value unread
}

bool sameValue(const TagValue& a, const TagValue& b) { return a == b; }

// The seven keys that convert raw values into scaled ones.
bool isConversionKey(std::string_view property) {
    return property == "ScaleMode" || property == "RawLow" || property == "RawHigh" || property == "ScaledLow" ||
           property == "ScaledHigh" || property == "ClampMode" || property == "ScaleFactor";
}

// Wider than the conversion keys by four: the deadband and engineering-range settings travel in
// the same group, but they also apply to memory tags.
bool isScalingProperty(std::string_view property) {
    return isConversionKey(property) || property == "Deadband" || property == "DeadbandMode" || property == "EngLow" ||
           property == "EngHigh";
}

bool takesNumbersOnly(std::string_view property) {
    return property == "Deadband" || property == "EngLow" || property == "EngHigh";
}

// An empty result means the value cannot be used, which happens only for the properties that take
// numbers only: "5" as Deadband is dropped. For the others anything not a number, string or
// boolean is kept as its JSON text, so null becomes the string "null".
std::optional<TagValue> scalingValue(std::string_view property, const json& v) {
    if (v.is_number()) return TagValue(v.get<double>());
    if (takesNumbersOnly(property)) return std::nullopt;
    if (v.is_string()) return TagValue(v.get<std::string>());
    if (v.is_boolean()) return TagValue(v.get<bool>());
    return TagValue(v.dump());
}

// The schema's rows that a tag entry can set, in schema order, with what the
// loader asks of each, and the row of each config key: an entry is read by
// its own few members rather than by a search of it for every row.
struct ConfigRow {
    const TagPropertyDef* def;
    bool scaling;
    bool conversion;
};
// byKey maps a config key to an index into rows. Both parts point into the list that
// tagPropertySchema() returns, so that list must stay in place for as long as the table is used.
struct ConfigRows {
    std::vector<ConfigRow> rows;
    std::unordered_map<std::string_view, std::size_t> byKey;
};

// Built on the first call and shared afterwards; the language makes the initialization of a local
// static thread-safe.
const ConfigRows& configRows() {
    static const ConfigRows table = [] {
        ConfigRows t;
        for (const auto& def : tagPropertySchema()) {
            // A row without a config key cannot be set from an entry, so it gets no place in the
            // table.
            if (def.configKey.empty()) continue;
            t.byKey.emplace(def.configKey, t.rows.size());
            t.rows.push_back(ConfigRow{&def, isScalingProperty(def.name), isConversionKey(def.name)});
        }
        return t;
    }();
    return table;
}

}  // namespace

// Gives a tag a typed value before any real one has arrived, which is why the quality is Bad. The
// type names match those in parseInitialValue, and an unknown one ends as a double 0.0 in both
// places, so a new type has to be added to both.
QualifiedValue defaultValueForDataType(const std::string& dataType) {
    QualifiedValue q;
    q.quality = TagQuality::Bad;
    q.timestamp = nowNs();
    if (dataType == "float") {
        q.value = 0.0f;
    } else if (dataType == "int") {
        q.value = std::int32_t{0};
    } else if (dataType == "int64") {
        q.value = std::int64_t{0};
    } else if (dataType == "bool") {
        q.value = false;
    } else if (dataType == "string") {
        q.value = std::string();
    } else {
        q.value = 0.0;
    }
    return q;
}

// The configured value counts as real data, hence Good quality, even when `initialValue` is absent
// and the zero of the type is used. Without a `dataType` the value is a float.
QualifiedValue ConfigLoader::parseTagValueSpec(const json& entry) {
    QualifiedValue q;
    q.value = false;
    q.quality = TagQuality::Good;
    q.timestamp = nowNs();
    // find() on a JSON value that is not an object reports "not found", so without this check a
    // malformed entry would quietly become a float 0.
    if (!entry.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + entry.type_name(), &entry);
    }
    const std::string dataType = stringMember(entry, "dataType", "float");
    const auto it = entry.find("initialValue");
    const json* initial = it == entry.end() ? nullptr : &*it;
    if (auto v = parseInitialValue(dataType, initial)) {
        q.value = std::move(*v);
    } else {
        q.value = 0.0;
    }
    return q;
}

// Providers that are not objects, or have no `tags` array, are skipped. No previous entry is
// passed on, so memory tags loaded this way are registered with KeepLive.
void ConfigLoader::loadProviderTags(const json& providers, const TagLoadContext& ctx) {
    if (!providers.is_array()) return;
    for (const auto& element : providers) {
        if (!element.is_object()) continue;
        const ConfiguredProvider p = readConfiguredProvider(element);
        const auto tags = element.find("tags");
        if (tags == element.end() || !tags->is_array()) continue;
        spdlog::debug("[ConfigLoader] Loading tags for provider: {}", p.name);
        for (const auto& tag : *tags) {
            loadTag(tag, p.name, ctx.tagManager, ctx.expressionEngine, ctx.deviceTagRegistry, ctx.deviceNames,
                    p.defaultHistoryConnection, ctx.historyConnections, nullptr);
        }
    }
}

void ConfigLoader::loadTag(const json& entry, const std::string& providerName, TagManager& tagManager,
                           IExpressionEngine* expressionEngine, DeviceTagRegistry& registry,
                           const std::set<std::string>& deviceNames, const std::string& defaultHistoryConnection,
                           const std::vector<std::string>& historyConnections, const json* previous) {
    // An entry without a path is dropped without a message, but a path that is not a string
    // throws.
    if (!entry.is_object() || !entry.contains("path")) return;
    const std::string path = entry.at("path").get<std::string>();
    const std::string type = stringMember(entry, "type", "memory");
    const std::string fullPath = composeTagPath(providerName, path);

    // Stays empty unless the policy check succeeds. A history setting that cannot be used thus
    // costs the tag its history and a warning, but the tag is still loaded.
    std::string history;
    if (hasHistoryEnabledKey(entry)) {
        spdlog::warn("[ConfigLoader] '{}' has a non-boolean historyEnabled \xE2\x80\x94 loaded unhistorized", fullPath);
    } else {
        const std::string connection = stringMember(entry, "historyConnection");
        const auto policy =
            validateHistoryPolicy(isHistoryEnabled(entry), connection, defaultHistoryConnection, historyConnections);
        if (policy.ok) {
            history = policy.connection;
        } else {
            spdlog::warn(
                "[ConfigLoader] '{}' has an unresolvable history configuration ({}) \xE2\x80\x94 loaded "
                "unhistorized",
                fullPath, policy.error);
        }
    }

    if (type == "memory") {
        bool persistent = false;
        if (const auto it = entry.find("persistent"); it != entry.end()) {
            // Strict on purpose of type: "persistent": 1 throws here, unlike the flags in
            // applyTagProperties, which fall back to a fixed value.
            if (!it->is_boolean()) throwTypeError("boolean", *it);
            persistent = it->get<bool>();
        }
        const QualifiedValue initial = parseTagValueSpec(entry);
        RegistrationMode mode = RegistrationMode::KeepLive;
        // Both entries go through the same parsing, so what counts is the resulting value and not
        // its spelling. For an int tag, going from 5 to 5.9 still gives 5 and keeps KeepLive,
        // while going from 5 to 7 selects ApplyConfiguredValue. An edit to other members leaves
        // the mode alone.
        if (previous != nullptr && !sameValue(parseTagValueSpec(*previous).value, initial.value)) {
            mode = RegistrationMode::ApplyConfiguredValue;
        }
        tagManager.registerTagInProvider(providerName, path, initial, persistent, history, mode);
    } else if (type == "device") {
        const std::string device = stringMember(entry, "device");
        const std::string address = stringMember(entry, "address");
        // Both checks run before anything is registered, so a refused device tag leaves neither a
        // tag nor a binding behind.
        if (device.empty() || address.empty()) {
            throw std::runtime_error("ConfigLoader: device tag '" + fullPath +
                                     "' needs both \"device\" and \"address\".");
        }
        if (deviceNames.count(device) == 0) {
            throw std::runtime_error("ConfigLoader: device tag '" + fullPath + "' names device '" + device +
                                     "', which is not in deviceConnections[].");
        }
        // An entry without a `dataType` gets a double here, where a memory tag gets a float. An
        // `initialValue` on a device tag is not read.
        const QualifiedValue placeholder = defaultValueForDataType(stringMember(entry, "dataType", "double"));
        tagManager.registerTagInProvider(providerName, path, placeholder, false, history, RegistrationMode::KeepLive);
        registry.addBinding(DeviceTagBinding{fullPath, device, address});
    } else if (type == "expression") {
        const std::string expression = stringMember(entry, "expression");
        // Returns before registration, so without an engine the tag does not exist at all and its
        // properties are not applied either.
        if (expressionEngine == nullptr) {
            spdlog::warn("[ConfigLoader] Expression tag '{}' skipped: no expression engine is available.", fullPath);
            return;
        }
        QualifiedValue initial;
        initial.value = 0.0;
        initial.quality = TagQuality::Uncertain;
        initial.timestamp = nowNs();
        tagManager.registerTagInProvider(providerName, path, initial, false, history, RegistrationMode::KeepLive);
        // The tag is registered first and the expression attached to its path afterwards. With an
        // empty expression the tag stays registered at 0.0 with Uncertain quality.
        if (!expression.empty()) expressionEngine->registerExpression(fullPath, expression);
    } else {
        // An entry of an unknown type is neither registered nor reported as such.
        return;
    }
    applyTagProperties(entry, fullPath, tagManager);
}

// Works in passes whose order counts: ordinary properties one by one, the scaling settings as a
// group, the fallbacks for malformed flags, then custom properties. The tag should be registered
// already, as loadTag sees to.
void ConfigLoader::applyTagProperties(const json& entry, const std::string& fullPath, TagManager& tagManager) {
    if (!entry.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + entry.type_name(), &entry);
    }
    const std::string type = stringMember(entry, "type", "memory");
    const bool scalingApplies = type == "device" || type == "expression";

    // The scaling settings are set or cleared together, and only for a tag
    // that has or had one: most tags have none, and a project of many tags
    // builds no list of them for each.
    const ConfigRows& table = configRows();
    // Runs parallel to table.rows: found[i] is the entry's member for row i, or null. The pointers
    // lead into `entry`, which must not change while they are in use.
    std::vector<const json*> found(table.rows.size(), nullptr);
    for (auto member = entry.begin(); member != entry.end(); ++member) {
        if (const auto at = table.byKey.find(member.key()); at != table.byKey.end()) found[at->second] = &*member;
    }
    bool ignoredConversionKey = false;
    bool anyValue = false;
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const TagPropertyDef& row = *table.rows[i].def;
        const json* it = found[i];
        const bool present = it != nullptr;
        // Scaling rows are only examined here and written further down as a group. For a memory
        // tag with ScaleMode and Deadband 0.5, ScaleMode raises only the warning flag, while
        // Deadband sets anyValue.
        if (table.rows[i].scaling) {
            if (!scalingApplies && table.rows[i].conversion) {
                ignoredConversionKey |= present;
            } else {
                anyValue |= present && scalingValue(row.name, *it).has_value();
            }
            continue;
        }
        if (!present) continue;
        // A value of the wrong type is passed over without a message, and the property keeps what
        // it had.
        switch (row.type) {
            case PropertyValueType::Bool:
                if (it->is_boolean()) tagManager.setTagProperty(fullPath, row.name, TagValue(it->get<bool>()));
                break;
            case PropertyValueType::String:
                if (it->is_string()) tagManager.setTagProperty(fullPath, row.name, TagValue(it->get<std::string>()));
                break;
            case PropertyValueType::Number:
                if (it->is_number()) tagManager.setTagProperty(fullPath, row.name, TagValue(it->get<double>()));
                break;
            default: break;
        }
    }
    if (ignoredConversionKey) {
        spdlog::warn(
            "[ConfigLoader] Tag '{}' is a {} tag; its scaling settings are ignored (scaling applies to "
            "device and expression tags only).",
            fullPath, type);
    }
    bool holdsScaling = false;
    // Covers an entry whose scaling settings were removed: the tag may still hold old ones that
    // have to be cleared. The lookup is needed only when the entry brings no usable value, since
    // otherwise the group is sent anyway.
    if (!anyValue) {
        for (const auto& [name, value] : tagManager.getTagProperties(fullPath)) {
            holdsScaling |= isScalingProperty(name);
        }
    }
    if (anyValue || holdsScaling) {
        std::vector<PropertyChange> scaling;
        for (std::size_t i = 0; i < table.rows.size(); ++i) {
            if (!table.rows[i].scaling) continue;
            const std::string& name = table.rows[i].def->name;
            const bool applies = scalingApplies || !table.rows[i].conversion;
            // Rows that are absent, unusable or not applicable to this type go in as an empty
            // value instead of being left out. If Deadband was 0.5 and the new entry has no
            // scaling settings, holdsScaling is true and each scaling row is sent empty.
            scaling.push_back(
                PropertyChange{name, applies && found[i] != nullptr ? scalingValue(name, *found[i]) : std::nullopt});
        }
        tagManager.applyPropertyChanges(fullPath, scaling);
    }

    // Acts only on a member that is present and not a boolean, null included, and returns true so
    // that the caller can warn. It runs after the property loop, so the value it sets is the one
    // that remains from these passes.
    const auto failSafe = [&](const char* key, const char* property, bool safeValue) {
        const auto it = entry.find(key);
        if (it == entry.end() || it->is_boolean()) return false;
        tagManager.setTagProperty(fullPath, property, TagValue(safeValue));
        return true;
    };
    if (failSafe("requiresSignature", "RequiresSignature", true)) {
        spdlog::warn(
            "[ConfigLoader] Tag '{}' has a non-boolean 'requiresSignature' value \xE2\x80\x94 failing safe by "
            "REQUIRING an electronic signature rather than silently disabling the compliance control.",
            fullPath);
    }
    // Only a literal false marks the tag Bad; a value such as 0 or "false" has no effect here.
    if (const auto it = entry.find("enabled"); it != entry.end() && it->is_boolean() && !it->get<bool>()) {
        tagManager.setQuality(fullPath, TagQuality::Bad);
    }
    // The third item is the restrictive choice for each flag, so its sense differs: "readOnly":
    // "no" gives ReadOnly true, while "canWrite": 1 gives CanWrite false.
    for (const auto& [key, property, safe] :
         {std::tuple{"requireWitness", "RequireWitness", true}, std::tuple{"readOnly", "ReadOnly", true},
          std::tuple{"canWrite", "CanWrite", false}}) {
        if (failSafe(key, property, safe)) {
            spdlog::warn(
                "[ConfigLoader] Tag '{}' has a non-boolean '{}' value \xE2\x80\x94 failing safe by treating it "
                "as {}.",
                fullPath, key, safe ? "true" : "false");
        }
    }

    if (const auto custom = entry.find("custom"); custom != entry.end() && custom->is_object()) {
        for (auto it = custom->begin(); it != custom->end(); ++it) {
            const std::string& name = it.key();
            // Skipping known names also keeps a custom entry from overwriting a standard property
            // set by the passes above.
            if (isKnownTagProperty(name)) {
                spdlog::warn(
                    "[ConfigLoader] Tag '{}' custom property '{}' shadows a standard member and is ignored "
                    "\xE2\x80\x94 it could never be addressed.",
                    fullPath, name);
                continue;
            }
            if (it->is_number()) {
                // Numbers are stored as doubles, integers included, so one beyond 2^53 may lose
                // its last digits.
                tagManager.setTagProperty(fullPath, name, TagValue(it->get<double>()));
            } else if (it->is_boolean()) {
                tagManager.setTagProperty(fullPath, name, TagValue(it->get<bool>()));
            } else if (it->is_string()) {
                tagManager.setTagProperty(fullPath, name, TagValue(it->get<std::string>()));
            } else {
                spdlog::warn(
                    "[ConfigLoader] Tag '{}' custom property '{}' is not a string, number or boolean "
                    "\xE2\x80\x94 ignored.",
                    fullPath, name);
            }
        }
    }
}

}  // namespace arvane::core
