#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::core {

enum class PropertyCategory : std::uint32_t {
    Basic = 0, MetaData = 1, Value = 2, Numeric = 3, Security = 4, History = 5, Source = 6
};
enum class PropertyValueType : std::uint32_t {
    String = 0, Number = 1, Bool = 2, TagValue = 3, Quality = 4, Timestamp = 5
};
enum class TagWritePolicy : std::uint32_t {
    ReadOnly = 0, DesignerAccess = 1, KordoConfig = 2, TagWritePolicy = 3
};

struct TagPropertyDef {
    std::string name;
    PropertyCategory category;
    PropertyValueType type;
    TagWritePolicy write;
    std::string configKey;  // empty: not stored in the tag definition
    bool live;              // read from the tag's current state
    bool enforced;          // false: only carried for clients
};

struct TagMemberRef {
    std::string path;
    std::string member;  // empty: the tag itself
    bool resolved = false;
    bool custom = false;
};

const std::vector<TagPropertyDef>& tagPropertySchema();
// Case-insensitive (ASCII) lookup by name; nullptr when not a schema member.
const TagPropertyDef* findTagProperty(std::string_view name);
bool isKnownTagProperty(std::string_view name);
// The schema's spelling of a member name, or the name unchanged for a custom one.
std::string canonicalTagPropertyName(std::string_view name);

std::string propertyCategoryName(std::uint32_t code);
std::string propertyValueTypeName(std::uint32_t code);
std::string tagWritePolicyName(std::uint32_t code);
std::vector<std::string> enumValuesOfProperty(std::string_view canonicalName);

using TagExistsTest = std::function<bool(const std::string& tagPath)>;
using CustomMemberTest = std::function<bool(const std::string& tagPath, const std::string& member)>;

// Resolves "[P]a/b.Member" into tag path and member. A whole address that is
// itself a tag wins over a split at its last dot.
TagMemberRef resolveTagMemberPath(const std::string& address, const TagExistsTest& tagExists,
                                  const CustomMemberTest& customMember = {});

}  // namespace arvane::core
