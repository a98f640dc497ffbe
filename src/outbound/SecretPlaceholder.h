#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::outbound {

// Scripts and webhook definitions name a secret with a placeholder instead of
// holding its value; the outbound client fills the value in only while it
// builds the request. The placeholder carries a random mark chosen anew by
// every process, so a placeholder from an earlier run is never recognised.
enum class SubstituteMode : std::int32_t { Raw = 0, JsonString = 1, PercentEncoded = 2 };

using SecretValueResolver = std::function<std::optional<std::string>(std::string_view name)>;

struct PlaceholderMatch {
    std::size_t length = 0;
    std::string name;
};

// 1 to 64 bytes of A-Z, a-z, 0-9, '_', '-', '.'.
bool isValidSecretName(std::string_view name);
// Does not check the name; callers check it first.
std::string makeSecretPlaceholder(std::string_view name);
bool containsPlaceholderPrefix(std::string_view text);
std::optional<PlaceholderMatch> parsePlaceholderAt(std::string_view text, std::size_t position);
// Distinct names in order of first appearance.
std::vector<std::string> referencedSecretNames(std::string_view text);
// Inserted values are never scanned again; a placeholder the resolver does
// not answer stays as written.
std::string substituteSecrets(std::string_view text, SubstituteMode mode, const SecretValueResolver& resolver);
// RFC 3986 unreserved bytes stay; everything else is %XX (a space is %20).
std::string percentEncode(std::string_view text, bool keepPlaceholders = false);
// The inside of a JSON string; invalid UTF-8 becomes U+FFFD.
std::string jsonEscape(std::string_view text);

}  // namespace arvane::outbound
