#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace arvane::drivers {

// Values are the standard object-type numbers, so they go on the wire as is.
enum class BacnetObjectType : std::uint32_t {
    AnalogInput = 0,
    AnalogOutput = 1,
    AnalogValue = 2,
    BinaryInput = 3,
    BinaryOutput = 4,
    BinaryValue = 5,
};

inline constexpr std::uint32_t kBacnetMaxInstance = 4194303;

// A tag address such as "AI3" or "bv12": the present-value of one object.
struct BacnetAddress {
    BacnetObjectType type = BacnetObjectType::AnalogInput;
    std::uint32_t instance = 0;

    // Logs one error line and returns nothing when the text is not an address.
    static std::optional<BacnetAddress> parse(const std::string& text);
};

bool isInputObject(BacnetObjectType type);
bool isAnalogObject(BacnetObjectType type);
bool isBinaryObject(BacnetObjectType type);
std::uint32_t objectTypeNumber(BacnetObjectType type);
std::optional<BacnetObjectType> objectTypeFromNumber(std::uint32_t number);

}  // namespace arvane::drivers
