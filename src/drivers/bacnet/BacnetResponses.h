#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/TagValue.h"
#include "drivers/bacnet/BacnetRequests.h"

namespace arvane::drivers {

struct BacnetTag {
    std::uint32_t tagNumber = 0;
    bool contextSpecific = false;
    bool opening = false;
    bool closing = false;
    std::uint32_t lengthValue = 0;
    std::uint8_t lvt = 0;
    std::size_t headerLength = 0;
};

struct ApduHeader {
    std::uint8_t pduType = 8;  // 8: empty, unknown or too short
    bool hasInvokeId = false;
    std::uint8_t invokeId = 0;
    bool segmented = false;
    std::uint8_t serviceChoice = 0;
    std::size_t headerLength = 0;
};

struct IAmInfo {
    bool ok = false;
    std::string error;
    std::uint32_t deviceInstance = 0;
    std::uint32_t maxApduLength = 0;
    std::uint32_t vendorId = 0;
};

struct PropertyResult {
    BacnetObjectId objectId;
    std::uint32_t propertyId = 0;
    bool ok = false;
    std::string error;
    core::TagValue value;
};

struct RpmResult {
    bool ok = false;
    std::string error;
    std::vector<PropertyResult> results;
};

struct WriteResult {
    bool ok = false;
    std::string error;
};

// Every reader stays inside the APDU; cut-off data reads as zero or no tag.
std::optional<BacnetTag> decodeTag(const BacnetBytes& apdu, std::size_t pos);
std::uint32_t readUnsigned(const BacnetBytes& apdu, std::size_t pos, std::uint32_t length);
std::int32_t readSigned(const BacnetBytes& apdu, std::size_t pos, std::uint32_t length);
float readReal(const BacnetBytes& apdu, std::size_t pos, std::uint32_t length);
BacnetObjectId readObjectId(const BacnetBytes& apdu, std::size_t pos);
std::pair<std::uint32_t, std::uint32_t> readErrorPair(const BacnetBytes& apdu, std::size_t& pos);

ApduHeader parseApduHeader(const BacnetBytes& apdu);
IAmInfo parseBacnetIAm(const BacnetBytes& apdu);
RpmResult parseReadPropertyMultipleAck(const BacnetBytes& apdu);
// One property read with ReadProperty; a failure PDU fails the entry with its text.
PropertyResult parseReadPropertyAck(const BacnetBytes& apdu);
// Whether the reply refuses the service itself (a Reject for an unrecognized
// service, or an Error of the services class) rather than the objects asked for.
bool refusesService(const BacnetBytes& apdu);
WriteResult parseWritePropertyResponse(const BacnetBytes& apdu);
std::string bacnetErrorText(std::uint32_t errorClass, std::uint32_t errorCode);

}  // namespace arvane::drivers
