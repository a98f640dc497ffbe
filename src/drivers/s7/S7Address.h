#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace arvane::drivers {

enum class S7Area : std::int32_t { DB = 0, M = 1, I = 2, Q = 3 };

enum class S7DataType : std::int32_t { Bit = 0, Byte = 1, Int = 2, Real = 3, DInt = 4, Word = 5 };

// Byte size of a type; 0 for a value outside the enumeration.
std::uint32_t s7TypeSize(S7DataType type);

// Where one tag lives in an S7 controller's memory, parsed from texts such as
// DB10.DBW4:UINT, MD8:DINT or Q2.3. Data-block numbers above 65535 and byte
// offsets above 2097151 are refused: the request item has no room for them,
// and cutting them would reach a different variable.
struct S7Address {
    std::int32_t area = 0;
    std::int32_t dbNumber = 0;
    std::int32_t byteOffset = 0;
    std::int32_t bit = 0;
    std::int32_t type = 0;

    S7Area areaKind() const { return static_cast<S7Area>(area); }
    S7DataType dataType() const { return static_cast<S7DataType>(type); }

    // Logs one error line for a refused text.
    static std::optional<S7Address> parse(std::string_view text);
};

inline constexpr std::int32_t kS7MaxDbNumber = 65535;
inline constexpr std::int32_t kS7MaxByteOffset = 2097151;

// The type of a DBW or MW address from its suffix; logs and refuses an unknown one.
std::optional<S7DataType> parseWordSuffix(bool hasSuffix, std::string_view suffix, std::string_view address,
                                          std::string_view areaText);

}  // namespace arvane::drivers
