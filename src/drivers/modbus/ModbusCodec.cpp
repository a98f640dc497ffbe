// The stateless parts of ModbusDriver: endpoint and address syntax, and the
// conversion between tag values and registers.
#include <algorithm>

#include "core/base/Ascii.h"
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "drivers/modbus/ClickAddress.h"
#include "drivers/modbus/ModbusDriver.h"

namespace arvane::drivers {

namespace {

// Digits only, nothing else; false when empty or above maxValue.
bool parseDecimal(std::string_view text, unsigned long long maxValue, unsigned long long& out) {
    if (text.empty()) return false;
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so value stays near maxValue and cannot wrap for the limits
        // used here, however long the text is. On failure out is left as it was.
        if (value > maxValue) return false;
    }
    out = value;
    return true;
}

// The match is exact and in lower case; parseAddress lowers the text before it asks.
std::optional<ModbusValueType> valueTypeFromText(const std::string& text) {
    static constexpr std::pair<const char*, ModbusValueType> kNames[] = {
        {"int16", ModbusValueType::Int16},     {"uint16", ModbusValueType::UInt16},
        {"int32", ModbusValueType::Int32},     {"uint32", ModbusValueType::UInt32},
        {"float32", ModbusValueType::Float32}, {"bool", ModbusValueType::Bool},
        {"int64", ModbusValueType::Int64},     {"uint64", ModbusValueType::UInt64},
        {"float64", ModbusValueType::Float64},
    };
    for (const auto& [name, type] : kNames)
        if (text == name) return type;
    return std::nullopt;
}

const char* typeLabel(ModbusValueType type) {
    switch (type) {
        case ModbusValueType::Int16: return "Int16";
        case ModbusValueType::UInt16: return "UInt16";
        case ModbusValueType::Int32: return "Int32";
        case ModbusValueType::UInt32: return "UInt32";
        case ModbusValueType::Float32: return "Float32";
        case ModbusValueType::Bool: return "Bool";
        case ModbusValueType::Int64: return "Int64";
        case ModbusValueType::UInt64: return "UInt64";
        case ModbusValueType::Float64: return "Float64";
    }
    // Reached only by a number cast to the enum that matches none of its values.
    return "?";
}

// A finite whole double inside [lo, hi) as a signed 64-bit integer.
bool wholeDoubleIn(double v, double lo, double hiExclusive, long double& out) {
    // The upper bound is exclusive because 2^63 and 2^64 are exact doubles while the largest
    // 64-bit integers are not. Converting a double at or above the bound to the integer type would
    // be undefined, so the test has to come before any cast.
    if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v >= hiExclusive) return false;
    out = static_cast<long double>(v);
    return true;
}

