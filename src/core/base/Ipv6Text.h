#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace arvane::core {

// The canonical text of an IPv6 address from its eight groups: lower-case hex
// without leading zeros, the longest run of two or more zero groups (the first
// of equal runs) written as "::".
std::string formatIpv6Groups(const std::array<std::uint16_t, 8>& groups);

}  // namespace arvane::core
