/*
 * Decodes BACnet replies into result structs, reporting trouble through an error text in the
 * result. The parsers let parseApduHeader classify the APDU, then walk the tagged fields with a
 * position that decodeTag reads at and the caller advances by header plus content length. The
 * usual order is to decode a tag, check its kind, check that its content fits, read it and
 * advance; a value read before the fit check could come from a cut-off field. Single and multiple
 * property replies share convertValue, so a value converts alike in both.
 */
#include "drivers/bacnet/BacnetResponses.h"

#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

namespace arvane::drivers {
namespace {

constexpr std::uint8_t kConfirmedRequest = 0;
constexpr std::uint8_t kUnconfirmedRequest = 1;
constexpr std::uint8_t kSimpleAck = 2;
constexpr std::uint8_t kComplexAck = 3;
constexpr std::uint8_t kSegmentAck = 4;
constexpr std::uint8_t kError = 5;
constexpr std::uint8_t kReject = 6;
constexpr std::uint8_t kAbort = 7;
constexpr std::uint8_t kServiceIAm = 0;
constexpr std::uint8_t kServiceReadProperty = 12;
constexpr std::uint8_t kServiceReadPropertyMultiple = 14;
constexpr std::uint8_t kServiceWriteProperty = 15;
constexpr std::uint32_t kTagObjectId = 12;

// Subtracts after start is known to lie within the buffer, so the unsigned difference cannot wrap,
// and avoids adding a length taken from the wire.
bool contentFits(const BacnetBytes& apdu, std::size_t pos, const BacnetTag& tag) {
    const std::size_t start = pos + tag.headerLength;
    return start <= apdu.size() && apdu.size() - start >= tag.lengthValue;
}

// Takes the optional straight from decodeTag; a true result also proves the tag exists, which lets
// callers dereference it afterwards.
bool isPrimitiveContextTag(const std::optional<BacnetTag>& tag, std::uint32_t number) {
    return tag && tag->contextSpecific && !tag->opening && !tag->closing && tag->tagNumber == number;
}

bool isContextTag(const std::optional<BacnetTag>& tag, std::uint32_t number, bool opening) {
    return tag && tag->contextSpecific && tag->tagNumber == number && (opening ? tag->opening : tag->closing);
}

// The text of an Error, Reject or Abort PDU; empty for every other type.
std::string failureText(const BacnetBytes& apdu, const ApduHeader& header) {
    switch (header.pduType) {
        case kError: {
            std::size_t pos = header.headerLength;
            const auto [errorClass, errorCode] = readErrorPair(apdu, pos);
            return "device returned an error: " + bacnetErrorText(errorClass, errorCode);
        }
        case kReject:
            // Octet 2 exists here because parseApduHeader accepts a Reject or Abort only from
            // three octets up.
            return fmt::format("device rejected the request (reason {})", apdu[2]);
        case kAbort:
            return fmt::format("device aborted the request (reason {})", apdu[2]);
        default:
            return {};
    }
}

bool isFailurePdu(std::uint8_t type) {
    return type == kError || type == kReject || type == kAbort;
}

// Converts one application-tagged primitive; an unconvertible tag fails only its entry.
void convertValue(const BacnetBytes& apdu, std::size_t contentPos, const BacnetTag& tag, PropertyResult& entry) {
    // Success is assumed and withdrawn at the bottom, which is reached by a break: an unsupported
    // tag, or a double with fewer than eight octets.
    entry.ok = true;
    switch (tag.tagNumber) {
        case 1:
            // An application boolean has no content octets; its value is in the tag's length bits.
            entry.value = tag.lvt != 0;
            return;
        case 2:
            entry.value = static_cast<std::int64_t>(readUnsigned(apdu, contentPos, tag.lengthValue));
            return;
        case 3:
            entry.value = readSigned(apdu, contentPos, tag.lengthValue);
            return;
        case 4:
            entry.value = readReal(apdu, contentPos, tag.lengthValue);
            return;
        case 5:
            if (tag.lengthValue >= 8 && contentPos + 8 <= apdu.size()) {
                std::uint64_t bits = 0;
                for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | apdu[contentPos + i];
                entry.value = std::bit_cast<double>(bits);
                return;
            }
            break;
        case 9:
            entry.value = readUnsigned(apdu, contentPos, tag.lengthValue) != 0;
            return;
        default:
            break;
    }
    entry.ok = false;
    entry.error = fmt::format("unsupported application tag {} in property-value", tag.tagNumber);
}

// Decodes one property result starting after its property identifier's tag
// has been seen at `pos`; returns an error text or empty on success.
std::string decodePropertyResult(const BacnetBytes& apdu, std::size_t& pos, PropertyResult& entry) {
    // The octets 0x29 0x55 0x4E 0x44 0x41 0xA0 0x00 0x00 0x4F decode as property 85, opening tag
    // 4, REAL 20.0, closing tag 4. A returned error text makes the caller give up on the rest of
    // the reply, since pos no longer marks the start of a known field.
    auto tag = decodeTag(apdu, pos);
    if (!isPrimitiveContextTag(tag, 2)) {
        return "malformed property result (expected property-identifier, context tag 2)";
    }
    if (!contentFits(apdu, pos, *tag)) return "truncated property-identifier";
    entry.propertyId = readUnsigned(apdu, pos + tag->headerLength, tag->lengthValue);
    pos += tag->headerLength + tag->lengthValue;

    tag = decodeTag(apdu, pos);
    // Skips the optional array index. If its content is cut short, pos lands past the end, the
    // next decodeTag comes back empty and the check below reports it.
    if (isPrimitiveContextTag(tag, 3)) {
        pos += tag->headerLength + tag->lengthValue;
        tag = decodeTag(apdu, pos);
    }
    if (!tag || !tag->contextSpecific || !tag->opening) {
        return "malformed property result (expected propertyValue/propertyAccessError open tag)";
    }
    const std::uint32_t bracket = tag->tagNumber;
    if (bracket != 4 && bracket != 5) return fmt::format("unexpected open tag {} in property result", bracket);
    pos += tag->headerLength;

    if (bracket == 4) {
        tag = decodeTag(apdu, pos);
        if (!tag || tag->contextSpecific || tag->opening || tag->closing) {
            return "malformed property-value (expected an application-tagged primitive)";
        }
        // For a true boolean lengthValue is 1 although no content follows, so counting it would
        // skip the closing tag.
        const bool isBoolean = tag->tagNumber == 1;
        if (!isBoolean && !contentFits(apdu, pos, *tag)) return "truncated property-value";
        convertValue(apdu, pos + tag->headerLength, *tag, entry);
        pos += tag->headerLength + (isBoolean ? 0 : tag->lengthValue);
        tag = decodeTag(apdu, pos);
        if (!isContextTag(tag, 4, false)) return "missing property-value closing tag";
    } else {
        // An access error leaves entry.ok as it was and still counts as a successful decode, so
        // the other properties in the reply survive.
        const auto [errorClass, errorCode] = readErrorPair(apdu, pos);
        entry.error = bacnetErrorText(errorClass, errorCode);
        tag = decodeTag(apdu, pos);
        if (!isContextTag(tag, 5, false)) return "missing property-access-error closing tag";
    }
    pos += tag->headerLength;
    return {};
}

}  // namespace

// Reads the header at pos and returns empty when one of its octets lies beyond the buffer; whether
// the content fits is left to contentFits. 0x75 0xFE 0x01 0x00 gives tag 7, length 256,
// headerLength 4.
std::optional<BacnetTag> decodeTag(const BacnetBytes& apdu, std::size_t pos) {
    const std::size_t n = apdu.size();
    if (pos >= n) return std::nullopt;
    const std::uint8_t b = apdu[pos];
    BacnetTag tag;
    tag.headerLength = 1;
    if ((b >> 4) == 15) {
        if (pos + 1 >= n) return std::nullopt;
        tag.tagNumber = apdu[pos + 1];
        tag.headerLength = 2;
    } else {
        tag.tagNumber = b >> 4;
    }
    tag.contextSpecific = (b & 0x08) != 0;
    // Kept raw besides lengthValue, since an application boolean stores its value here.
    tag.lvt = b & 0x07;
    // Brackets are recognised whatever the class bit says, so callers check contextSpecific
    // themselves.
    if (tag.lvt == 6) {
        tag.opening = true;
    } else if (tag.lvt == 7) {
        tag.closing = true;
    } else if (tag.lvt == 5) {
        const std::size_t at = pos + tag.headerLength;
        if (at >= n) return std::nullopt;
        const std::uint8_t e = apdu[at];
        if (e <= 253) {
            tag.lengthValue = e;
            tag.headerLength += 1;
        } else {
            const std::size_t width = e == 254 ? 2 : 4;
            if (at + width >= n) return std::nullopt;
            std::uint32_t length = 0;
            for (std::size_t i = 1; i <= width; ++i) length = (length << 8) | apdu[at + i];
            tag.lengthValue = length;
            tag.headerLength += 1 + width;
        }
    } else {
        tag.lengthValue = tag.lvt;
    }
    return tag;
}

// Reads big-endian, at most four octets, and ends early at the end of the buffer; a zero length
// yields 0.
std::uint32_t readUnsigned(const BacnetBytes& apdu, std::size_t pos, std::uint32_t length) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < length && i < 4 && pos + i < apdu.size(); ++i) {
        value = (value << 8) | apdu[pos + i];
    }
    return value;
}