// The value as an integer bit pattern for an integer type, or nothing when it
// does not fit.
std::optional<std::uint64_t> integerPattern(ModbusValueType type, const core::TagValue& value) {
    // The bounds form a half-open range [lo, hiExclusive), which lets all six integer types share
    // the same comparisons.
    long double lo = 0;
    long double hiExclusive = 0;
    switch (type) {
        case ModbusValueType::Int16: lo = -32768.0L; hiExclusive = 32768.0L; break;
        case ModbusValueType::UInt16: lo = 0; hiExclusive = 65536.0L; break;
        case ModbusValueType::Int32: lo = -2147483648.0L; hiExclusive = 2147483648.0L; break;
        case ModbusValueType::UInt32: lo = 0; hiExclusive = 4294967296.0L; break;
        case ModbusValueType::Int64: lo = -9223372036854775808.0L; hiExclusive = 9223372036854775808.0L; break;
        case ModbusValueType::UInt64: lo = 0; hiExclusive = 18446744073709551616.0L; break;
        // Bool and the float types have no integer pattern; encodeRegisters handles them before it
        // gets here.
        default: return std::nullopt;
    }
    // A bool fits every integer type as 1 or 0, so it needs no range check.
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1u : 0u;
    if (std::holds_alternative<std::int32_t>(value) || std::holds_alternative<std::int64_t>(value)) {
        const std::int64_t v = std::holds_alternative<std::int32_t>(value) ? std::get<std::int32_t>(value)
                                                                          : std::get<std::int64_t>(value);
        // A signed source cannot reach the top of the unsigned 64-bit range, so only its sign can
        // rule it out.
        if (type == ModbusValueType::UInt64) {
            if (v < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v);
        }
        if (static_cast<long double>(v) < lo || static_cast<long double>(v) >= hiExclusive) return std::nullopt;
        // A negative value is sign-extended to 64 bits and encodeRegisters keeps only the low
        // words: -2 for an Int16 target ends as 0xFFFE.
        return static_cast<std::uint64_t>(v);
    }
    double d = 0;
    if (const auto* f = std::get_if<float>(&value)) d = *f;
    else if (const auto* dd = std::get_if<double>(&value)) d = *dd;
    else return std::nullopt;
    long double whole = 0;
    // A fractional value is refused rather than rounded: 12.0 fits an Int16 target, 12.5 does not,
    // and neither does 32768.0.
    if (!wholeDoubleIn(d, static_cast<double>(lo), static_cast<double>(hiExclusive), whole)) return std::nullopt;
    // Converting a negative floating value straight to an unsigned type is undefined, so it goes
    // through the signed type, which gives the two's complement pattern.
    if (whole < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
    return static_cast<std::uint64_t>(whole);
}

// Gives nothing for a value that is neither bool nor number. An int64 beyond 2^53 may be rounded
// here, which is why the Float32 path below goes back to the original integer.
std::optional<double> numericValue(const core::TagValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    if (const auto* i = std::get_if<std::int32_t>(&value)) return static_cast<double>(*i);
    if (const auto* l = std::get_if<std::int64_t>(&value)) return static_cast<double>(*l);
    if (const auto* f = std::get_if<float>(&value)) return static_cast<double>(*f);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

void swapBytes(std::vector<std::uint16_t>& registers) {
    for (auto& r : registers) r = static_cast<std::uint16_t>((r << 8) | (r >> 8));
}

}  // namespace

void swapRegisterBytes(std::vector<std::uint16_t>& registers) {
    swapBytes(registers);
}

std::optional<ModbusEndpoint> ModbusDriver::parseEndpoint(std::string_view text) {
    const std::string endpoint(text);
    constexpr std::string_view kTcp = "modbus-tcp://";
    constexpr std::string_view kRtu = "modbus-rtu://";
    const auto reject = [&endpoint](const std::string& reason) -> std::optional<ModbusEndpoint> {
        spdlog::error("[ModbusDriver] Rejected endpoint '{}' — {}", endpoint, reason);
        return std::nullopt;
    };

    ModbusEndpoint settings;
    // substr with a count beyond the end just returns a shorter piece, so a text shorter than the
    // scheme compares unequal instead of throwing.
    if (text.substr(0, kTcp.size()) == kTcp) {
        settings.transport = static_cast<std::int32_t>(ModbusTransport::Tcp);
        const std::string_view rest = text.substr(kTcp.size());
        if (rest.empty()) return reject("missing host");
        // The host ends at the first colon and everything after it has to be the port.
        const auto colon = rest.find(':');
        std::string_view host = rest;
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            const std::string_view portText = rest.substr(colon + 1);
            unsigned long long port = 0;
            // Port 0 passes the digit check but is no port to connect to. An empty port, as in
            // host: with nothing behind it, already fails in parseDecimal.
            if (!parseDecimal(portText, 65535, port) || port == 0)
                return reject(fmt::format("invalid port '{}'", portText));
            settings.port = static_cast<std::uint16_t>(port);
        }
        if (host.empty()) return reject("empty host");
        settings.host = std::string(host);
        return settings;
    }
    if (text.substr(0, kRtu.size()) != kRtu) return reject("expected modbus-tcp:// or modbus-rtu:// scheme");

    settings.transport = static_cast<std::int32_t>(ModbusTransport::Rtu);
    const std::string_view rest = text.substr(kRtu.size());
    if (rest.empty()) return reject("missing serial device");
    const auto question = rest.find('?');
    // Without a query the whole remainder is the device path and the line settings keep their
    // defaults.
    if (question == std::string_view::npos) {
        settings.serialDevice = std::string(rest);
        return settings;
    }
    if (question == 0) return reject("empty serial device");
    settings.serialDevice = std::string(rest.substr(0, question));
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // The query moves on before the piece is examined, so the continue for an empty piece, as
        // in a double &, still makes progress.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        // A key without = gets an empty value, which each known key refuses. A key given twice is
        // not an error; the later value wins.
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        unsigned long long number = 0;
        if (key == "baud") {
            if (!parseDecimal(value, std::numeric_limits<std::int32_t>::max(), number) || number == 0)
                return reject(fmt::format("invalid baud '{}'", value));
            settings.baud = static_cast<std::int32_t>(number);
        } else if (key == "parity") {
            // The letter may be in either case, unlike the key names. The codes 0, 1 and 2 for
            // none, even and odd are handed on to the serial port settings.
            const std::string p = core::upperAscii(value);
            if (p == "N") settings.parity = 0;
            else if (p == "E") settings.parity = 1;
            else if (p == "O") settings.parity = 2;
            else return reject(fmt::format("invalid parity '{}'", value));
        } else if (key == "dataBits") {
            // parseDecimal checks the upper limit and the second test the lower one, which leaves
            // 5 to 8.
            if (!parseDecimal(value, 8, number) || number < 5) return reject(fmt::format("invalid dataBits '{}'", value));
            settings.dataBits = static_cast<std::uint8_t>(number);
        } else if (key == "stopBits") {
            if (!parseDecimal(value, 2, number) || number < 1) return reject(fmt::format("invalid stopBits '{}'", value));
            settings.stopBits = static_cast<std::uint8_t>(number);
        } else {
            // An unknown key is an error, so a misspelt setting does not silently fall back to its
            // default.
            return reject(fmt::format("unknown query param '{}'", key));
        }
    }
    return settings;
}

