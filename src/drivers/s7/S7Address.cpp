#include "drivers/s7/S7Address.h"

#include <string>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "drivers/DriverSupport.h"

namespace arvane::drivers {

std::uint32_t s7TypeSize(S7DataType type) {
    switch (type) {
        case S7DataType::Bit:
        case S7DataType::Byte: return 1;
        case S7DataType::Int:
        case S7DataType::Word: return 2;
        case S7DataType::Real:
        case S7DataType::DInt: return 4;
    }
    return 0;
}

namespace {

std::optional<S7Address> reject(std::string_view address, std::string_view why) {
    spdlog::error("[S7Address] Rejected '{}' — {}", address, why);
    return std::nullopt;
}

bool parseByteOffset(std::string_view text, int& out) {
    int value = 0;
    if (!parseNonNegativeInt(text, value) || value > kS7MaxByteOffset) return false;
    out = value;
    return true;
}

// <byte>.<bit> with the bit below 8.
bool parseByteAndBit(std::string_view text, int& byteOut, int& bitOut) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    int byte = 0;
    int bit = 0;
    if (!parseByteOffset(text.substr(0, dot), byte) || !parseNonNegativeInt(text.substr(dot + 1), bit) || bit > 7)
        return false;
    byteOut = byte;
    bitOut = bit;
    return true;
}

constexpr std::string_view kByteBitText = "invalid byte/bit offset (bit must be 0-7)";

}  // namespace

std::optional<S7DataType> parseWordSuffix(bool hasSuffix, std::string_view suffix, std::string_view address,
                                          std::string_view areaText) {
    if (!hasSuffix) return S7DataType::Int;
    if (suffix == "WORD" || suffix == "UINT") return S7DataType::Word;
    spdlog::error("[S7Address] Rejected '{}' — unknown type suffix ':{}' (only WORD/UINT is supported on {})", address,
                  suffix, areaText);
    return std::nullopt;
}

std::optional<S7Address> S7Address::parse(std::string_view text) {
    if (text.empty()) {
        spdlog::error("[S7Address] Rejected empty address");
        return std::nullopt;
    }
    const std::string upper = core::upperAscii(text);
    const std::string_view all(upper);
    const auto colon = all.find(':');
    const bool hasSuffix = colon != std::string_view::npos;
    const std::string_view main = hasSuffix ? all.substr(0, colon) : all;
    const std::string_view suffix = hasSuffix ? all.substr(colon + 1) : std::string_view{};

    S7Address out;
    auto typed = [&](S7Area area, S7DataType type) {
        out.area = static_cast<std::int32_t>(area);
        out.type = static_cast<std::int32_t>(type);
        return std::optional<S7Address>(out);
    };

    if (main.starts_with("DB")) {
        const auto rest = main.substr(2);
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return reject(text, "expected DB<n>.DB[X|B|W|D]<offset>");
        if (!parseNonNegativeInt(rest.substr(0, dot), out.dbNumber) || out.dbNumber > kS7MaxDbNumber)
            return reject(text, "invalid DB number");
        const auto item = rest.substr(dot + 1);
        if (item.size() <= 2 || !item.starts_with("DB") || std::string_view("XBWD").find(item[2]) == std::string_view::npos)
            return reject(text, "expected DBX/DBB/DBW/DBD after the DB number");
        const char kind = item[2];
        const auto offset = item.substr(3);
        if (kind == 'X') {
            if (hasSuffix) return reject(text, "DBX does not accept a :type suffix");
            if (offset.find('.') == std::string_view::npos) return reject(text, "DBX requires <byte>.<bit>");
            if (!parseByteAndBit(offset, out.byteOffset, out.bit)) return reject(text, kByteBitText);
            return typed(S7Area::DB, S7DataType::Bit);
        }
        if (!parseByteOffset(offset, out.byteOffset)) return reject(text, "invalid byte offset");
        if (kind == 'B') {
            if (hasSuffix) return reject(text, "DBB does not accept a :type suffix");
            return typed(S7Area::DB, S7DataType::Byte);
        }
        if (kind == 'W') {
            const auto type = parseWordSuffix(hasSuffix, suffix, text, "DBW");
            if (!type) return std::nullopt;
            return typed(S7Area::DB, *type);
        }
        if (!hasSuffix) return typed(S7Area::DB, S7DataType::Real);
        if (suffix == "DINT") return typed(S7Area::DB, S7DataType::DInt);
        return reject(text, fmt::format("unknown type suffix ':{}' (only DINT is supported on DBD)", suffix));
    }
    if (main.starts_with("MD")) {
        if (!parseByteOffset(main.substr(2), out.byteOffset)) return reject(text, "invalid MD offset");
        if (!hasSuffix) return typed(S7Area::M, S7DataType::Real);
        if (suffix == "DINT") return typed(S7Area::M, S7DataType::DInt);
        return reject(text, fmt::format("unknown type suffix ':{}' (only DINT is supported on MD)", suffix));
    }
    if (main.starts_with("MW")) {
        const auto type = parseWordSuffix(hasSuffix, suffix, text, "MW");
        if (!type) return std::nullopt;
        if (!parseByteOffset(main.substr(2), out.byteOffset)) return reject(text, "invalid MW offset");
        return typed(S7Area::M, *type);
    }
    if (main.starts_with("MB")) {
        if (hasSuffix) return reject(text, "MB does not accept a :type suffix");
        if (!parseByteOffset(main.substr(2), out.byteOffset)) return reject(text, "invalid MB offset");
        return typed(S7Area::M, S7DataType::Byte);
    }
    if (main.starts_with("M")) {
        if (hasSuffix) return reject(text, "M<byte>.<bit> does not accept a :type suffix");
        const auto rest = main.substr(1);
        if (rest.find('.') == std::string_view::npos) return reject(text, "expected M<byte>.<bit> (or MB/MW/MD)");
        if (!parseByteAndBit(rest, out.byteOffset, out.bit)) return reject(text, kByteBitText);
        return typed(S7Area::M, S7DataType::Bit);
    }
    if (main.starts_with("I") || main.starts_with("Q")) {
        if (hasSuffix) return reject(text, "I/O addresses do not accept a :type suffix");
        const auto rest = main.substr(1);
        if (rest.find('.') == std::string_view::npos) return reject(text, fmt::format("expected {}<byte>.<bit>", main[0]));
        if (!parseByteAndBit(rest, out.byteOffset, out.bit)) return reject(text, kByteBitText);
        return typed(main[0] == 'I' ? S7Area::I : S7Area::Q, S7DataType::Bit);
    }
    return reject(text, "unknown area prefix (expected DB/M/I/Q)");
}

}  // namespace arvane::drivers
