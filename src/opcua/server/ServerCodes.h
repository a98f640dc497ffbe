/*
 * Gives the OPC UA failure codes as inline constants, so every source file that includes them
 * shares one object per code. In each value the top two bits are 10, which marks Bad severity, and
 * the low 16 bits are zero.
 */
#pragma once

// Status codes only the server side answers with.

#include "opcua/StatusCodes.h"

namespace arvane::opcua::server::codes {

inline constexpr StatusCode BadNodeIdExists{0x805E0000};
inline constexpr StatusCode BadParentNodeIdInvalid{0x805B0000};
inline constexpr StatusCode BadBrowseDirectionInvalid{0x804D0000};
inline constexpr StatusCode BadReferenceTypeIdInvalid{0x804C0000};
inline constexpr StatusCode BadViewIdUnknown{0x806B0000};
inline constexpr StatusCode BadNoMatch{0x806F0000};
inline constexpr StatusCode BadBrowseNameInvalid{0x80600000};
inline constexpr StatusCode BadTooManySubscriptions{0x80770000};
inline constexpr StatusCode BadMonitoringModeInvalid{0x80410000};
inline constexpr StatusCode BadNotReadable{0x803A0000};
inline constexpr StatusCode BadNotWritable{0x803B0000};

}  // namespace arvane::opcua::server::codes
