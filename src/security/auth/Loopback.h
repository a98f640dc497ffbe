#pragma once

#include <cstdint>
#include <string_view>

namespace arvane::security::auth {

// Whether a peer address is this machine: 127.0.0.0/8 as a dotted quad, with
// or without a port; ::1 and 0:0:0:0:0:0:0:1 with or without brackets, port or
// zone; ::ffff: and 0:0:0:0:0:ffff: followed by a 127.x.y.z dotted quad. Host
// names and other spellings are not loopback.
bool isLoopbackAddress(std::string_view address);

// Exactly four decimal numbers of 1 to 3 digits, each at most 255.
bool parseDottedQuad(std::string_view text, std::uint32_t& value);

}  // namespace arvane::security::auth
