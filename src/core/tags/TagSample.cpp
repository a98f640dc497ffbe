/*
 * Maps qualities and stored value types to fixed names, and type names back to TagValue indexes;
 * the index order has to agree in both directions.
 */
#include "core/tags/TagSample.h"

namespace arvane::core {

const char* qualityName(TagQuality quality) noexcept {
    switch (quality) {
        case TagQuality::Good: return "Good";
        case TagQuality::Uncertain: return "Uncertain";
        case TagQuality::Stale: return "Stale";
        default: return "Bad";
    }
}

const char* dataTypeName(const TagValue& value) noexcept {
    switch (value.index()) {
        case 0: return "bool";
        case 1: return "int";
        case 2: return "int64";
        case 3: return "float";
        case 4: return "double";
        default: return "string";
    }
}

// "int32" is accepted on input only: it gives 1, which dataTypeName prints as "int". The match is
// case-sensitive, so "Bool" gives an empty result.
std::optional<std::size_t> dataTypeIndex(std::string_view name) noexcept {
    if (name == "bool") return 0;
    if (name == "int" || name == "int32") return 1;
    if (name == "int64") return 2;
    if (name == "float") return 3;
    if (name == "double") return 4;
    if (name == "string") return 5;
    return std::nullopt;
}

}  // namespace arvane::core
