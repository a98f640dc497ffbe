#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace arvane::security::jwt {

// RFC 4648 §5 without padding, as JWS compact serialisation uses it.
std::string base64UrlEncode(std::string_view bytes);

// Strict decoder: no padding, no whitespace, only the URL-safe alphabet, and
// unused trailing bits must be zero, so every token has one spelling only.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace arvane::security::jwt
