#pragma once
// Removes credentials recognised by their form alone from text before it
// leaves the gateway's hands: a log line, a reply, an audit row, a model's
// prompt. Every removed secret becomes "[REDACTED]". Shared by every layer
// that writes text it did not make itself (user code's errors above all).

#include <string>
#include <string_view>

namespace arvane::security {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Secrets recognised by their form alone, on a text of any length.
std::string redactSecrets(std::string_view text);
// The pattern table only, on one text of any length.
std::string redactWithPatterns(std::string_view text);

}  // namespace arvane::security
