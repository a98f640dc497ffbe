/*
 * Encodes BACnet requests, and the I-Am announcement, as byte vectors. The build functions start
 * from a short fixed header and append tagged fields in the order the protocol lays down, using
 * the append helpers. A write first turns the tag value into an encoded property value and gives
 * up with an error text before a header exists. Nothing here keeps state, so the caller supplies
 * the invoke id that pairs a reply with its request.
 */
#include "drivers/bacnet/BacnetRequests.h"

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

namespace arvane::drivers {
namespace {

constexpr std::uint8_t kServiceReadProperty = 12;
constexpr std::uint8_t kServiceReadPropertyMultiple = 14;
constexpr std::uint8_t kServiceWriteProperty = 15;
constexpr std::uint32_t kTagBoolean = 1;
constexpr std::uint32_t kTagUnsigned = 2;
constexpr std::uint32_t kTagEnumerated = 9;
constexpr std::uint32_t kTagObjectId = 12;
constexpr std::uint32_t kDeviceObjectType = 8;

void appendBigEndian32(BacnetBytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Encodes the value first because the header must carry its octet count. Context tag 1 with value
// 85 becomes 0x19 0x55: tag 1 in the high bits, the context flag 0x08, length 1.
void appendMinimal(BacnetBytes& out, std::uint32_t tagNumber, bool contextSpecific, std::uint32_t value) {
    const auto octets = encodeUnsignedMinimal(value);
    appendTagHeader(out, tagNumber, contextSpecific, static_cast<std::uint32_t>(octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
}

// The zero octet is a confirmed-request PDU with no segmentation flags; 0x05 leaves the maximum
// segment count unspecified and accepts replies of up to 1476 octets.
BacnetBytes confirmedHeader(std::uint8_t invokeId, std::uint8_t service) {
    return {0x00, 0x05, invokeId, service};
}

bool isFiniteNumber(const core::TagValue& value) {
    if (const auto* f = std::get_if<float>(&value)) return std::isfinite(*f);
    if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d);
    return true;
}

std::optional<bool> binaryActive(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<bool> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v;
            } else {
                // NaN compares unequal to zero and would come out as active, which is why
                // buildWriteProperty also checks for a finite number.
                return v != 0;
            }
        },
        value);
}

// Empty for strings and for doubles beyond the float range.
std::optional<float> analogNumber(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<float> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? 1.0F : 0.0F;
            } else if constexpr (std::is_same_v<T, double>) {
                // Converting a double beyond float's range is undefined behaviour, so it is
                // refused first. NaN slips past this comparison and has to be caught by the
                // caller.
                if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
                return static_cast<float>(v);
            } else {
                return static_cast<float>(v);
            }
        },
        value);
}

}  // namespace

// Packs tag number, class and length into one octet where they fit: application tag 12 with length
// 4 gives 0xC4. A tag number of 15 or more puts 15 in the high bits and the number in the next
// octet, ahead of the length octets.
void appendTagHeader(BacnetBytes& out, std::uint32_t tagNumber, bool contextSpecific, std::uint32_t length) {
    std::uint8_t first = tagNumber < 15 ? static_cast<std::uint8_t>(tagNumber << 4) : 0xF0;
    if (contextSpecific) first |= 0x08;
    first |= static_cast<std::uint8_t>(length < 5 ? length : 5);
    out.push_back(first);
    if (tagNumber >= 15) out.push_back(static_cast<std::uint8_t>(tagNumber));
    if (length <= 4) return;
    // Low bits of 5 announce a separate length octet, in which 254 and 255 are escapes for a
    // 16-bit or 32-bit length. Length 300 is therefore written as 0xFE 0x01 0x2C.
    if (length < 254) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 65536) {
        out.push_back(0xFE);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0xFF);
        appendBigEndian32(out, length);
    }
}

// The low bits 0x0E combine the context flag with the marker 6, so tag 3 opens with 0x3E; the
// matching closing tag uses marker 7 and gives 0x3F.
void appendOpeningTag(BacnetBytes& out, std::uint32_t tagNumber) {
    if (tagNumber < 15) {
        out.push_back(static_cast<std::uint8_t>(0x0E + tagNumber * 16));
    } else {
        out.push_back(0xFE);
        out.push_back(static_cast<std::uint8_t>(tagNumber));
    }
}

void appendClosingTag(BacnetBytes& out, std::uint32_t tagNumber) {
    if (tagNumber < 15) {
        out.push_back(static_cast<std::uint8_t>(0x0F + tagNumber * 16));
    } else {
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(tagNumber));
    }
}