std::int32_t readSigned(const BacnetBytes& apdu, std::size_t pos, std::uint32_t length) {
    const std::uint32_t raw = readUnsigned(apdu, pos, length);
    // Sign-extends short encodings: one octet 0xF6 reads as 246, gains 0xFFFFFF00 and becomes -10.
    // Four octets already hold the sign bit and must stay out, because shifting a 32-bit value by
    // 32 is undefined.
    if (length >= 1 && length <= 3 && pos < apdu.size() && (apdu[pos] & 0x80) != 0) {
        const std::uint32_t signBits = ~((1U << (8 * length)) - 1U);
        return static_cast<std::int32_t>(raw | signBits);
    }
    return static_cast<std::int32_t>(raw);
}

// Reinterprets the four octets as a float's bit pattern instead of converting the integer: 0x41
// 0xA0 0x00 0x00 is 20.0.
float readReal(const BacnetBytes& apdu, std::size_t pos, std::uint32_t length) {
    if (length < 4 || pos + 4 > apdu.size()) return 0.0F;
    return std::bit_cast<float>(readUnsigned(apdu, pos, 4));
}

BacnetObjectId readObjectId(const BacnetBytes& apdu, std::size_t pos) {
    if (pos + 4 > apdu.size()) return {};
    return decodeObjectIdentifier(readUnsigned(apdu, pos, 4));
}

