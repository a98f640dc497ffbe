#pragma once
// Removes credentials from text before it reaches a model, a log, an audit
// row or a transcript. Every removed secret becomes "[REDACTED]".

#include <string>
#include <string_view>
#include <vector>

#include "security/SecretRedaction.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::ai {

inline constexpr std::string_view kRedacted = security::kRedactedMarker;

// Secrets recognised by their form alone.
std::string redactSecrets(std::string_view text);
// The pattern table only, on one text of any length.
std::string redactWithPatterns(std::string_view text);
// The values of all named secrets longer than 5 bytes, in name order.
std::vector<std::string> collectKnownSecretValues(const core::ISecretStore* store);
// Replaces every known value, then applies redactSecrets.
std::string redactKnownValues(const std::vector<std::string>& values, std::string_view text);
// Every occurrence of `value` (when non-empty) becomes the marker.
std::string replaceAll(std::string text, std::string_view value);

}  // namespace arvane::ai
