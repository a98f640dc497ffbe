#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/TagValue.h"

namespace arvane::drivers {

// The 16-bit CIP type word of a listed tag or a template member: bits 0-11 the
// atomic code or the template id, 0x1000 system, 0x2000 array, 0x4000 a second
// array dimension, 0x8000 structure.
inline constexpr std::uint16_t kTypeBool = 0x00C1;
inline constexpr std::uint16_t kTypeSint = 0x00C2;
inline constexpr std::uint16_t kTypeDint = 0x00C4;
inline constexpr std::uint16_t kTypeShortString = 0x00DA;
inline constexpr std::uint16_t kArrayBit = 0x2000;
inline constexpr std::uint16_t kBuiltinStringTemplate = 0x0FCE;

// One listing entry, or what a tag path resolves to.
struct AbTagEntry {
    std::uint32_t instanceId = 0;
    std::uint16_t typeWord = 0;
    std::uint16_t elementSize = 0;
    std::array<std::uint32_t, 3> dims{};
    std::uint32_t entryLength = 0;
    std::string name;  // the listed name, or the full path of a resolved member or bit
    bool bitOfInteger = false;
};

struct UdtMember {
    std::string name;
    std::uint16_t typeWord = 0;
    std::uint16_t info = 0;  // bit number of a BOOL member, element count of an array member
    std::uint32_t offset = 0;
};

struct UdtTemplate {
    std::uint16_t templateId = 0;
    std::uint32_t instanceSize = 0;
    std::uint16_t structHandle = 0;
    std::vector<UdtMember> members;
    std::string name;
};

inline bool isStructType(std::uint16_t t) { return (t & 0x8000) != 0 && (t & 0x1000) == 0; }
inline std::uint16_t templateIdOf(std::uint16_t t) { return static_cast<std::uint16_t>(t & 0x0FFF); }
inline bool isArrayType(std::uint16_t t) { return (t & kArrayBit) != 0; }
inline bool isBuiltinStringType(std::uint16_t t) {
    return t == kTypeShortString || (isStructType(t) && templateIdOf(t) == kBuiltinStringTemplate);
}
inline bool isIntegerType(std::uint16_t t) { return t >= 0x00C2 && t <= 0x00C9; }
// Exactly two members: LEN (DINT) and DATA (array of SINT).
bool isStringShaped(const UdtTemplate& t);

bool isAllDigits(std::string_view s);

// "Bool", "I32", "Float", "String", "UDT: 7", "Unknown", ...
std::string elementTypeName(std::uint16_t typeWord);
// Bytes of one element, for read budgets and planning.
std::uint32_t elementByteSize(std::uint16_t typeWord);

// Whether a value may be written to an element of this type without loss.
bool valueFitsType(std::uint16_t typeWord, const core::TagValue& value);
std::int64_t toInt64(const core::TagValue& value);
std::optional<std::uint64_t> toUint64(const core::TagValue& value);

// The tag-name rule: not empty; ASCII letters, digits and . / : @ [ ] _ only.
bool isCipTagName(std::string_view name);

// The characters a gateway address, connection path or controller type may
// hold before it goes into an attribute string: letters, digits and . : , - _
// (and [ ] for an IPv6 gateway). Nothing that could start another attribute.
bool isSafeAttributeValue(std::string_view value);

// "Program:Main.Motor.Speed" -> ("Program:Main", "Motor.Speed"); no program
// scope -> ("", whole path).
std::pair<std::string, std::string> splitScope(const std::string& path);

struct PathSegment {
    std::string name;        // without its subscript
    bool subscripted = false;
};
// Cut at every '.', empty pieces included.
std::vector<PathSegment> splitSegments(const std::string& rest);

// 1 for a program entry of the controller listing, 2 for a system entry, 0 otherwise.
int classifyListingName(std::string_view name);

}  // namespace arvane::drivers