// Class comes first, code second: 0x91 0x02 0x91 0x20 gives 2 and 32. A tag that cannot be decoded
// leaves its value at 0; content that does not fit does the same, but pos still advances by the
// declared length.
std::pair<std::uint32_t, std::uint32_t> readErrorPair(const BacnetBytes& apdu, std::size_t& pos) {
    std::uint32_t values[2] = {0, 0};
    for (auto& value : values) {
        const auto tag = decodeTag(apdu, pos);
        if (!tag) continue;
        if (contentFits(apdu, pos, *tag)) value = readUnsigned(apdu, pos + tag->headerLength, tag->lengthValue);
        pos += tag->headerLength + tag->lengthValue;
    }
    return {values[0], values[1]};
}

// Classifies by the high four bits of octet 0; values of 0x80 and above name no type handled here.
// 0x30 0x05 0x0C gives ComplexAck, invoke id 5, service 12, headerLength 3. An APDU too short for
// its type keeps ApduHeader's default pduType.
ApduHeader parseApduHeader(const BacnetBytes& apdu) {
    ApduHeader header;
    const std::size_t n = apdu.size();
    if (n == 0 || apdu[0] >= 0x80) return header;
    const std::uint8_t type = apdu[0] >> 4;
    const bool segmented = (apdu[0] & 0x08) != 0;

    // A serviceAt of 0 means the PDU has no service octet; index 0 is free for that use because it
    // holds the PDU type.
    auto accept = [&](bool withInvokeId, std::size_t invokeAt, std::size_t serviceAt, std::size_t length) {
        header.pduType = type;
        header.hasInvokeId = withInvokeId;
        header.invokeId = withInvokeId ? apdu[invokeAt] : 0;
        header.serviceChoice = serviceAt != 0 ? apdu[serviceAt] : 0;
        header.headerLength = length;
    };
    // A segmented request or acknowledgement too short for its header still
    // names its invoke id, so a transaction can tell it belongs to it.
    auto tooShort = [&](bool keepsInvokeId, std::size_t invokeAt) {
        header.segmented = segmented;
        if (keepsInvokeId && invokeAt < n) {
            header.hasInvokeId = true;
            header.invokeId = apdu[invokeAt];
        }
    };

    switch (type) {
        case kConfirmedRequest: {
            if (n < (segmented ? 6U : 4U)) {
                tooShort(segmented && n >= 4, 2);
                return header;
            }
            header.segmented = segmented;
            // Segmentation inserts a sequence number and a window size ahead of the service
            // choice, moving it from octet 3 to 5. The invoke id stays at octet 2.
            accept(true, 2, segmented ? 5 : 3, segmented ? 6 : 4);
            return header;
        }
        case kComplexAck: {
            if (n < (segmented ? 5U : 3U)) {
                tooShort(segmented && n >= 3, 1);
                return header;
            }
            header.segmented = segmented;
            // An acknowledgement lacks the request's octet of size limits, so invoke id and
            // service sit one place earlier.
            accept(true, 1, segmented ? 4 : 2, segmented ? 5 : 3);
            return header;
        }
        case kUnconfirmedRequest:
            if (n >= 2) accept(false, 0, 1, 2);
            return header;
        case kSimpleAck:
        case kError:
            if (n >= 3) accept(true, 1, 2, 3);
            return header;
        case kSegmentAck:
            if (n >= 2) accept(true, 1, 0, std::min<std::size_t>(4, n));
            return header;
        case kReject:
        case kAbort:
            // Octet 2 is the reason here, not a service, so serviceChoice becomes 0.
            if (n >= 3) accept(true, 1, 0, 3);
            return header;
        default:
            return header;
    }
}

