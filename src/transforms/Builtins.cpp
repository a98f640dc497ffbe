/*
 * Implements the builtin functions of the transform language and the table that maps their names
 * to them. A caller finds an entry by name, then calls its function with evaluated arguments and a
 * context, from which the date functions take the time zone. The functions index their arguments
 * without checking the count, so the entry's minimum and maximum must be enforced before the call.
 * Most numeric functions hand a null argument back as null, while text functions convert whatever
 * they get to text. Functions that can grow text work out the result's size before building it.
 */
#include "transforms/Builtins.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "transforms/DatePattern.h"
#include "transforms/TextHelpers.h"
#include "core/base/Ascii.h"

namespace arvane::transforms {

namespace {

using Args = std::vector<LangValue>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

LangValue num(double d) { return LangValue::num(d); }
LangValue str(std::string s) { return LangValue::str(std::move(s)); }
LangValue boolean(bool b) { return LangValue::boolean(b); }

// Drops the fraction toward zero. From 2^52 upward a double has no fraction bits left, so such
// values come back unchanged, as do NaN and the infinities.
double truncate(double x) {
    if (std::isfinite(x) && std::fabs(x) < 4503599627370496.0) return std::trunc(x);
    return x;
}

// Wraps a number into signed 32 bits, modulo 2^32, for the bit functions. 4294967295 becomes -1,
// 4294967296 becomes 0, and NaN or an infinity gives 0.
std::int32_t toInt32(double x) {
    if (!std::isfinite(x)) return 0;
    const double t = std::trunc(x);
    double m = std::fmod(t, 4294967296.0);
    // fmod keeps the sign of its left operand, and converting a negative double to an unsigned
    // type is undefined, so the remainder is first moved into 0 to 2^32 - 1.
    if (m < 0) m += 4294967296.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(m));
}

bool anyNull(const Args& a) {
    return std::any_of(a.begin(), a.end(), [](const LangValue& v) { return v.isNull(); });
}

// One numeric argument with null passing through.
template <double (*F)(double)>
LangValue unary(const Args& a, const LangContext&) {
    if (a[0].isNull()) return LangValue::null();
    return num(F(toNumber(a[0])));
}

double fAbs(double x) { return std::fabs(x); }
double fCeil(double x) { return std::ceil(x); }
double fFloor(double x) { return std::floor(x); }
double fSqrt(double x) { return std::sqrt(x); }
double fExp(double x) { return std::exp(x); }
double fLog(double x) { return std::log(x); }
double fSin(double x) { return std::sin(x); }
double fCos(double x) { return std::cos(x); }
double fTan(double x) { return std::tan(x); }
double fAsin(double x) { return std::asin(x); }
double fAcos(double x) { return std::acos(x); }
double fAtan(double x) { return std::atan(x); }
double fSign(double x) { return std::isnan(x) ? x : x > 0 ? 1 : x < 0 ? -1 : 0; }
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double fRound(double x) { return std::round(x); }
double fSame(double x) { return x; }

// Rounds on the shortest decimal digits of the number instead of scaling the binary value. For
// 1.005 to 2 decimals the digits are 1005 with exponent 0; three are kept, the next is 5, so 100
// becomes 101 and the text 101e-2 gives 1.01. Multiplying by 100 first would yield slightly less
// than 100.5 and round down to 1.
LangValue roundDec(const Args& a, const LangContext&) {
    if (anyNull(a)) return LangValue::null();
    const double n = truncate(toNumber(a[1]));
    if (std::isnan(n) || n < 0 || n > 100) throw LangError{"E_ARGS", "roundDec decimals must be 0 to 100"};
    const double x = toNumber(a[0]);
    // Zero and non-finite values have no digits to round, and the text of an infinity or NaN has
    // no exponent to find below.
    if (x == 0 || !std::isfinite(x)) return num(x);
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const auto ePos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    int e = 0;
    // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
    // and above, so it is stepped over.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
    const int decimals = static_cast<int>(n);
    // Number of leading digits that survive. 1234.5 to 0 decimals has exponent 3, so 0 + 3 + 1 = 4
    // digits stay and the fifth decides the rounding.
    const int keep = decimals + e + 1;
    if (keep >= static_cast<int>(digits.size())) return num(x);
    // Stays zero when keep is negative, because the number is then below half of the last kept
    // place: 0.004 to 1 decimal has keep -1.
    double g = 0;
    std::string scale = "e-" + std::to_string(decimals);
    // The first digit sits just past the last kept place, so it alone decides between zero and one
    // unit: 0.05 to 1 decimal gives 1e-1, 0.04 gives 0.
    if (keep == 0) {
        if (digits[0] >= '5') {
            std::string one = "1" + scale;
            g = decimalTextToDouble(one);
        }
    } else if (keep > 0) {
        std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
        if (digits[static_cast<std::size_t>(keep)] >= '5') {
            int i = keep - 1;
            while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
            // Every kept digit was a 9 and is now 0, so the carry needs a new leading digit. 9.99
            // to 1 decimal keeps 99, which turns into 100 and, with e-1, into 10.
            if (i < 0) kept.insert(kept.begin(), '1');
            else ++kept[static_cast<std::size_t>(i)];
        }
        std::string text = kept + scale;
        g = decimalTextToDouble(text);
    }
    // The digits came from the absolute value, so the sign is put back here; a negative number
    // that rounds to nothing becomes negative zero.
    return num(std::copysign(g, x));
}

LangValue powFn(const Args& a, const LangContext&) {
    if (anyNull(a)) return LangValue::null();
    const double y = toNumber(a[1]);
    const double x = toNumber(a[0]);
    return num(std::pow(x, y));
}

template <bool Min>
LangValue minMax(const Args& a, const LangContext&) {
    if (anyNull(a)) return LangValue::null();
    double acc = toNumber(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) {
        const double v = toNumber(a[i]);
        // One NaN makes the whole result NaN. std::min and std::max alone would depend on the
        // argument order, since a comparison with NaN is false.
        if (std::isnan(acc) || std::isnan(v)) acc = kNaN;
        else acc = Min ? std::min(acc, v) : std::max(acc, v);
    }
    return num(acc);
}

// The lower bound is applied first and the upper bound last, so the upper one wins when they
// cross: clamp(5, 10, 1) gives 1. A NaN bound has no effect because its comparison is false, while
// a NaN value comes back as NaN.
LangValue clamp(const Args& a, const LangContext&) {
    if (anyNull(a)) return LangValue::null();
    const double v = toNumber(a[0]);
    const double lo = toNumber(a[1]);
    const double hi = toNumber(a[2]);
    const double m = lo > v ? lo : v;
    return num(hi < m ? hi : m);
}

LangValue isNullFn(const Args& a, const LangContext&) { return boolean(a[0].isNull()); }
LangValue isEmptyFn(const Args& a, const LangContext&) {
    return boolean(a[0].isNull() || (a[0].type == LangValue::Type::String && a[0].text.empty()));
}
// Null is not NaN here, while text that does not parse as a number is. Other types are judged by
// their numeric value.
LangValue isNaNFn(const Args& a, const LangContext&) {
    if (a[0].isNull()) return boolean(false);
    if (a[0].type == LangValue::Type::String) {
        double d = 0;
        if (!parseNumberText(a[0].text, d)) return boolean(true);
        return boolean(std::isnan(d));
    }
    return boolean(std::isnan(toNumber(a[0])));
}
// Serves both trunc and toInt. The result is not limited to the range of an integer type, so 1e20
// stays 1e20.
LangValue truncFn(const Args& a, const LangContext&) {
    if (a[0].isNull()) return LangValue::null();
    return num(truncate(toNumber(a[0])));
}
LangValue toBool(const Args& a, const LangContext&) { return boolean(isTruthy(a[0])); }
LangValue toStringFn(const Args& a, const LangContext&) { return str(valueToText(a[0])); }
LangValue concat(const Args& a, const LangContext&) {
    std::size_t total = 0;
    // Measures first, so that an oversized result is caught before the buffer is reserved. Strings
    // are measured in place; other values are converted here and again when appended.
    for (const auto& v : a) total += v.type == LangValue::Type::String ? v.text.size() : valueToText(v).size();
    checkBuiltTextSize(total, "concat");
    std::string out;
    out.reserve(total);
    for (const auto& v : a) out += valueToText(v);
    return str(std::move(out));
}
// Counts code points, not bytes: "é" stored as one code point in two UTF-8 bytes has length 1.
LangValue len(const Args& a, const LangContext&) {
    return num(static_cast<double>(decodeUtf8(valueToText(a[0])).size()));
}

// Positions are zero-based code points. The start is clamped into the text before the length is
// added, so substring("hello", -2, 3) gives "hel", and substring("hello", 3, 10) stops at the end
// with "lo". Without a length the rest of the text is taken; a NaN or negative length gives empty
// text.
LangValue substring(const Args& a, const LangContext&) {
    const auto cps = decodeUtf8(valueToText(a[0]));
    const double L = static_cast<double>(cps.size());
    double start = truncate(toNumber(a[1]));
    if (std::isnan(start) || start < 0) start = 0;
    if (start > L) start = L;
    double end = L;
    if (a.size() > 2) {
        const double length = truncate(toNumber(a[2]));
        if (std::isnan(length) || length < 0) return str({});
        end = std::min(start + length, L);
    }
    const auto s = static_cast<std::size_t>(start);
    const auto e = static_cast<std::size_t>(end);
    return str(encodeUtf8(std::vector<std::uint32_t>(cps.begin() + static_cast<std::ptrdiff_t>(s),
                                                     cps.begin() + static_cast<std::ptrdiff_t>(e))));
}

LangValue uppercase(const Args& a, const LangContext&) { return str(core::upperAscii(valueToText(a[0]))); }
LangValue lowercase(const Args& a, const LangContext&) { return str(core::lowerAscii(valueToText(a[0]))); }
LangValue trim(const Args& a, const LangContext&) { return str(trimWhitespace(valueToText(a[0]))); }
// Matches a space and the range from tab to carriage return, which includes line feed, vertical
// tab and form feed. It looks at single bytes, so ltrim and rtrim leave wider Unicode spaces in
// place.
bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
LangValue ltrim(const Args& a, const LangContext&) {
    const std::string t = valueToText(a[0]);
    std::size_t i = 0;
    while (i < t.size() && isSpaceByte(t[i])) ++i;
    return str(t.substr(i));
}
LangValue rtrim(const Args& a, const LangContext&) {
    std::string t = valueToText(a[0]);
    while (!t.empty() && isSpaceByte(t.back())) t.pop_back();
    return str(std::move(t));
}
LangValue replace(const Args& a, const LangContext&) {
    const std::string text = valueToText(a[0]);
    const std::string search = valueToText(a[1]);
    const std::string with = valueToText(a[2]);
    // An empty search text is found at every position without moving forward, so the counting loop
    // below would not end.
    if (search.empty()) return str(text);
    // The size of the result is known from the number of hits: refused
    // before anything is built.
    std::size_t hits = 0;
    for (auto hit = text.find(search); hit != std::string::npos; hit = text.find(search, hit + search.size())) ++hits;
    // Hits do not overlap, so their total length cannot exceed the text and the subtraction cannot
    // wrap. In "aaa" the search "aa" counts once.
    const std::size_t kept = text.size() - hits * search.size();
    // Dividing the remaining room avoids a product that could overflow. The inner min stops the
    // subtraction from wrapping when the kept text alone is over the limit; the room is then 0 and
    // one hit is enough to refuse.
    if (!with.empty() && hits > (kMaxBuiltTextBytes - std::min(kept, kMaxBuiltTextBytes)) / with.size())
        throw LangError{"E_ARGS", "replace result is too long"};
    checkBuiltTextSize(kept + hits * with.size(), "replace");
    std::string out;
    out.reserve(kept + hits * with.size());
    std::size_t pos = 0;
    // Must step through the same hits as the counting loop, or the reserved size would no longer
    // match the result.
    while (true) {
        const auto hit = text.find(search, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += with;
        pos = hit + search.size();
    }
    out.append(text, pos);
    return str(std::move(out));
}
// An empty second text gives true here and in endsWith and contains, and position 0 in indexOf.
LangValue startsWith(const Args& a, const LangContext&) {
    return boolean(valueToText(a[0]).starts_with(valueToText(a[1])));
}
LangValue endsWith(const Args& a, const LangContext&) { return boolean(valueToText(a[0]).ends_with(valueToText(a[1]))); }
LangValue contains(const Args& a, const LangContext&) {
    return boolean(valueToText(a[0]).find(valueToText(a[1])) != std::string::npos);
}
// Returns a code point position, which fits the positions substring takes, or -1 when nothing
// matches. In "né!" with a two-byte é, the "!" is at 2 although its byte offset is 3.
LangValue indexOf(const Args& a, const LangContext&) {
    const auto text = decodeUtf8(valueToText(a[0]));
    const auto search = decodeUtf8(valueToText(a[1]));
    if (search.empty()) return num(0);
    const auto it = std::search(text.begin(), text.end(), search.begin(), search.end());
    return num(it == text.end() ? -1 : static_cast<double>(it - text.begin()));
}

// Width counts code points, and text already that wide is returned uncut. The fill starts at the
// first character of the unit on either side, so padLeft("7", 4, "ab") gives "aba7".
template <bool Left>
LangValue pad(const Args& a, const LangContext&) {
    const auto text = decodeUtf8(valueToText(a[0]));
    double width = toNumber(a[1]);
    if (std::isnan(width) || width < 0) width = 0;
    // The cap comes before the cast to an integer below, so an infinite or huge width turns into a
    // million instead of an undefined conversion.
    width = std::trunc(std::min(width, 1000000.0));
    std::vector<std::uint32_t> unit{' '};
    if (a.size() > 2) {
        auto custom = decodeUtf8(valueToText(a[2]));
        // An empty custom fill keeps the single space, because the size of the unit is used as a
        // divisor below.
        if (!custom.empty()) unit = std::move(custom);
    }
    const auto w = static_cast<std::size_t>(width);
    if (text.size() >= w) return str(encodeUtf8(text));
    // A million code points of a four-byte unit would be 4 MB: the result's
    // bytes are counted before it is built.
    const auto bytesOf = [](std::uint32_t cp) -> std::size_t { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; };
    std::size_t unitBytes = 0;
    for (const auto cp : unit) unitBytes += bytesOf(cp);
    const std::size_t fillCount = w - text.size();
    // Whole repetitions of the unit, then its first few code points for the remainder: filling 3
    // places with "ab" counts 1 * 2 bytes plus 1.
    std::size_t bytes = (fillCount / unit.size()) * unitBytes;
    for (std::size_t i = 0; i < fillCount % unit.size(); ++i) bytes += bytesOf(unit[i]);
    for (const auto cp : text) bytes += bytesOf(cp);
    checkBuiltTextSize(bytes, Left ? "padLeft" : "padRight");
    std::vector<std::uint32_t> fill(fillCount);
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = unit[i % unit.size()];
    std::vector<std::uint32_t> out;
    out.reserve(w);
    if (Left) {
        out = std::move(fill);
        out.insert(out.end(), text.begin(), text.end());
    } else {
        out = text;
        out.insert(out.end(), fill.begin(), fill.end());
    }
    return str(encodeUtf8(out));
}

LangValue repeat(const Args& a, const LangContext&) {
    const std::string text = valueToText(a[0]);
    const double count = truncate(toNumber(a[1]));
    // Empty text must leave here: zero times an infinite count is NaN, which would pass the size
    // comparison below and reach the integer cast.
    if (std::isnan(count) || count <= 0 || text.empty()) return str({});
    // Compared as doubles, so a huge or infinite count is refused before it can overflow the
    // integer product.
    if (static_cast<double>(text.size()) * count > static_cast<double>(kMaxBuiltTextBytes))
        throw LangError{"E_ARGS", "repeat result is too long"};
    std::string out;
    const auto n = static_cast<std::size_t>(count);
    out.reserve(text.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += text;
    return str(std::move(out));
}

// Op 0 is and, 1 is or, any other value xor. Both operands are wrapped to 32 bits and the result
// is read as signed, so bitOr(2147483648, 0) gives -2147483648.
template <int Op>
LangValue bitBinary(const Args& a, const LangContext&) {
    if (anyNull(a)) return LangValue::null();
    const auto x = static_cast<std::uint32_t>(toInt32(toNumber(a[0])));
    const auto y = static_cast<std::uint32_t>(toInt32(toNumber(a[1])));
    const std::uint32_t r = Op == 0 ? (x & y) : Op == 1 ? (x | y) : (x ^ y);
    return num(static_cast<std::int32_t>(r));
}
LangValue bitNot(const Args& a, const LangContext&) {
    if (a[0].isNull()) return LangValue::null();
    return num(static_cast<std::int32_t>(~static_cast<std::uint32_t>(toInt32(toNumber(a[0])))));
}
// A positive count shifts left and a negative one right, keeping the sign: bitShift(1, 3) gives 8
// and bitShift(-8, -1) gives -4. A NaN count leaves the wrapped number as it is.
LangValue bitShift(const Args& a, const LangContext&) {
    if (anyNull(a)) return LangValue::null();
    const std::int32_t x = toInt32(toNumber(a[0]));
    const double n = truncate(toNumber(a[1]));
    if (std::isnan(n)) return num(x);
    // This and the next check bound the count while it is still a double, since casting an
    // infinity or a huge value to int is undefined.
    if (n < -64) return num(x < 0 ? -1 : 0);
    if (n > 64) return num(0);
    const int s = static_cast<int>(n);
    if (s == 0) return num(x);
    // C++ leaves shifts of 32 or more on a 32-bit value undefined, so the outcome of shifting all
    // bits out is returned directly, here and for right shifts below.
    if (s >= 32) return num(0);
    // Shifted as unsigned, so bits simply fall off the top; the cast then reads the remaining
    // pattern as signed.
    if (s > 0) return num(static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << s));
    if (s <= -32) return num(x < 0 ? -1 : 0);
    return num(x >> -s);
}

LangValue now(const Args&, const LangContext&) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return num(static_cast<double>(ns / 1000000));
}

// Field is an index into the array below, so the array's order must match the numbers used in the
// table. An unusable timestamp gives NaN, whereas dateFormat throws.
template <int Field>
LangValue dateField(const Args& a, const LangContext& context) {
    if (a[0].isNull()) return LangValue::null();
    const auto parts = dateParts(context.timeZone, toNumber(a[0]));
    if (!parts) return num(kNaN);
    const int fields[] = {parts->year, parts->month, parts->day, parts->hour, parts->minute, parts->second};
    return num(fields[Field]);
}

LangValue dateFormat(const Args& a, const LangContext& context) {
    if (a[0].isNull()) return LangValue::null();
    const std::string pattern = valueToText(a[1]);
    const double t = toNumber(a[0]);
    auto text = formatDatePattern(pattern, context.timeZone, t);
    if (!text) throw LangError{"E_TYPE", "dateFormat needs an epoch-millisecond timestamp"};
    return str(std::move(*text));
}

// Second argument minus the first, in the given unit with the fraction kept: dateDiff(0, 5400000,
// "hours") gives 1.5. A day is a fixed 24 hours, whatever the clocks do in the time zone.
LangValue dateDiff(const Args& a, const LangContext&) {
    if (a[0].isNull() || a[1].isNull()) return LangValue::null();
    const double to = toNumber(a[1]);
    const double from = toNumber(a[0]);
    const std::string raw = valueToText(a[2]);
    const std::string unit = core::lowerAscii(trimWhitespace(raw));
    double ms = 0;
    if (unit == "ms" || unit == "millisecond" || unit == "milliseconds") ms = 1;
    else if (unit == "s" || unit == "second" || unit == "seconds") ms = 1000;
    else if (unit == "minute" || unit == "minutes") ms = 60000;
    else if (unit == "hour" || unit == "hours") ms = 3600000;
    else if (unit == "day" || unit == "days") ms = 86400000;
    else
        throw LangError{"E_ARGS", "dateDiff unit must be ms, seconds, minutes, hours or days, got \"" + raw + "\""};
    return num((to - from) / ms);
}

// Built once on first use and not changed afterwards. findBuiltin hands out pointers into this
// vector and builtinTable a view of it, so adding or removing entries at run time would leave them
// dangling.
const std::vector<BuiltinFunction>& table() {
    static const std::vector<BuiltinFunction> entries = {
        {"abs", 1, 1, &unary<fAbs>},
        {"ceil", 1, 1, &unary<fCeil>},
        {"floor", 1, 1, &unary<fFloor>},
        {"sqrt", 1, 1, &unary<fSqrt>},
        {"exp", 1, 1, &unary<fExp>},
        {"log", 1, 1, &unary<fLog>},
        {"sin", 1, 1, &unary<fSin>},
        {"cos", 1, 1, &unary<fCos>},
        {"tan", 1, 1, &unary<fTan>},
        {"asin", 1, 1, &unary<fAsin>},
        {"acos", 1, 1, &unary<fAcos>},
        {"atan", 1, 1, &unary<fAtan>},
        {"sign", 1, 1, &unary<fSign>},
        {"trunc", 1, 1, &truncFn},
        {"round", 1, 1, &unary<fRound>},
        {"roundDec", 2, 2, &roundDec},
        {"pow", 2, 2, &powFn},
        {"min", 1, -1, &minMax<true>},
        {"max", 1, -1, &minMax<false>},
        {"clamp", 3, 3, &clamp},
        {"clampVal", 3, 3, &clamp},
        {"if", 3, 3, nullptr},
        {"iif", 3, 3, nullptr},
        {"coalesce", 1, -1, nullptr},
        {"isNull", 1, 1, &isNullFn},
        {"isEmpty", 1, 1, &isEmptyFn},
        {"isNaN", 1, 1, &isNaNFn},
        {"toInt", 1, 1, &truncFn},
        {"toDouble", 1, 1, &unary<fSame>},
        {"number", 1, 1, &unary<fSame>},
        {"toBool", 1, 1, &toBool},
        {"toString", 1, 1, &toStringFn},
        {"concat", 1, -1, &concat},
        {"len", 1, 1, &len},
        {"length", 1, 1, &len},
        {"substring", 2, 3, &substring},
        {"uppercase", 1, 1, &uppercase},
        {"lowercase", 1, 1, &lowercase},
        {"trim", 1, 1, &trim},
        {"ltrim", 1, 1, &ltrim},
        {"rtrim", 1, 1, &rtrim},
        {"replace", 3, 3, &replace},
        {"startsWith", 2, 2, &startsWith},
        {"endsWith", 2, 2, &endsWith},
        {"contains", 2, 2, &contains},
        {"indexOf", 2, 2, &indexOf},
        {"padLeft", 2, 3, &pad<true>},
        {"padRight", 2, 3, &pad<false>},
        {"repeat", 2, 2, &repeat},
        {"bitAnd", 2, 2, &bitBinary<0>},
        {"bitOr", 2, 2, &bitBinary<1>},
        {"bitXor", 2, 2, &bitBinary<2>},
        {"bitNot", 1, 1, &bitNot},
        {"bitShift", 2, 2, &bitShift},
        {"now", 0, 0, &now},
        {"toDate", 1, 1, &unary<fSame>},
        {"year", 1, 1, &dateField<0>},
        {"month", 1, 1, &dateField<1>},
        {"day", 1, 1, &dateField<2>},
        {"hour", 1, 1, &dateField<3>},
        {"minute", 1, 1, &dateField<4>},
        {"second", 1, 1, &dateField<5>},
        {"dateFormat", 2, 2, &dateFormat},
        {"dateDiff", 3, 3, &dateDiff},
    };
    return entries;
}

}  // namespace

std::span<const BuiltinFunction> builtinTable() { return table(); }

const BuiltinFunction* findBuiltin(std::string_view name) {
    // Built on the first lookup; C++ makes that initialization run once even with several threads.
    // Keys are lowercased like the name searched for, and emplace keeps the first entry, so a
    // later name differing only in letter case could not be found.
    static const auto index = [] {
        std::unordered_map<std::string, const BuiltinFunction*> map;
        for (const auto& entry : table()) map.emplace(core::lowerAscii(std::string(entry.name)), &entry);
        return map;
    }();
    const auto it = index.find(core::lowerAscii(std::string(name)));
    return it == index.end() ? nullptr : it->second;
}

}  // namespace arvane::transforms
