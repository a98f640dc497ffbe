#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace arvane::security::auth {

// 0 acceptable, 1 empty, 2 longer than 64 bytes, 3 forbidden byte, 4 reserved.
int validateAccountName(std::string_view name);
bool isReservedAccountName(std::string_view name);
// The refusal text a person reads for a credential problem code (0 to 6).
std::string credentialProblemMessage(int code, std::size_t minPasswordLength);

}  // namespace arvane::security::auth