// The fields are positional: device identifier, maximum APDU length, segmentation, vendor. ok is
// set after the last one, while fields read before a failure stay filled in.
IAmInfo parseBacnetIAm(const BacnetBytes& apdu) {
    IAmInfo info;
    const auto header = parseApduHeader(apdu);
    if (header.pduType != kUnconfirmedRequest || header.serviceChoice != kServiceIAm) {
        info.error = "not an I-Am APDU";
        return info;
    }
    std::size_t pos = header.headerLength;
    auto tag = decodeTag(apdu, pos);
    if (!tag || tag->contextSpecific || tag->tagNumber != kTagObjectId) {
        info.error = "expected object-identifier";
        return info;
    }
    if (!contentFits(apdu, pos, *tag)) {
        info.error = "truncated object-identifier";
        return info;
    }
    info.deviceInstance = readObjectId(apdu, pos + tag->headerLength).instance;
    pos += tag->headerLength + tag->lengthValue;

    tag = decodeTag(apdu, pos);
    if (!tag) {
        info.error = "expected max-APDU-length-accepted";
        return info;
    }
    if (!contentFits(apdu, pos, *tag)) {
        info.error = "truncated max-APDU-length-accepted";
        return info;
    }
    info.maxApduLength = readUnsigned(apdu, pos + tag->headerLength, tag->lengthValue);
    pos += tag->headerLength + tag->lengthValue;

    tag = decodeTag(apdu, pos);
    if (!tag) {
        info.error = "expected segmentation-supported";
        return info;
    }
    // The segmentation value is not used, so it is skipped without a fit check; overshooting the
    // end makes the next decodeTag come back empty.
    pos += tag->headerLength + tag->lengthValue;

    tag = decodeTag(apdu, pos);
    if (!tag) {
        info.error = "expected vendor-identifier";
        return info;
    }
    if (!contentFits(apdu, pos, *tag)) {
        info.error = "truncated vendor-identifier";
        return info;
    }
    info.vendorId = readUnsigned(apdu, pos + tag->headerLength, tag->lengthValue);
    info.ok = true;
    return info;
}

