#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "historian/HistoryTypes.h"

namespace arvane::historian {

// Every history database keeps a value as one text: a type prefix and the
// value's text ("b:1", "i32:-42", "i64:9007199254740993", "f:0.1", "d:0.1",
// "s:open"). Floats and doubles use their shortest round-trip text.

// Empty only for a value that holds no alternative (a variant left empty by
// a failed assignment); such a value is never written.
std::optional<std::string> encodeHistoryValue(const TagValue& value);
// The same text written into `out` (its storage reused from row to row);
// false, with `out` left empty, where encodeHistoryValue gives none.
bool encodeHistoryValueInto(const TagValue& value, std::string& out);
// Empty when the text does not decode; never throws.
std::optional<TagValue> decodeHistoryValue(std::string_view text);
// The same value written straight into `out`, for readers that fill records
// row by row; false, with `out` left as it was, where decodeHistoryValue gives
// none. Throws only when a string value cannot be allocated.
bool decodeHistoryValueInto(std::string_view text, TagValue& out);

// The number a stored text holds, read the way SQL reads it (a float's
// decimal text as a double, a bool as 0 or 1); none for text, not-a-number
// and the infinities.
std::optional<double> storedHistoryNumber(std::string_view text);

// SQL dialects of the history databases.
enum class SqlDialect : int { Sqlite = 0, MariaDb = 1, PostgreSql = 2 };

// The part of a stored text from a 1-based position on, cast to a float.
std::string buildValueCastSql(SqlDialect dialect, std::string_view column, int position);
// A CASE expression giving the stored text's number (bools as 0 and 1), or
// NULL for strings, not-a-number and the infinities.
std::string buildValueDecodeSql(SqlDialect dialect, std::string_view column);

}  // namespace arvane::historian
