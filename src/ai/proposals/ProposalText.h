#pragma once
// Text helpers of the proposals: the strict UTF-8 test, cutting at a
// character boundary, cleaning texts for audit rows and commit messages, and
// the display text of a tag value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/TagValue.h"

namespace arvane::ai::proposals {

// Well-formed UTF-8 as RFC 3629 defines it; NUL bytes are characters.
bool isValidUtf8(std::string_view bytes) noexcept;
// At most `limit` bytes; a character that would be split is dropped whole.
std::string truncateUtf8(std::string text, std::size_t limit);
// Bytes below 32 and 127 become spaces, then the text is cut like truncateUtf8.
std::string sanitizeAuditText(std::string text, std::size_t limit);

std::string numberText(std::int32_t value);
std::string numberText(std::int64_t value);
std::string numberText(float value);
std::string numberText(double value);
std::string valueDisplayText(const core::TagValue& value);
// "bool", "int", "int64", "float", "double" or "string".
std::string dataTypeName(const core::TagValue& value);

}  // namespace arvane::ai::proposals
