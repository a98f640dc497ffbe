/*
 * Holds data with little behaviour: most types compare member by member and are copied by value.
 * Scalar can hold any one built-in value, Variant adds arrays on top of it, and DataValue adds
 * status and timestamps to a Variant. Types that can contain themselves do so through shared_ptr,
 * so copying such a value shares the nested object instead of duplicating it. The enum, the order
 * of Scalar's alternatives and the name table behind builtinTypeName describe the same numbering
 * and must be changed together.
 */
#pragma once

// The built-in data types of the OPC UA binary encoding, as plain values.
// A Variant's scalar alternative index equals the built-in type id, so the
// encoder and decoder switch on one number.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace arvane::opcua {

using Bytes = std::vector<std::uint8_t>;

// The numbers are used directly as type ids and as positions in Scalar, so entries must not be
// reordered. A cast can still produce a value above 25, which has to be checked before it is used
// as an index.
enum class BuiltinType : std::uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

// 100-nanosecond ticks since 1601-01-01 UTC; 0 is "no time".
struct DateTime {
    std::int64_t ticks = 0;
    static DateTime now();
    static DateTime fromUnixMs(std::int64_t ms);
    std::int64_t toUnixMs() const;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// Kept apart from Bytes so a Variant can tell a ByteString from a Byte array.
struct ByteString {
    Bytes data;
    friend bool operator==(const ByteString&, const ByteString&) = default;
};

// A type of its own so that Scalar can tell it from String. With std::string listed twice,
// std::get by type would not compile.
struct XmlElement {
    std::string text;
    friend bool operator==(const XmlElement&, const XmlElement&) = default;
};

// The top two bits decide the severity, and exactly one of the three tests is true for any code.
// For 0x80340000 the shift gives 2, which is bad.
struct StatusCode {
    std::uint32_t code = 0;
    constexpr bool isGood() const { return (code >> 30) == 0; }
    // The pattern 3 counts as bad too, so no code is left without a severity.
    constexpr bool isBad() const { return (code >> 30) == 2 || (code >> 30) == 3; }
    constexpr bool isUncertain() const { return (code >> 30) == 1; }
    friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

struct NodeId {
    std::uint16_t namespaceIndex = 0;
    // The kind of identifier is part of the identity: the number 5 and the string "5" are
    // different ids. The default is numeric 0, which makes a default NodeId null.
    std::variant<std::uint32_t, std::string, Guid, ByteString> identifier = std::uint32_t{0};

    NodeId() = default;
    NodeId(std::uint16_t ns, std::uint32_t id) : namespaceIndex(ns), identifier(id) {}
    NodeId(std::uint16_t ns, std::string id) : namespaceIndex(ns), identifier(std::move(id)) {}
    NodeId(std::uint16_t ns, Guid id) : namespaceIndex(ns), identifier(id) {}
    NodeId(std::uint16_t ns, ByteString id) : namespaceIndex(ns), identifier(std::move(id)) {}
    static NodeId numeric(std::uint32_t id) { return NodeId(0, id); }

