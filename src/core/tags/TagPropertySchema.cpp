/*
 * Holds the table of built-in tag properties and answers lookups against it. Names are matched
 * without regard to case and given back in the table's spelling, which the rest of the tag code
 * compares and stores by. Further functions turn numeric codes into names and list the choices of
 * the mode properties. resolveTagMemberPath uses the table to decide whether the end of a dotted
 * address is a built-in member, a custom one or part of a tag's name.
 */
#include "core/tags/TagPropertySchema.h"

#include "core/base/Ascii.h"
#include "core/tags/Scaling.h"

namespace arvane::core {

namespace {

std::vector<TagPropertyDef> buildSchema() {
    using C = PropertyCategory;
    using T = PropertyValueType;
    using W = TagWritePolicy;
    // The first column is the canonical spelling. Code elsewhere compares it as a literal, such as
    // "value" in lower case in TagManager::getTagProperty, so a changed spelling has to be changed
    // there too. Names must also differ by more than case, because the lookup stops at the first
    // match.
    return {
        {"Name", C::Basic, T::String, W::ReadOnly, "", false, true},
        {"Enabled", C::Basic, T::Bool, W::KordoConfig, "enabled", false, true},
        {"ValueSource", C::Basic, T::String, W::ReadOnly, "type", false, true},
        {"TagGroup", C::Basic, T::String, W::DesignerAccess, "tagGroup", false, true},
        {"Documentation", C::MetaData, T::String, W::DesignerAccess, "documentation", false, true},
        {"Tooltip", C::MetaData, T::String, W::DesignerAccess, "tooltip", false, true},
        {"value", C::Value, T::TagValue, W::TagWritePolicy, "", true, true},
        {"Quality", C::Value, T::Quality, W::ReadOnly, "", true, true},
        {"Timestamp", C::Value, T::Timestamp, W::ReadOnly, "", true, true},
        {"Deadband", C::Numeric, T::Number, W::DesignerAccess, "deadband", false, true},
        {"DeadbandMode", C::Numeric, T::String, W::DesignerAccess, "deadbandMode", false, true},
        {"EngLow", C::Numeric, T::Number, W::DesignerAccess, "engLow", false, true},
        {"EngHigh", C::Numeric, T::Number, W::DesignerAccess, "engHigh", false, true},
        {"EngUnit", C::Numeric, T::String, W::DesignerAccess, "engUnit", false, true},
        {"FormatString", C::Numeric, T::String, W::DesignerAccess, "formatString", false, false},
        {"ScaleMode", C::Numeric, T::String, W::DesignerAccess, "scaleMode", false, true},
        {"RawLow", C::Numeric, T::Number, W::DesignerAccess, "rawLow", false, true},
        {"RawHigh", C::Numeric, T::Number, W::DesignerAccess, "rawHigh", false, true},
        {"ScaledLow", C::Numeric, T::Number, W::DesignerAccess, "scaledLow", false, true},
        {"ScaledHigh", C::Numeric, T::Number, W::DesignerAccess, "scaledHigh", false, true},
        {"ClampMode", C::Numeric, T::String, W::DesignerAccess, "clampMode", false, true},
        {"ScaleFactor", C::Numeric, T::Number, W::DesignerAccess, "scaleFactor", false, true},
        {"CanRead", C::Security, T::Bool, W::KordoConfig, "canRead", false, false},
        {"CanWrite", C::Security, T::Bool, W::KordoConfig, "canWrite", false, true},
        {"ReadOnly", C::Security, T::Bool, W::KordoConfig, "readOnly", false, true},
        {"AlarmEvalEnabled", C::Security, T::Bool, W::KordoConfig, "alarmEvalEnabled", false, true},
        {"RequiresSignature", C::Security, T::Bool, W::KordoConfig, "requiresSignature", false, true},
        {"RequireWitness", C::Security, T::Bool, W::KordoConfig, "requireWitness", false, true},
        {"HistoryEnabled", C::History, T::Bool, W::DesignerAccess, "historyEnabled", false, true},
        {"Device", C::Source, T::String, W::ReadOnly, "device", false, true},
        {"Address", C::Source, T::String, W::ReadOnly, "address", false, true},
    };
}

}  // namespace

const std::vector<TagPropertyDef>& tagPropertySchema() {
    // Built on first use, with initialisation that is safe across threads, and constant
    // afterwards. That is why findTagProperty can hand out pointers to its rows.
    static const std::vector<TagPropertyDef> schema = buildSchema();
    return schema;
}

const TagPropertyDef* findTagProperty(std::string_view name) {
    for (const auto& row : tagPropertySchema()) {
        if (equalsIgnoreCase(row.name, name)) return &row;
    }
    return nullptr;
}

bool isKnownTagProperty(std::string_view name) { return findTagProperty(name) != nullptr; }

// "readonly" becomes "ReadOnly", while a name outside the schema comes back unchanged, so custom
// names keep their case.
std::string canonicalTagPropertyName(std::string_view name) {
    const auto* row = findTagProperty(name);
    return row ? row->name : std::string(name);
}

std::string propertyCategoryName(std::uint32_t code) {
    // A code is a position in this array, so the order must follow the codes: 3 gives "Numeric",
    // and 7, past the end, gives an empty string.
    static const char* const names[] = {"Basic", "MetaData", "Value", "Numeric", "Security", "History", "Source"};
    return code < std::size(names) ? names[code] : "";
}

std::string propertyValueTypeName(std::uint32_t code) {
    // Indexed by code in the same way: 2 gives "Bool" and 6 an empty string.
    static const char* const names[] = {"String", "Number", "Bool", "TagValue", "Quality", "Timestamp"};
    return code < std::size(names) ? names[code] : "";
}

std::string tagWritePolicyName(std::uint32_t code) {
    static const char* const names[] = {"ReadOnly", "DesignerAccess", "KordoConfig", "TagWritePolicy"};
    return code < std::size(names) ? names[code] : "";
}

// The comparison is exact, so "scalemode" gives an empty list unless it first goes through
// canonicalTagPropertyName. An empty list also stands for a property with no fixed choices.
std::vector<std::string> enumValuesOfProperty(std::string_view canonicalName) {
    if (canonicalName == "ScaleMode") return scaleModeNames();
    if (canonicalName == "ClampMode") return clampModeNames();
    if (canonicalName == "DeadbandMode") return deadbandModeNames();
    return {};
}

TagMemberRef resolveTagMemberPath(const std::string& address, const TagExistsTest& tagExists,
                                  const CustomMemberTest& customMember) {
    TagMemberRef ref;
    if (address.empty() || !tagExists) return ref;
    // The whole address is tried first, so a tag whose own name contains a dot wins over a member
    // of a shorter path.
    if (tagExists(address)) {
        ref.path = address;
        ref.resolved = true;
        return ref;
    }
    // Splitting at the last dot leaves earlier ones in the tag path: "[P]A.B.EngLow" gives
    // "[P]A.B" and "EngLow". An address with no dot, or with nothing before or after it, stays
    // unresolved.
    const auto dot = address.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == address.size()) return ref;
    std::string base = address.substr(0, dot);
    std::string member = address.substr(dot + 1);
    if (!tagExists(base)) return ref;
    // Built-in members are tried before custom ones, so a custom property cannot hide one. The
    // member is returned in schema spelling, whatever case the address used.
    if (const auto* row = findTagProperty(member)) {
        ref.path = std::move(base);
        ref.member = row->name;
        ref.resolved = true;
        return ref;
    }
    // The custom test is optional; without it, only built-in members resolve. A custom member
    // keeps the spelling of the address, and the strings are moved only after the test has used
    // them.
    if (customMember && customMember(base, member)) {
        ref.path = std::move(base);
        ref.member = std::move(member);
        ref.resolved = true;
        ref.custom = true;
    }
    return ref;
}

}  // namespace arvane::core
