#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/TagValue.h"
#include "drivers/logix/AbTypes.h"

namespace arvane::drivers::cip {
class CipTagLibrary;
}

namespace arvane::drivers {

// Reading and staging the data of CIP tag handles.

// One listing entry at offset: 22 bytes of head, then the name. A name of 400
// bytes or more keeps its first 399, yet the entry still spans its real
// length; nothing when the entry does not fit the data.
std::optional<AbTagEntry> decodeListingEntry(const drivers::cip::CipTagLibrary& lib, std::int32_t handle, int offset);
// The whole listing; the first entry of a name wins. Parsing stops at an
// entry that runs past the end of the data.
std::unordered_map<std::string, AbTagEntry> decodeListing(const drivers::cip::CipTagLibrary& lib, std::int32_t handle);
// The data of an "@udt/N" read.
UdtTemplate decodeTemplateBuffer(const drivers::cip::CipTagLibrary& lib, std::int32_t handle);

// The element at offset as a value; stringType says whether the element's
// type word is a string. Failures are logged and give false.
core::TagValue decodeElementValue(const drivers::cip::CipTagLibrary& lib, std::int32_t handle, int offset,
                                  const AbTagEntry& element, bool stringType);
// Stages value into the handle's data; false (logged) when it cannot be
// written to this element without loss.
bool encodeElementValue(drivers::cip::CipTagLibrary& lib, std::int32_t handle, int offset, const AbTagEntry& element,
                        bool stringType, const core::TagValue& value);

}  // namespace arvane::drivers
