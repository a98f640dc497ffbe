#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace arvane::drivers {

enum class OmronArea : std::int32_t { DM = 0, CIO = 1, WR = 2, HR = 3, AR = 4 };

enum class OmronDataType : std::int32_t { Bit = 0, Int16 = 1, UInt16 = 2, Int32 = 3, UInt32 = 4, Float32 = 5 };

// Words a type occupies; 0 for a value outside the enumeration.
std::int32_t omronWordCount(OmronDataType type);

inline constexpr std::int32_t kOmronMaxWord = 65535;

// Where one tag lives in an Omron controller's memory, parsed from texts such
// as D100, DM100:FLOAT32, CIO12.3 or w5:uint16. Word offsets above 65535 are
// refused: the request has 16 bits for them and would reach another word.
struct OmronAddress {
    std::int32_t area = 0;
    std::int32_t word = 0;
    std::int32_t bit = 0;
    std::int32_t type = 0;

    OmronArea areaKind() const { return static_cast<OmronArea>(area); }
    OmronDataType dataType() const { return static_cast<OmronDataType>(type); }

    // Logs one error line for a refused text.
    static std::optional<OmronAddress> parse(std::string_view text);
};

}  // namespace arvane::drivers