// The body is a run of objects, each an identifier in tag 0 and a list bracketed by tag 1, whose
// entries decodePropertyResult reads. A malformed field ends parsing before ok is set, with the
// entries decoded so far still in results; a property refused by the device costs just its own
// entry.
RpmResult parseReadPropertyMultipleAck(const BacnetBytes& apdu) {
    RpmResult result;
    const auto header = parseApduHeader(apdu);
    if (isFailurePdu(header.pduType)) {
        result.error = failureText(apdu, header);
        return result;
    }
    if (header.pduType != kComplexAck || header.serviceChoice != kServiceReadPropertyMultiple) {
        result.error = "unexpected APDU (not a ReadPropertyMultiple-ACK)";
        return result;
    }
    // Segments are not reassembled, and one parsed alone could look like a truncated list; this
    // names the real cause instead.
    if (header.segmented) {
        result.error =
            "segmented response not supported — reduce the number of objects polled per request, or the "
            "device's configured max-APDU-length";
        return result;
    }

    std::size_t pos = header.headerLength;
    while (pos < apdu.size()) {
        auto tag = decodeTag(apdu, pos);
        if (!isPrimitiveContextTag(tag, 0)) {
            result.error = "malformed ReadAccessResult (expected object-identifier, context tag 0)";
            return result;
        }
        if (!contentFits(apdu, pos, *tag)) {
            result.error = "truncated object-identifier";
            return result;
        }
        const BacnetObjectId object = readObjectId(apdu, pos + tag->headerLength);
        pos += tag->headerLength + tag->lengthValue;

        tag = decodeTag(apdu, pos);
        if (!isContextTag(tag, 1, true)) {
            result.error = "malformed ReadAccessResult (expected list-of-results opening tag 1)";
            return result;
        }
        pos += tag->headerLength;

        for (;;) {
            tag = decodeTag(apdu, pos);
            if (!tag) {
                result.error = "truncated list-of-results";
                return result;
            }
            if (isContextTag(tag, 1, false)) {
                pos += tag->headerLength;
                break;
            }
            PropertyResult entry;
            entry.objectId = object;
            if (auto error = decodePropertyResult(apdu, pos, entry); !error.empty()) {
                result.error = std::move(error);
                return result;
            }
            result.results.push_back(std::move(entry));
        }
    }
    result.ok = true;
    return result;
}

