#pragma once
// Small text and number routines shared by the transform language and its
// steps. Stateless; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::transforms {

// Without leading and trailing bytes 9-13 and 32.
std::string trimWhitespace(const std::string& text);
// Reads a decimal number from the start of `text` after normalising it in
// place (".5" -> "0.5", "1." -> "1.0"); 0 when nothing reads, 0 on underflow,
// a signed infinity on overflow.
double decimalTextToDouble(std::string& text);
// The whole (blank-trimmed) text as a number: decimal with optional sign and
// exponent, signed "Infinity", or unsigned 0x hexadecimal.
bool parseNumberText(std::string_view text, double& out);
// A cheap character pre-test, then parseNumberText. No trimming.
bool looksNumeric(std::string_view text, double& out);
std::vector<std::uint32_t> decodeUtf8(std::string_view text);
std::string encodeUtf8(const std::vector<std::uint32_t>& codePoints);
// The double whose shortest decimal text is the float's own (0.1f -> 0.1).
double shortestFloatAsDouble(float value);

}  // namespace arvane::transforms
