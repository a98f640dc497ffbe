#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace arvane::drivers {

// The numbers are fixed: the kind predicates compare them.
enum class Dnp3ObjectType : std::uint32_t {
    BinaryInput = 0,
    BinaryOutput = 1,
    AnalogInput = 2,
    AnalogOutput = 3,
    Counter = 4,
};

inline constexpr std::uint32_t kDnp3MaxPointIndex = 255;

// A tag address such as "BI0" or "ao12": one point of an outstation. Requests
// carry the index in one octet, so only points 0 to 255 are addressable.
struct Dnp3Address {
    Dnp3ObjectType type = Dnp3ObjectType::BinaryInput;
    std::uint32_t index = 0;

    // Logs one error line and returns nothing when the text is not an address.
    static std::optional<Dnp3Address> parse(const std::string& text);
};

bool isBinary(Dnp3ObjectType type);
bool isAnalog(Dnp3ObjectType type);
bool isOutput(Dnp3ObjectType type);

// The object group whose static values carry the point's value.
std::uint8_t staticGroupOf(Dnp3ObjectType type);
// The event group of the point's changes; nothing for outputs and counters.
std::optional<std::uint8_t> eventGroupOf(Dnp3ObjectType type);
// The address text of a point named by object group and index ("AI7"); empty
// for groups that map to no address.
std::string dnp3PointName(std::uint8_t group, std::uint32_t index);

}  // namespace arvane::drivers