// Reads an area prefix, an offset and an optional type, as in HR100:float32; prefix and type may
// be in either case. The offset goes to the device as written, zero-based and without any
// 40001-style base, so HR100 asks for offset 100.
std::optional<ModbusAddress> ModbusDriver::parseAddress(std::string_view text) {
    const std::string address(text);
    if (text.empty()) {
        spdlog::error("[ModbusDriver] Rejected empty address");
        return std::nullopt;
    }
    const auto colon = text.find(':');
    const std::string_view location = text.substr(0, colon);
    const bool hasType = colon != std::string_view::npos;
    const std::string typeText = hasType ? core::lowerAscii(text.substr(colon + 1)) : std::string{};

    ModbusAddress result;
    std::string_view offsetText;
    const auto upper = core::upperAsciiChar;
    const std::string_view headView = location.substr(0, 2);
    // Padded with NULs, so a location of one character or none gives a shorter string that matches
    // no two-letter prefix.
    const char head[3] = {headView.size() > 0 ? upper(headView[0]) : '\0', headView.size() > 1 ? upper(headView[1]) : '\0', '\0'};
    if (std::string_view(head) == "HR") {
        result.area = ModbusArea::HoldingRegister;
        offsetText = location.substr(2);
    } else if (std::string_view(head) == "IR") {
        result.area = ModbusArea::InputRegister;
        offsetText = location.substr(2);
    } else if (std::string_view(head) == "DI") {
        result.area = ModbusArea::DiscreteInput;
        offsetText = location.substr(2);
    } else if (!location.empty() && (location[0] == 'C' || location[0] == 'c')) {
        result.area = ModbusArea::Coil;
        // Only one letter is cut off, so a text such as CT5 leaves T5 and is refused as an offset.
        offsetText = location.substr(1);
    } else {
        spdlog::error("[ModbusDriver] Rejected address '{}' — unknown area prefix (expected HR/IR/C/DI)", address);
        return std::nullopt;
    }
    if (offsetText.empty()) {
        spdlog::error("[ModbusDriver] Rejected address '{}' — missing offset", address);
        return std::nullopt;
    }
    unsigned long long offset = 0;
    if (!parseDecimal(offsetText, 65535, offset)) {
        spdlog::error("[ModbusDriver] Rejected address '{}' — offset must be an integer 0-65535", address);
        return std::nullopt;
    }
    result.offset = static_cast<std::uint16_t>(offset);

    if (!hasType) {
        // Without a type a bit area is read as Bool and a register as a signed 16-bit value.
        result.type = isBitArea(result.area) ? ModbusValueType::Bool : ModbusValueType::Int16;
    } else {
        const auto type = valueTypeFromText(typeText);
        if (!type) {
            spdlog::error("[ModbusDriver] Rejected address '{}' — unknown type '{}'", address, typeText);
            return std::nullopt;
        }
        // Area and type have to agree, since bits and registers use different function codes and
        // different reply parsers. For a bit area an explicit :bool is allowed but changes
        // nothing.
        if (*type == ModbusValueType::Bool && !isBitArea(result.area)) {
            spdlog::error("[ModbusDriver] Rejected address '{}' — bool type not allowed on register areas (HR/IR)",
                          address);
            return std::nullopt;
        }
        if (*type != ModbusValueType::Bool && isBitArea(result.area)) {
            spdlog::error(
                "[ModbusDriver] Rejected address '{}' — coil/discrete-input areas are implicitly bool, explicit type "
                "'{}' not allowed",
                address, typeText);
            return std::nullopt;
        }
        result.type = *type;
    }
    // A value must fit inside the 16-bit register space; a wrapped request
    // would read or write registers the user never named.
    const int width = addressWidth(result);
    // The last register counts, not the first: HR65534:int32 ends at 65535 and passes,
    // HR65535:int32 would need 65536 and is refused.
    if (static_cast<long>(result.offset) + width - 1 > 65535) {
        spdlog::error("[ModbusDriver] Rejected address '{}' — its {} register(s) from offset {} run past 65535",
                      address, width, result.offset);
        return std::nullopt;
    }
    return result;
}

