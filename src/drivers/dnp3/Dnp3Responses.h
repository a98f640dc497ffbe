#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/TagValue.h"
#include "drivers/dnp3/Dnp3Link.h"
#include "drivers/dnp3/Dnp3Requests.h"

namespace arvane::drivers {

// The two Internal Indication octets every response carries.
struct Dnp3Iin {
    bool broadcast = false;             // IIN1.0
    bool class1Events = false;          // IIN1.1
    bool class2Events = false;          // IIN1.2
    bool class3Events = false;          // IIN1.3
    bool needTime = false;              // IIN1.4
    bool localControl = false;          // IIN1.5
    bool deviceTrouble = false;         // IIN1.6
    bool deviceRestart = false;         // IIN1.7
    bool functionNotSupported = false;  // IIN2.0
    bool objectUnknown = false;         // IIN2.1
    bool parameterError = false;        // IIN2.2
    bool eventBufferOverflow = false;   // IIN2.3
    bool alreadyExecuting = false;      // IIN2.4
    bool configCorrupt = false;         // IIN2.5
};

// Qualifiers understood in responses.
inline constexpr std::uint8_t kDnp3Range8 = 0x00;
inline constexpr std::uint8_t kDnp3Range16 = 0x01;
inline constexpr std::uint8_t kDnp3AllObjects = 0x06;
inline constexpr std::uint8_t kDnp3Count8Index8 = 0x17;
inline constexpr std::uint8_t kDnp3Count16Index16 = 0x28;

struct Dnp3ObjectHeader {
    bool ok = false;
    std::string error;
    std::uint8_t group = 0;
    std::uint8_t variation = 0;
    std::uint8_t qualifier = kDnp3AllObjects;
    std::uint32_t start = 0;  // range headers
    std::uint32_t stop = 0;
    std::uint32_t count = 0;      // count headers
    std::size_t indexSize = 0;    // octets of each object's index prefix
    std::size_t headerLength = 0;
};

// How a decoded static point is laid out; the numbers are fixed.
enum class Dnp3StaticKind : std::uint32_t {
    PackedBit = 0,
    BitWithFlags = 1,
    Int16WithFlag = 2,
    Int32WithFlag = 3,
    Counter16WithFlag = 4,
    Counter32WithFlag = 5,
    Float32WithFlag = 6,
    Float64WithFlag = 7,
};

struct Dnp3StaticPoint {
    std::uint8_t group = 0;
    std::uint32_t index = 0;
    bool online = false;
    bool hasValue = false;
    core::TagValue value;
};

struct Dnp3EventPoint {
    std::uint8_t group = 0;
    std::uint32_t index = 0;
    bool online = false;
    bool decoded = false;
    core::TagValue value;
    std::uint64_t timestampMs = 0;
    bool hasTimestamp = false;
};

struct Dnp3StaticResponse {
    bool ok = false;
    std::string error;
    Dnp3Iin iin;
    std::vector<Dnp3StaticPoint> points;
};

struct Dnp3GeneralResponse {
    bool ok = false;
    std::string error;
    Dnp3Iin iin;
    std::vector<Dnp3StaticPoint> points;
    std::vector<Dnp3EventPoint> events;
};

struct Dnp3ControlEcho {
    bool ok = false;
    std::string error;
    Dnp3Iin iin;
    std::uint8_t index = 0;
    std::uint8_t status = 0;
    std::optional<Dnp3Crob> crob;
    std::optional<Dnp3AnalogOutputBlock> analogOutput;
};

// Takes response fragments apart. Objects of variations this driver does not
// decode are skipped when their size is known, so one unexpected variation
// does not cost the values around it; an object of unknown size ends the parse.
namespace Dnp3Protocol {

Dnp3Iin decodeIin(std::uint8_t iin1, std::uint8_t iin2);
bool iinHasCondition(const Dnp3Iin& iin);
std::string iinFlagNames(const Dnp3Iin& iin);

Dnp3ObjectHeader parseObjectHeader(const Dnp3Bytes& fragment, std::size_t offset);
std::optional<Dnp3StaticKind> staticObjectKind(std::uint8_t group, std::uint8_t variation);

std::vector<Dnp3StaticPoint> decodeStaticRangeObjects(const Dnp3ObjectHeader& header, const Dnp3Bytes& fragment,
                                                      std::size_t offset);
std::vector<Dnp3EventPoint> decodeEventIndexPrefixedObjects(const Dnp3ObjectHeader& header,
                                                            const Dnp3Bytes& fragment, std::size_t offset);

// A Class 0 answer: range headers only.
Dnp3StaticResponse parseStaticResponse(const Dnp3Bytes& fragment);
// An event-class answer or an unsolicited response: ranges and index-prefixed events.
Dnp3GeneralResponse parseGeneralResponse(const Dnp3Bytes& fragment);
// The single echoed object of a SELECT, OPERATE or DIRECT_OPERATE answer.
Dnp3ControlEcho parseControlEcho(const Dnp3Bytes& fragment);

std::string controlStatusName(std::uint8_t code);

}  // namespace Dnp3Protocol
}  // namespace arvane::drivers
