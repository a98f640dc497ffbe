#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/TagValue.h"
#include "drivers/bacnet/BacnetAddress.h"

namespace arvane::drivers {

using BacnetBytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kBacnetPresentValue = 85;

struct BacnetObjectId {
    std::uint32_t type = 0;
    std::uint32_t instance = 0;
};

void appendTagHeader(BacnetBytes& out, std::uint32_t tagNumber, bool contextSpecific, std::uint32_t length);
void appendOpeningTag(BacnetBytes& out, std::uint32_t tagNumber);
void appendClosingTag(BacnetBytes& out, std::uint32_t tagNumber);
BacnetBytes encodeUnsignedMinimal(std::uint32_t value);
void appendApplicationUnsigned(BacnetBytes& out, std::uint32_t value);
void appendApplicationEnumerated(BacnetBytes& out, std::uint32_t value);
void appendApplicationBoolean(BacnetBytes& out, bool value);
void appendApplicationReal(BacnetBytes& out, float value);
void appendApplicationObjectId(BacnetBytes& out, std::uint32_t objectType, std::uint32_t instance);
void appendContextUnsigned(BacnetBytes& out, std::uint32_t tagNumber, std::uint32_t value);
void appendContextEnumerated(BacnetBytes& out, std::uint32_t tagNumber, std::uint32_t value);
void appendContextObjectId(BacnetBytes& out, std::uint32_t tagNumber, std::uint32_t objectType,
                           std::uint32_t instance);
std::uint32_t encodeObjectIdentifier(std::uint32_t objectType, std::uint32_t instance);
BacnetObjectId decodeObjectIdentifier(std::uint32_t value);

BacnetBytes buildWhoIs();
BacnetBytes buildIAm(std::uint32_t deviceInstance, std::uint32_t maxApduLength, std::uint32_t vendorId);
BacnetBytes buildReadProperty(std::uint8_t invokeId, const BacnetAddress& object, std::uint32_t propertyId);
BacnetBytes buildReadPropertyMultiple(std::uint8_t invokeId, const std::vector<BacnetAddress>& objects,
                                      std::uint32_t propertyId);
// Returns an empty vector and sets `error` when the value cannot be written to
// the object: input objects, strings, and values that are not finite or do not
// fit a float (a device would store something other than what was asked).
BacnetBytes buildWriteProperty(std::uint8_t invokeId, const BacnetAddress& address, const core::TagValue& value,
                               std::optional<std::uint8_t> priority, std::string& error);

}  // namespace arvane::drivers
