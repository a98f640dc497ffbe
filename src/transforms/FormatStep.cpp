/*
 * Turns a number, or text that reads as one, into display text under a number or date pattern;
 * other input passes through unchanged. applyFormatStep picks the route from the unquoted
 * characters of the pattern. On the number route the pattern is cut at its first unquoted
 * semicolon, each section is split into prefix, digit core and suffix, and the value is scaled,
 * rounded to decimal digits, then padded, signed and grouped. Padding and sign depend on the
 * rounded digits, so rounding has to come first.
 */
#include "transforms/FormatStep.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "transforms/DatePattern.h"
#include "transforms/LangValue.h"
#include "transforms/TextHelpers.h"

namespace arvane::transforms {

namespace {

constexpr std::string_view kPerMille = "\xE2\x80\xB0";
constexpr std::string_view kDateLetters = "yMdHhmsSaE";

bool allZeros(const std::string& s) { return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; }); }

// Shortest round-trip digits of a > 0 and the decimal exponent of the first one.
void shortestDigits(double a, std::string& digits, int& exponent) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, a, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const auto ePos = sci.find('e');
    digits.clear();
    for (const char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    // from_chars accepts a minus sign but no plus, so the plus of e+03 is stepped over.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
}

// Moves the decimal point in text: 12345 with power -3 is parsed as 12345e-3, or 12.345.
// Multiplying by a power of ten could add a binary error before rounding.
double mantissa(const std::string& digits, int power) {
    std::string text = digits + "e" + std::to_string(power);
    return decimalTextToDouble(text);
}

int count(const std::string& s, std::string_view chars) {
    return static_cast<int>(std::count_if(s.begin(), s.end(), [&](char c) { return chars.find(c) != std::string_view::npos; }));
}

}  // namespace

std::pair<std::string, std::string> fixedDigits(double a, int fractionDigits) {
    // The largest double has 309 integer digits; with the point and 100 fraction digits that makes
    // 410 characters, which fits.
    char buffer[512];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, a, std::chars_format::fixed, 100);
    const std::string text(buffer, written.ptr);
    const auto point = text.find('.');
    std::string integer = text.substr(0, point);
    const std::string fraction = text.substr(point + 1);
    const auto n = static_cast<std::size_t>(std::clamp(fractionDigits, 0, 100));
    std::string kept = fraction.substr(0, n);
    const std::string rest = fraction.substr(n);
    bool up = false;
    if (!rest.empty()) {
        if (rest[0] > '5') {
            up = true;
        } else if (rest[0] == '5') {
            // A tie is a 5 followed by nothing but zeros. The last kept digit then decides, and an
            // odd one rounds up: 0.125 to two digits gives 0.12, 0.375 gives 0.38, and 2.5 to none
            // gives 2.
            const bool exactHalf = allZeros(rest.substr(1));
            if (!exactHalf) up = true;
            else if (n > 0) up = (kept.back() - '0') % 2 == 1;
            else up = (integer.back() - '0') % 2 == 1;
        }
    }
    if (up) {
        // The carry can cross the point, so both parts are incremented as one string. For 9.99 to
        // one digit, 99 turns into 100, which is cut back into 10 and 0.
        std::string all = integer + kept;
        int i = static_cast<int>(all.size()) - 1;
        while (i >= 0 && all[static_cast<std::size_t>(i)] == '9') all[static_cast<std::size_t>(i--)] = '0';
        if (i < 0) all.insert(all.begin(), '1');
        else ++all[static_cast<std::size_t>(i)];
        integer = all.substr(0, all.size() - n);
        kept = all.substr(all.size() - n);
    }
    return {integer, kept};
}