// The one place that chooses between the two address syntaxes. Both end in the same ModbusAddress,
// so reading, planning and writing need not know which dialect the text came from.
std::optional<ModbusAddress> ModbusDriver::parseAddressForDialect(ModbusDialect dialect, std::string_view text) {
    if (dialect != ModbusDialect::Click) return parseAddress(text);
    const auto click = parseClickAddress(text);
    if (!click.ok) {
        spdlog::error("[ModbusDriver] Rejected CLICK address {}", click.error);
        return std::nullopt;
    }
    // The writable flag is dropped here without loss: parseClickAddress reports a writable address
    // only in a coil or holding register area and a read-only one only in an input area.
    return ModbusAddress{click.area, click.offset, click.valueType};
}

// Turns a value into the registers to send, in the order they go on the wire. The value first
// becomes a bit pattern in the low bits of a 64-bit word, which is then cut into 16-bit words and
// reordered. It refuses a value rather than clamp it. writeRefusal calls it as a trial run and
// writeTag for the real request, so both judge a value alike.
bool ModbusDriver::encodeRegisters(ModbusValueType type, std::int32_t wordOrder, std::int32_t byteOrder,
                                   const core::TagValue& value, std::vector<std::uint16_t>& out) {
    if (std::holds_alternative<std::string>(value)) {
        spdlog::error("[ModbusDriver] Cannot write a string value to a Modbus register");
        return false;
    }
    // From here on a refusal leaves out empty; the string refusal above leaves it as it was.
    out.clear();
    const auto typeCode = static_cast<std::int32_t>(type);
    // Codes outside 0 to 8 are refused without a log line, before registerWidth or typeLabel gets
    // to see them.
    if (typeCode < 0 || typeCode > 8) return false;
    if (type == ModbusValueType::Bool) {
        spdlog::error("[ModbusDriver] encodeRegisters() called with Bool type — coils use a separate path");
        return false;
    }

    std::uint64_t pattern = 0;
    bool fits = true;
    if (type == ModbusValueType::Float32) {
        const auto v = numericValue(value);
        // Whole numbers skip the range test because even the largest int64, about 9.2e18, is far
        // below the float limit. Any other source must be finite and within the largest float, as
        // it would otherwise turn into an infinity on the device. Precision is not checked:
        // 16777217 is sent as 16777216.
        const bool isInteger = std::holds_alternative<std::int32_t>(value) || std::holds_alternative<std::int64_t>(value) ||
                               std::holds_alternative<bool>(value);
        if (!v || (!isInteger && (!std::isfinite(*v) || std::fabs(*v) > 3.4028234663852886e38))) {
            fits = false;
        } else {
            float f = 0;
            // Converting the integer directly rounds once; going through the double from
            // numericValue could round twice and end on a neighbouring float.
            if (const auto* l = std::get_if<std::int64_t>(&value)) f = static_cast<float>(*l);
            else f = static_cast<float>(*v);
            pattern = std::bit_cast<std::uint32_t>(f);
        }
    } else if (type == ModbusValueType::Float64) {
        const auto v = numericValue(value);
        // Everything that is neither float nor double counts as an integer here, which holds
        // because a value that is no number has already failed the test of v.
        const bool isInteger = !std::holds_alternative<float>(value) && !std::holds_alternative<double>(value);
        if (!v || (!isInteger && !std::isfinite(*v))) {
            fits = false;
        } else {
            double d = *v;
            if (const auto* l = std::get_if<std::int64_t>(&value)) d = static_cast<double>(*l);
            pattern = std::bit_cast<std::uint64_t>(d);
        }
    } else {
        const auto p = integerPattern(type, value);
        if (!p) fits = false;
        else pattern = *p;
    }
    if (!fits) {
        spdlog::error(
            "[ModbusDriver] Refusing to write a value that does not fit a {} register target (out of range, "
            "fractional, or not finite)",
            typeLabel(type));
        return false;
    }

    const int width = registerWidth(type);
    std::vector<std::uint16_t> words;  // most significant first
    // Cuts the pattern from the top word down. The Int32 value 0x12345678 gives 0x1234, 0x5678;
    // word order 1 makes it 0x5678, 0x1234, and byte order 1 on top of that 0x7856, 0x3412.
    for (int i = width - 1; i >= 0; --i) words.push_back(static_cast<std::uint16_t>((pattern >> (16 * i)) & 0xFFFF));
    if (wordOrder == 1) std::reverse(words.begin(), words.end());
    if (byteOrder == 1) swapBytes(words);
    out = std::move(words);
    return true;
}

