#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace arvane::core {

// Checks of tag definition entries (providers[].tags[]) as clients send them
// for a create, patch or import. Pure: reads JSON, asks the lookups it is
// given, returns findings; changes nothing and takes no lock.

struct TagDefinitionError {
    std::int32_t index = -1;  // -1: a finding about the array itself
    std::string path;
    std::string field;  // the offending key of a capability finding, else empty
    std::string message;
    // 422 for a scaling configuration that does not validate (the entry is
    // well-formed but cannot be carried out), 400 for everything else.
    std::int32_t status = 400;
};

// An absent predicate knows no name.
struct TagDefinitionLookups {
    std::function<bool(const std::string&)> deviceExists;
    std::function<bool(const std::string&)> tagGroupExists;
};

enum class ImportCollisionPolicy : std::int32_t { Refuse = 0, Overwrite = 1, Skip = 2 };
enum class TagImportAction : std::int32_t { Create = 0, Overwrite = 1, Skip = 2 };

struct TagImportItem {
    std::int32_t index = 0;
    std::string path;
    TagImportAction action = TagImportAction::Create;
};

struct TagImportPlan {
    bool ok = true;
    std::vector<TagImportItem> items;
    std::vector<std::string> collisions;
};

// Every finding of every entry; empty means accepted. Never throws for a bad
// entry: whatever breaks inside one entry becomes a "Malformed entry: " finding.
std::vector<TagDefinitionError> parseTagDefinitions(const nlohmann::json& entries,
                                                    const TagDefinitionLookups& lookups);

// The keys a caller without KordoConfig may not send; empty when the caller
// holds it.
std::vector<TagDefinitionError> validateTagPatch(const nlohmann::json& entries, bool callerHasKordoConfig);

// Sorts import entries against the provider's existing local paths (exact,
// case-sensitive). Expects entries that parseTagDefinitions accepted: a
// non-object element or a non-string path lets the JSON type error escape.
TagImportPlan planTagImport(const nlohmann::json& entries, const std::unordered_set<std::string>& existingPaths,
                            ImportCollisionPolicy policy);

// "" and "refuse", "overwrite", "skip" (exactly); anything else is nothing.
std::optional<ImportCollisionPolicy> parseImportCollisionPolicy(std::string_view text);

// The entry keys that need KordoConfig: everything outside the sixteen
// operational keys.
bool fieldNeedsConfigCapability(std::string_view key);
// Whether the tag definition defines the member: the core, policy and access
// members and the entry key of every tag property.
bool isKnownTagEntryMember(std::string_view key);
bool isIdentityField(std::string_view key);
// "bool", "int", "float", "double", "string", and "int64", the name 64-bit
// integer tags are stored under so that they survive a restart.
bool isSupportedDataType(std::string_view name);

// Validators of single members; each answers the empty text when valid.
std::string validateAlarmsConfig(const nlohmann::json& alarms);
std::string qualityPolicyError(const nlohmann::json& quality);
std::string validateTagScaling(const nlohmann::json& entry);
// The starting value of a memory tag must be readable as its data type.
std::string initialValueError(const nlohmann::json& initialValue, std::string_view dataType);

}  // namespace arvane::core