    bool isNull() const;
    // False for the other identifier kinds. With `ns` left out it matches only ids in namespace 0.
    bool isNumeric(std::uint32_t id, std::uint16_t ns = 0) const;
    // "ns=2;s=Name", "i=85", "ns=1;g=...", "ns=1;b=<base64>".
    std::string toString() const;
    // No value when the text is malformed. A successful result may still be a null id, as for
    // "i=0".
    static std::optional<NodeId> parse(std::string_view text);
    friend bool operator==(const NodeId&, const NodeId&) = default;
};

// Equality compares the members as they are, so an id given by namespaceUri does not equal the
// same node given by index.
struct ExpandedNodeId {
    NodeId nodeId;
    std::string namespaceUri;
    std::uint32_t serverIndex = 0;
    friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
    std::uint16_t namespaceIndex = 0;
    std::string name;
    friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
    std::string locale;
    std::string text;
    friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// The body stays encoded: the service layer decodes the few types it knows.
struct ExtensionObject {
    enum class Encoding : std::uint8_t { None = 0, Binary = 1, Xml = 2 };
    NodeId typeId;
    Encoding encoding = Encoding::None;
    Bytes body;
    friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

// Each member is optional because absent and zero are different. empty() is true only when none is
// set.
struct DiagnosticInfo {
    std::optional<std::int32_t> symbolicId;
    std::optional<std::int32_t> namespaceUri;
    std::optional<std::int32_t> localizedText;
    std::optional<std::int32_t> locale;
    std::optional<std::string> additionalInfo;
    std::optional<StatusCode> innerStatusCode;
    // A pointer because a struct cannot contain itself by value. Null ends the chain.
    std::shared_ptr<DiagnosticInfo> innerDiagnosticInfo;
    bool empty() const;
    friend bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b);
};

// Declared ahead because Scalar below refers to both through shared_ptr, which accepts a type that
// is not yet complete.
struct Variant;
struct DataValue;

// Alternative index == BuiltinType.
using Scalar = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                            std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double, std::string,
                            DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode,
                            QualifiedName, LocalizedText, ExtensionObject, std::shared_ptr<DataValue>,
                            std::shared_ptr<Variant>, std::shared_ptr<DiagnosticInfo>>;

struct Variant {
    // Scalar: `value` holds it. Array: `array` holds the elements, all of
    // `arrayType`; `dimensions` only for multi-dimensional arrays.
    Scalar value;
    // Selects which members count. type(), get() and equality all check it first, so set it
    // together with `array` and `arrayType`.
    bool isArray = false;
    BuiltinType arrayType = BuiltinType::Null;
    std::vector<Scalar> array;
    std::vector<std::int32_t> dimensions;

    Variant() = default;
    // Deliberately not explicit, so a plain value converts to a Variant. The C++ type picks the
    // built-in type: std::uint8_t becomes Byte and std::int32_t becomes Int32.
    template <class T>
        requires std::is_constructible_v<Scalar, T>
    Variant(T v) : value(std::move(v)) {}

    template <class T>
    static Variant arrayOf(const std::vector<T>& values) {
        Variant v;
        v.isArray = true;
        // Takes the type from a default-made T and not from the first element, so an empty
        // std::vector<std::int32_t> still yields an Int32 array. T must therefore be
        // default-constructible.
        v.arrayType = static_cast<BuiltinType>(Scalar(T{}).index());
        v.array.reserve(values.size());
        for (const auto& e : values) v.array.emplace_back(e);
        return v;
    }

    BuiltinType type() const { return isArray ? arrayType : static_cast<BuiltinType>(value.index()); }
    bool isEmpty() const { return !isArray && value.index() == 0; }
    // Never converts: with an Int32 inside, get<std::int64_t>() is nullptr. The pointer refers
    // into this Variant and is valid only while its value is left in place.
    template <class T>
    const T* get() const { return isArray ? nullptr : std::get_if<T>(&value); }
    friend bool operator==(const Variant& a, const Variant& b);
};

// Equality sees absent members: a missing status and an explicit Good are unequal although
// statusOrGood returns the same for both. A missing value likewise differs from an empty Variant.
struct DataValue {
    std::optional<Variant> value;
    std::optional<StatusCode> status;  // absent means Good
    std::optional<DateTime> sourceTimestamp;
    std::optional<DateTime> serverTimestamp;
    std::optional<std::uint16_t> sourcePicoseconds;
    std::optional<std::uint16_t> serverPicoseconds;

    StatusCode statusOrGood() const { return status.value_or(StatusCode{}); }
    friend bool operator==(const DataValue&, const DataValue&) = default;
};

// Name of a built-in type for messages ("Int32"); "Unknown" outside 0..25.
const char* builtinTypeName(BuiltinType t);

}  // namespace arvane::opcua