core::TagValue ModbusDriver::decodeRegisters(ModbusValueType type, std::int32_t wordOrder, std::int32_t byteOrder,
                                             const std::vector<std::uint16_t>& registers) {
    // Forwards to the pointer version, which lets the batch read decode straight from its shared
    // buffer without a copy.
    return decodeRegisters(type, wordOrder, byteOrder, registers.data(), registers.size());
}

// The reverse of encodeRegisters: it undoes word and byte order while it collects the words into
// one pattern, then reinterprets the pattern by type. The caller has to place data at the first
// register of the value.
core::TagValue ModbusDriver::decodeRegisters(ModbusValueType type, std::int32_t wordOrder, std::int32_t byteOrder,
                                             const std::uint16_t* data, std::size_t count) {
    if (type == ModbusValueType::Bool) {
        spdlog::error("[ModbusDriver] decodeRegisters() called with Bool type — coils use a separate path");
        return core::TagValue{};
    }
    const int width = registerWidth(type);
    // Too few registers give an empty value instead of a read past the end; surplus ones are
    // ignored.
    if (static_cast<int>(count) < width) return core::TagValue{};
    std::uint64_t pattern = 0;
    for (int i = 0; i < width; ++i) {
        // Most significant word first: the first register for big word order,
        // the last one for little.
        std::uint16_t w = data[wordOrder == 1 ? width - 1 - i : i];
        if (byteOrder == 1) w = static_cast<std::uint16_t>((w << 8) | (w >> 8));
        // Shifting before adding makes the first word taken the most significant: 0x1234 and then
        // 0x5678 become 0x12345678.
        pattern = (pattern << 16) | w;
    }

    switch (type) {
        // The cast to the signed 16-bit type restores the sign before widening, so 0xFFFE becomes
        // -2 and not 65534.
        case ModbusValueType::Int16: return static_cast<std::int32_t>(static_cast<std::int16_t>(pattern));
        case ModbusValueType::UInt16: return static_cast<std::int32_t>(pattern & 0xFFFF);
        // Both 32-bit types come back as int64, the signed one sign-extended, so a reader sees the
        // same alternative for either.
        case ModbusValueType::Int32: return static_cast<std::int64_t>(static_cast<std::int32_t>(pattern));
        case ModbusValueType::UInt32: return static_cast<std::int64_t>(pattern & 0xFFFFFFFFu);
        case ModbusValueType::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
        case ModbusValueType::Int64: return static_cast<std::int64_t>(pattern);
        case ModbusValueType::UInt64:
            // The value is returned as a signed int64, so anything above 2^63 - 1 is reported as
            // that maximum. A larger number can be written from a double, yet it reads back
            // clamped.
            if (pattern > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                spdlog::warn("[ModbusDriver] UInt64 value {} exceeds int64 range — clamping", pattern);
                return std::numeric_limits<std::int64_t>::max();
            }
            return static_cast<std::int64_t>(pattern);
        case ModbusValueType::Float64: return std::bit_cast<double>(pattern);
        default: return core::TagValue{};
    }
}

}  // namespace arvane::drivers
