/*
 * Turns the text of a CLICK address into a Modbus area, zero-based offset and value type, driven
 * by one table row per memory type. The parser picks the row by prefix, reads the index behind it,
 * checks the row's range and then computes the offset from base and stride, or from the gapped
 * numbering of X and Y. Each failure returns early with error filled in and ok still false; ok is
 * set only at the end.
 */
#include "drivers/modbus/ClickAddress.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "drivers/DriverSupport.h"

namespace arvane::drivers {

namespace {

// Points means indices with holes, 1-16 and 21-36 in each hundred; Text rows are recognised by
// prefix but refused.
enum class Numbering { Plain, Points, Text };

struct ClickType {
    const char* name;
    int first;
    int last;
    Numbering numbering;
    ModbusArea area;
    ModbusValueType valueType;
    // Zero-based Modbus offset of the index in first, so DF5 is 28672 + (5 - 1) * 2 = 28680.
    int baseOffset;
    // Distance from one index to the next. XD and YD hold a 16-bit value yet step by 2, which
    // leaves room for the U half.
    int stride;
    bool writable;
};

using A = ModbusArea;
using V = ModbusValueType;

constexpr std::array<ClickType, 16> kTypes{{
    {"X", 1, 836, Numbering::Points, A::DiscreteInput, V::Bool, 0, 1, false},
    {"Y", 1, 836, Numbering::Points, A::Coil, V::Bool, 8192, 1, true},
    {"C", 1, 2000, Numbering::Plain, A::Coil, V::Bool, 16384, 1, true},
    {"T", 1, 500, Numbering::Plain, A::DiscreteInput, V::Bool, 45056, 1, false},
    {"CT", 1, 250, Numbering::Plain, A::DiscreteInput, V::Bool, 49152, 1, false},
    {"SC", 1, 1000, Numbering::Plain, A::DiscreteInput, V::Bool, 61440, 1, false},
    {"DS", 1, 4500, Numbering::Plain, A::HoldingRegister, V::Int16, 0, 1, true},
    {"DD", 1, 1000, Numbering::Plain, A::HoldingRegister, V::Int32, 16384, 2, true},
    {"DH", 1, 500, Numbering::Plain, A::HoldingRegister, V::UInt16, 24576, 1, true},
    {"DF", 1, 500, Numbering::Plain, A::HoldingRegister, V::Float32, 28672, 2, true},
    {"XD", 0, 8, Numbering::Plain, A::InputRegister, V::UInt16, 57344, 2, false},
    {"YD", 0, 8, Numbering::Plain, A::HoldingRegister, V::UInt16, 57856, 2, true},
    {"TD", 1, 500, Numbering::Plain, A::HoldingRegister, V::Int16, 45056, 1, true},
    {"CTD", 1, 250, Numbering::Plain, A::HoldingRegister, V::Int32, 49152, 2, true},
    {"SD", 1, 1000, Numbering::Plain, A::InputRegister, V::Int16, 61440, 1, false},
    {"TXT", 1, 1000, Numbering::Text, A::HoldingRegister, V::Int16, 36864, 1, true},
}};

// Positions in kTypes, to be changed together with the row order.
constexpr int kSC = 5;
constexpr int kSD = 14;
constexpr int kXD = 10;
constexpr int kYD = 11;

// The SC and SD rows are read-only; the indices listed here are the exceptions that
// parseClickAddress moves to a writable area.
constexpr std::array kWritableSC{50, 51, 53, 55, 60, 61, 65, 66, 67, 75, 76, 120, 121, 303, 304, 305, 306, 323, 324, 325, 326};
constexpr std::array kWritableSD{29,  31,  32,  34,  35,  36,  40,  41,  42,  50,  51,  60,  61,  106, 107,
                                 108, 112, 113, 114, 140, 141, 142, 143, 144, 145, 146, 147, 214, 215};

}  // namespace

ClickAddress parseClickAddress(std::string_view text) {
    ClickAddress result;
    const std::string addr(text);
    if (text.empty()) {
        result.error = "empty CLICK address";
        return result;
    }
    const std::string upper = core::upperAscii(addr);

    int typeId = -1;
    std::size_t nameLength = 0;
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
        const std::string_view name = kTypes[i].name;
        // The longest matching prefix wins, whatever the row order: CTD5 matches C, CT and CTD and
        // ends as CTD. At least one character must follow the prefix, so CT alone matches only C
        // and then fails on the index T.
        if (name.size() > nameLength && upper.size() > name.size() && upper.compare(0, name.size(), name) == 0) {
            typeId = static_cast<int>(i);
            nameLength = name.size();
        }
    }
    if (typeId < 0) {
        result.error = "'" + addr +
                       "' does not start with a known CLICK memory type (X, Y, C, T, CT, SC, DS, DD, DH, DF, XD, YD, "
                       "TD, CTD, SD, TXT)";
        return result;
    }
    const ClickType& row = kTypes[static_cast<std::size_t>(typeId)];
    const std::string typeName = row.name;
    // Set before the index is checked, so that a failed result still tells which memory type was
    // meant.
    result.clickType = typeId;
    result.typeRecognised = true;