// Walks the section once, from prefix to core to suffix and never back, so a 0 or # after the core
// has ended is plain suffix text.
NumberPatternSection parseNumberPatternSection(const std::string& section) {
    enum class State { Prefix, Core, Suffix };
    NumberPatternSection out;
    State state = State::Prefix;
    bool quoting = false;
    const auto literal = [&](std::string_view s) { (state == State::Prefix ? out.prefix : out.suffix) += s; };
    std::size_t i = 0;
    while (i < section.size()) {
        const char c = section[i];
        if (c == '\'') {
            if (i + 1 == section.size()) break;
            if (section[i + 1] == '\'') {
                literal("'");
                i += 2;
            } else {
                quoting = !quoting;
                ++i;
            }
            // An apostrophe ends the core, so in 0'x'0 the second 0 is literal.
            if (state == State::Core) state = State::Suffix;
            continue;
        }
        if (quoting) {
            literal(std::string_view(&section[i], 1));
            ++i;
            continue;
        }
        const bool perMille = section.compare(i, kPerMille.size(), kPerMille) == 0;
        if (state == State::Prefix) {
            if (c == '#' || c == '0') {
                out.core += c;
                state = State::Core;
            } else if (c == '%') {
                out.percent = true;
                out.prefix += '%';
            } else if (perMille) {
                out.perMille = true;
                out.prefix += kPerMille;
                i += kPerMille.size();
                continue;
            } else {
                out.prefix += c;
            }
            ++i;
            continue;
        }
        if (state == State::Core) {
            // E belongs to the core only with a 0 right after it; otherwise it starts the suffix.
            if (c == 'E' && i + 1 < section.size() && section[i + 1] == '0') {
                out.core += 'E';
                ++i;
                while (i < section.size() && section[i] == '0') out.core += section[i++];
                continue;
            }
            if (c == '#' || c == '0' || c == ',' || c == '.') {
                out.core += c;
                ++i;
                continue;
            }
            if (c == '%') {
                out.percent = true;
                out.suffix += '%';
                state = State::Suffix;
                ++i;
                continue;
            }
            // No continue here: the character that ends the core is handled below as the first of
            // the suffix.
            state = State::Suffix;
        }
        if (c == '%') {
            out.percent = true;
            out.suffix += '%';
        } else if (perMille) {
            out.perMille = true;
            out.suffix += kPerMille;
            i += kPerMille.size();
            continue;
        } else {
            out.suffix += c;
        }
        ++i;
    }
    return out;
}