// Uses other tag numbers than an entry of the multiple form: 0 object, 1 property, 2 optional
// array index, 3 value brackets, where list entries have 2, 3 and 4 for the last three. There is
// no access-error bracket, because a refusal arrives as an Error PDU.
PropertyResult parseReadPropertyAck(const BacnetBytes& apdu) {
    PropertyResult entry;
    const auto header = parseApduHeader(apdu);
    if (isFailurePdu(header.pduType)) {
        entry.error = failureText(apdu, header);
        return entry;
    }
    if (header.pduType != kComplexAck || header.serviceChoice != kServiceReadProperty) {
        entry.error = "unexpected APDU (not a ReadProperty-ACK)";
        return entry;
    }
    if (header.segmented) {
        entry.error = "segmented response not supported";
        return entry;
    }
    std::size_t pos = header.headerLength;
    auto tag = decodeTag(apdu, pos);
    if (!isPrimitiveContextTag(tag, 0) || !contentFits(apdu, pos, *tag)) {
        entry.error = "malformed ReadProperty-ACK (expected object-identifier, context tag 0)";
        return entry;
    }
    entry.objectId = readObjectId(apdu, pos + tag->headerLength);
    pos += tag->headerLength + tag->lengthValue;
    tag = decodeTag(apdu, pos);
    if (!isPrimitiveContextTag(tag, 1) || !contentFits(apdu, pos, *tag)) {
        entry.error = "malformed ReadProperty-ACK (expected property-identifier, context tag 1)";
        return entry;
    }
    entry.propertyId = readUnsigned(apdu, pos + tag->headerLength, tag->lengthValue);
    pos += tag->headerLength + tag->lengthValue;
    tag = decodeTag(apdu, pos);
    if (isPrimitiveContextTag(tag, 2)) {
        pos += tag->headerLength + tag->lengthValue;
        tag = decodeTag(apdu, pos);
    }
    if (!isContextTag(tag, 3, true)) {
        entry.error = "malformed ReadProperty-ACK (expected property-value opening tag 3)";
        return entry;
    }
    pos += tag->headerLength;
    tag = decodeTag(apdu, pos);
    if (!tag || tag->contextSpecific || tag->opening || tag->closing) {
        entry.error = "malformed property-value (expected an application-tagged primitive)";
        return entry;
    }
    const bool isBoolean = tag->tagNumber == 1;
    if (!isBoolean && !contentFits(apdu, pos, *tag)) {
        entry.error = "truncated property-value";
        return entry;
    }
    convertValue(apdu, pos + tag->headerLength, *tag, entry);
    pos += tag->headerLength + (isBoolean ? 0 : tag->lengthValue);
    if (!isContextTag(decodeTag(apdu, pos), 3, false)) {
        // convertValue may already have set ok, so it is taken back here.
        entry.ok = false;
        entry.error = "missing property-value closing tag";
    }
    return entry;
}

// Tells a service the device does not offer from a failure of the request itself: a Reject with
// reason 9, or an Error of class services. An Abort returns false, as does an Error whose class
// cannot be decoded, because readErrorPair then gives class 0.
bool refusesService(const BacnetBytes& apdu) {
    constexpr std::uint8_t kRejectUnrecognizedService = 9;
    constexpr std::uint32_t kErrorClassServices = 5;
    const auto header = parseApduHeader(apdu);
    if (header.pduType == kReject) return apdu.size() > 2 && apdu[2] == kRejectUnrecognizedService;
    if (header.pduType != kError) return false;
    std::size_t pos = header.headerLength;
    return readErrorPair(apdu, pos).first == kErrorClassServices;
}

WriteResult parseWritePropertyResponse(const BacnetBytes& apdu) {
    WriteResult result;
    const auto header = parseApduHeader(apdu);
    // The service is compared too, so an acknowledgement of some other service is not taken for a
    // completed write.
    if (header.pduType == kSimpleAck && header.serviceChoice == kServiceWriteProperty) {
        result.ok = true;
    } else if (isFailurePdu(header.pduType)) {
        result.error = failureText(apdu, header);
    } else {
        result.error = "unexpected APDU (not a WriteProperty response)";
    }
    return result;
}

std::string bacnetErrorText(std::uint32_t errorClass, std::uint32_t errorCode) {
    static const std::map<std::uint32_t, std::string> classes{
        {0, "device"},   {1, "object"}, {2, "property"}, {3, "resources"},
        {4, "security"}, {5, "services"}, {6, "vt"},     {7, "communication"},
    };
    static const std::map<std::uint32_t, std::string> codes{
        {18, "no-space-for-object"}, {27, "read-access-denied"},      {31, "unknown-object"},
        {32, "unknown-property"},    {36, "unsupported-object-type"}, {37, "value-out-of-range"},
        {40, "write-access-denied"},
    };
    // Numbers missing from the tables still show up in the text: 2 and 40 give
    // "property/write-access-denied", 9 and 99 give "class-9/code-99".
    const auto c = classes.find(errorClass);
    const auto k = codes.find(errorCode);
    return (c != classes.end() ? c->second : fmt::format("class-{}", errorClass)) + "/" +
           (k != codes.end() ? k->second : fmt::format("code-{}", errorCode));
}

}  // namespace arvane::drivers