    std::string rest = upper.substr(nameLength);
    // A trailing U selects the second register of an XD or YD pair: XD3U gives 57344 + 3 * 2 + 1 =
    // 57351. The size check leaves a lone U in place, to be refused as no number.
    if ((typeId == kXD || typeId == kYD) && rest.size() >= 2 && rest.back() == 'U') {
        rest.pop_back();
        result.upperHalf = true;
    }
    if (!parseWholeNumber(rest, result.index)) {
        result.error = "'" + addr + "' — '" + rest + "' is not a whole number after the " + typeName + " prefix";
        return result;
    }
    if (row.numbering == Numbering::Text) {
        result.error = "'" + addr + "' — CLICK type " + typeName +
                       " is not addressable through Modbus here: it packs two characters per register, so "
                       "consecutive indices share one register, and ModbusValueType has no string alternative to "
                       "carry it. Its offset is known (see the kTypes row) — supporting it needs a string value type "
                       "plus byte-half addressing, not a table edit";
        return result;
    }
    if (result.index < row.first || result.index > row.last) {
        result.error = fmt::format("'{}' — {} index must be {}-{}", addr, typeName, row.first, row.last);
        return result;
    }

    long offset = 0;
    if (row.numbering == Numbering::Points) {
        // Each hundred takes 32 consecutive bits: 01-16 fill the first half and 21-36 the second,
        // hence the minus 5. X101 gives 32 + 0 = 32 and X121 gives 32 + 16 = 48.
        const int p = result.index % 100;
        const long hundreds = result.index / 100;
        if (p >= 1 && p <= 16) {
            offset = row.baseOffset + hundreds * 32 + (p - 1);
        } else if (p >= 21 && p <= 36) {
            offset = row.baseOffset + hundreds * 32 + (p - 5);
        } else {
            result.error = fmt::format(
                "'{0}' — {1} points exist only at *01-*16 and *21-*36 within each hundred (e.g. {1}001-{1}016, "
                "{1}021-{1}036, then {1}101); {1}{2} is not a point",
                addr, typeName, result.index);
            return result;
        }
    } else {
        offset = row.baseOffset + static_cast<long>(result.index - row.first) * row.stride + (result.upperHalf ? 1 : 0);
    }
    // Checked on the wide offset, because the cast to 16 bits further down would wrap silently.
    if (offset + row.stride - 1 > 65535) {
        result.error =
            fmt::format("'{}' resolves to Modbus offset {}, which does not fit the 16-bit address space", addr, offset);
        return result;
    }

    result.area = row.area;
    result.writable = row.writable;
    if (typeId == kSC || typeId == kSD) {
        // A listed index keeps its offset and only changes area, from discrete input to coil or
        // from input register to holding register. ModbusDriver judges by the area alone whether
        // an address can be written.
        const bool listed = typeId == kSC
                                ? std::find(kWritableSC.begin(), kWritableSC.end(), result.index) != kWritableSC.end()
                                : std::find(kWritableSD.begin(), kWritableSD.end(), result.index) != kWritableSD.end();
        result.writable = listed;
        if (listed) result.area = typeId == kSC ? ModbusArea::Coil : ModbusArea::HoldingRegister;
    }
    result.offset = static_cast<std::uint16_t>(offset);
    result.valueType = row.valueType;
    result.ok = true;
    result.resolved = true;
    return result;
}

}  // namespace arvane::drivers