std::string formatNumberPattern(const std::string& pattern, double v) {
    std::size_t split = std::string::npos;
    bool quoting = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\'') quoting = !quoting;
        else if (pattern[i] == ';' && !quoting) {
            split = i;
            break;
        }
    }
    const NumberPatternSection positive = parseNumberPatternSection(pattern.substr(0, split));
    if (positive.core.empty())
        throw LangError{"E_FORMAT", "format pattern \"" + pattern + "\" has no digit placeholder (0 or #)"};
    const bool hasNegative = split != std::string::npos;
    // Only the prefix and suffix of the negative section are used; digits, grouping and scaling
    // come from the positive one.
    const NumberPatternSection negativeSection =
        hasNegative ? parseNumberPatternSection(pattern.substr(split + 1)) : NumberPatternSection{};
    // NaN and infinities have no digits to lay out, so prefix and suffix are skipped too.
    if (!std::isfinite(v)) return numberToText(v);

    std::string core = positive.core;
    int exponentWidth = -1;
    if (const auto e = core.find('E'); e != std::string::npos) {
        exponentWidth = static_cast<int>(core.size() - e - 1);
        core.erase(e);
    }
    const auto point = core.find('.');
    const std::string intPattern = core.substr(0, point);
    const std::string fracPattern = point == std::string::npos ? std::string() : core.substr(point + 1);
    // For #,##0.00 this gives at most 4 and at least 1 integer digits, exactly 2 fraction digits,
    // and groups of 3 from the placeholders after the last comma.
    const int maxInt = count(intPattern, "0#");
    const int minInt = count(intPattern, "0");
    const int maxFrac = count(fracPattern, "0#");
    const int minFrac = count(fracPattern, "0");
    int grouping = 0;
    if (const auto comma = intPattern.rfind(','); comma != std::string::npos && comma + 1 < intPattern.size())
        grouping = count(intPattern.substr(comma + 1), "0#");

    // Scaled before rounding, so 0.1256 under 0.0% gives 12.6%.
    if (positive.percent) v *= 100;
    else if (positive.perMille) v *= 1000;
    bool negative = v < 0;
    const double a = std::fabs(v);

    std::string intDigits;
    std::string fracDigits;
    std::string exponentText;
    if (exponentWidth < 0) {
        std::tie(intDigits, fracDigits) = fixedDigits(a, maxFrac);
    } else {
        int shown = 0;
        if (a == 0) {
            intDigits = "0";
            fracDigits = std::string(static_cast<std::size_t>(maxFrac), '0');
        } else {
            std::string digits;
            int e = 0;
            shortestDigits(a, digits, e);
            // k is the number of integer digits to show. For 12345 under 0.00E00, e is 4 and shown
            // is 4, which leads to 1.23E04.
            int k = std::max(minInt, 1);
            shown = e - (k - 1);
            if (k < maxInt) {
                // With optional # places the exponent is held to multiples of maxInt: 12345 under
                // ##0.0E0 gives 12.3E3. Negative exponents need floor: -4 over 3 must give -2,
                // where integer division gives -1. Setting k to 0 turns off the carry test below.
                shown = maxInt * static_cast<int>(std::floor(static_cast<double>(e) / maxInt));
                k = 0;
            }
            const int nd = static_cast<int>(digits.size());
            std::tie(intDigits, fracDigits) = fixedDigits(mantissa(digits, e - shown - nd + 1), maxFrac);
            // Rounding can add an integer digit: 9.999 under 0.00E0 first gives 10.00. The
            // exponent goes up by one and the mantissa is rebuilt from the digits as 0.9999, which
            // gives 1.00E1.
            if (k > 0 && static_cast<int>(intDigits.size()) > k) {
                ++shown;
                std::tie(intDigits, fracDigits) = fixedDigits(mantissa(digits, e - shown - nd + 1), maxFrac);
            }
        }
        std::string magnitude = std::to_string(std::abs(shown));
        if (static_cast<int>(magnitude.size()) < exponentWidth)
            magnitude.insert(0, static_cast<std::size_t>(exponentWidth) - magnitude.size(), '0');
        exponentText = std::string("E") + (shown < 0 ? "-" : "") + magnitude;
    }

    while (static_cast<int>(fracDigits.size()) > minFrac && fracDigits.back() == '0') fracDigits.pop_back();
    // Leading zeros go first and the required ones come back below: 0.5 is .5 under #.0 but 0.5
    // under 0.0.
    intDigits.erase(0, intDigits.find_first_not_of('0') == std::string::npos ? intDigits.size()
                                                                             : intDigits.find_first_not_of('0'));
    if (static_cast<int>(intDigits.size()) < minInt)
        intDigits.insert(0, static_cast<std::size_t>(minInt) - intDigits.size(), '0');

    // A value that rounds to zeros loses its minus sign, so -0.001 under 0.00 gives 0.00. With no
    // digits left, as for 0 under #, a single 0 is shown.
    if (intDigits.empty() && fracDigits.empty()) {
        intDigits = "0";
        negative = false;
    } else if (intDigits.empty()) {
        if (allZeros(fracDigits)) negative = false;
    } else if (allZeros(intDigits) && allZeros(fracDigits)) {
        negative = false;
    }

    if (grouping > 0 && static_cast<int>(intDigits.size()) > grouping) {
        std::string grouped;
        const std::size_t len = intDigits.size();
        for (std::size_t i = 0; i < len; ++i) {
            if (i > 0 && (len - i) % static_cast<std::size_t>(grouping) == 0) grouped += ',';
            grouped += intDigits[i];
        }
        intDigits = std::move(grouped);
    }

    std::string number = intDigits;
    if (!fracDigits.empty()) number += "." + fracDigits;
    number += exponentText;
    // The negative section brings its own sign: -1234 under $#,##0;($#,##0) gives ($1,234).
    // Without one the minus goes before the prefix, as in -$1,234.
    if (negative && hasNegative) return negativeSection.prefix + number + negativeSection.suffix;
    if (negative) return "-" + positive.prefix + number + positive.suffix;
    return positive.prefix + number + positive.suffix;
}

nlohmann::json applyFormatStep(const FormatTransformConfig& config, const nlohmann::json& input,
                               const std::string& timeZone) {
    if (trimWhitespace(config.pattern).empty()) return input;
    const LangValue value = jsonToLangValue(input);
    double number = 0;
    if (value.type == LangValue::Type::Number) number = value.number;
    else if (value.type != LangValue::Type::String || !parseNumberText(value.text, number)) return input;

    // One unquoted 0 or # makes this a number pattern even beside date letters, or the E of
    // 0.00E00 would choose the date route. A pattern with neither goes to the number route, which
    // throws E_FORMAT.
    bool quoting = false;
    bool placeholder = false;
    bool dateLetter = false;
    for (const char c : config.pattern) {
        if (c == '\'') quoting = !quoting;
        else if (quoting) continue;
        else if (c == '0' || c == '#') placeholder = true;
        else if (kDateLetters.find(c) != std::string_view::npos) dateLetter = true;
    }
    if (!placeholder && dateLetter) {
        auto text = formatDatePattern(config.pattern, timeZone, number);
        if (!text) return input;
        return *text;
    }
    return formatNumberPattern(config.pattern, number);
}

}  // namespace arvane::transforms