// Zero still takes one octet, so the content is never empty. 300 needs two and comes out as 0x01
// 0x2C, highest octet first.
BacnetBytes encodeUnsignedMinimal(std::uint32_t value) {
    const int size = value < 0x100U ? 1 : value < 0x10000U ? 2 : value < 0x1000000U ? 3 : 4;
    BacnetBytes out;
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

void appendApplicationUnsigned(BacnetBytes& out, std::uint32_t value) {
    appendMinimal(out, kTagUnsigned, false, value);
}

void appendApplicationEnumerated(BacnetBytes& out, std::uint32_t value) {
    appendMinimal(out, kTagEnumerated, false, value);
}

// The value sits in the length bits and no content follows: true is 0x11, false 0x10.
void appendApplicationBoolean(BacnetBytes& out, bool value) {
    out.push_back(static_cast<std::uint8_t>((kTagBoolean << 4) | (value ? 1 : 0)));
}

void appendApplicationReal(BacnetBytes& out, float value) {
    out.push_back(0x44);
    appendBigEndian32(out, std::bit_cast<std::uint32_t>(value));
}

void appendApplicationObjectId(BacnetBytes& out, std::uint32_t objectType, std::uint32_t instance) {
    appendTagHeader(out, kTagObjectId, false, 4);
    appendBigEndian32(out, encodeObjectIdentifier(objectType, instance));
}

void appendContextUnsigned(BacnetBytes& out, std::uint32_t tagNumber, std::uint32_t value) {
    appendMinimal(out, tagNumber, true, value);
}

void appendContextEnumerated(BacnetBytes& out, std::uint32_t tagNumber, std::uint32_t value) {
    appendMinimal(out, tagNumber, true, value);
}

void appendContextObjectId(BacnetBytes& out, std::uint32_t tagNumber, std::uint32_t objectType,
                           std::uint32_t instance) {
    appendTagHeader(out, tagNumber, true, 4);
    appendBigEndian32(out, encodeObjectIdentifier(objectType, instance));
}

// The type sits above 22 bits of instance; masking keeps an oversized instance from spilling into
// the type. Type 8, instance 5 gives 0x02000005.
std::uint32_t encodeObjectIdentifier(std::uint32_t objectType, std::uint32_t instance) {
    return (objectType << 22) + (instance & kBacnetMaxInstance);
}

BacnetObjectId decodeObjectIdentifier(std::uint32_t value) {
    return BacnetObjectId{value >> 22, value & kBacnetMaxInstance};
}

BacnetBytes buildWhoIs() {
    return {0x10, 0x08};
}

BacnetBytes buildIAm(std::uint32_t deviceInstance, std::uint32_t maxApduLength, std::uint32_t vendorId) {
    BacnetBytes out{0x10, 0x00};
    appendApplicationObjectId(out, kDeviceObjectType, deviceInstance);
    appendApplicationUnsigned(out, maxApduLength);
    // This is the segmentation-supported field; 3 stands for no segmentation.
    appendApplicationEnumerated(out, 3);
    appendApplicationUnsigned(out, vendorId);
    return out;
}

BacnetBytes buildReadProperty(std::uint8_t invokeId, const BacnetAddress& object, std::uint32_t propertyId) {
    auto out = confirmedHeader(invokeId, kServiceReadProperty);
    appendContextObjectId(out, 0, objectTypeNumber(object.type), object.instance);
    appendContextEnumerated(out, 1, propertyId);
    return out;
}

// Each object gets its own specification: its identifier, then a bracketed list holding the one
// property. Tag numbers start afresh inside the brackets, so the property's tag 0 does not clash
// with the identifier's.
BacnetBytes buildReadPropertyMultiple(std::uint8_t invokeId, const std::vector<BacnetAddress>& objects,
                                      std::uint32_t propertyId) {
    auto out = confirmedHeader(invokeId, kServiceReadPropertyMultiple);
    for (const auto& object : objects) {
        appendContextObjectId(out, 0, objectTypeNumber(object.type), object.instance);
        appendOpeningTag(out, 1);
        appendContextEnumerated(out, 0, propertyId);
        appendClosingTag(out, 1);
    }
    return out;
}

BacnetBytes buildWriteProperty(std::uint8_t invokeId, const BacnetAddress& address, const core::TagValue& value,
                               std::optional<std::uint8_t> priority, std::string& error) {
    if (isInputObject(address.type)) {
        error = "input objects have no priority array and are not writable";
        return {};
    }
    BacnetBytes encoded;
    if (isBinaryObject(address.type)) {
        const auto active = binaryActive(value);
        if (!active) {
            error = "value not representable as a BACnet binary present-value";
            return {};
        }
        if (!isFiniteNumber(value)) {
            error = "value is not a finite number";
            return {};
        }
        appendApplicationEnumerated(encoded, *active ? 1 : 0);
    } else if (isAnalogObject(address.type)) {
        if (std::holds_alternative<std::string>(value)) {
            error = "value not representable as a BACnet analog present-value";
            return {};
        }
        if (!isFiniteNumber(value)) {
            error = "value is not a finite number";
            return {};
        }
        // Strings and non-finite values are gone by now, so an empty result can mean just one
        // thing: a magnitude too large for REAL.
        const auto number = analogNumber(value);
        if (!number) {
            error = "value is outside the range of a BACnet REAL";
            return {};
        }
        appendApplicationReal(encoded, *number);
    } else {
        error = "unsupported object type";
        return {};
    }

    auto out = confirmedHeader(invokeId, kServiceWriteProperty);
    appendContextObjectId(out, 0, objectTypeNumber(address.type), address.instance);
    appendContextEnumerated(out, 1, kBacnetPresentValue);
    appendOpeningTag(out, 3);
    out.insert(out.end(), encoded.begin(), encoded.end());
    appendClosingTag(out, 3);
    // When the field is left out, BACnet's default priority 16, the lowest, applies.
    if (priority) appendContextUnsigned(out, 4, *priority);
    return out;
}

}  // namespace arvane::drivers
