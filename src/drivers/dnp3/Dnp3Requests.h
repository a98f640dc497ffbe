#pragma once

#include <cstdint>

#include "drivers/dnp3/Dnp3Link.h"

namespace arvane::drivers {

// Application function codes.
inline constexpr std::uint8_t kDnp3Confirm = 0x00;
inline constexpr std::uint8_t kDnp3Read = 0x01;
inline constexpr std::uint8_t kDnp3Write = 0x02;
inline constexpr std::uint8_t kDnp3Select = 0x03;
inline constexpr std::uint8_t kDnp3Operate = 0x04;
inline constexpr std::uint8_t kDnp3DirectOperate = 0x05;
inline constexpr std::uint8_t kDnp3Response = 0x81;
inline constexpr std::uint8_t kDnp3UnsolicitedResponse = 0x82;

struct Dnp3AppControl {
    bool fir = false;
    bool fin = false;
    bool con = false;
    bool uns = false;
    std::uint8_t sequence = 0;  // 0-15
};

// Control relay output block (group 12 variation 1), 11 octets on the wire.
struct Dnp3Crob {
    std::uint8_t code = 0;
    std::uint8_t count = 0;
    std::uint32_t onTimeMs = 0;
    std::uint32_t offTimeMs = 0;
    std::uint8_t status = 0;

    bool operator==(const Dnp3Crob&) const = default;
};

// Analog output block (group 41 variation 1), 5 octets on the wire.
struct Dnp3AnalogOutputBlock {
    std::int32_t value = 0;
    std::uint8_t status = 0;
};

// The request fragments the master sends: always one fragment with FIR and FIN.
// Sequences are cut to 4 bits and point indexes written as one octet.
namespace Dnp3Protocol {

std::uint8_t encodeAppControl(const Dnp3AppControl& control);
Dnp3AppControl decodeAppControl(std::uint8_t octet);

Dnp3Bytes buildClass0Read(std::uint8_t sequence);
Dnp3Bytes buildEventClassRead(std::uint8_t sequence, bool class1, bool class2, bool class3);
Dnp3Bytes buildConfirm(std::uint8_t sequence, bool unsolicited = false);
Dnp3Bytes buildCrobRequest(std::uint8_t sequence, std::uint8_t function, std::uint8_t index, const Dnp3Crob& crob);
Dnp3Bytes buildAnalogOutputRequest(std::uint8_t sequence, std::uint8_t function, std::uint8_t index,
                                   const Dnp3AnalogOutputBlock& block);
// WRITE of 0 to the restart indication (group 80 variation 1, index 7), which
// tells the outstation its restart has been seen.
Dnp3Bytes buildClearRestart(std::uint8_t sequence);

Dnp3Crob makeLatchCrob(bool on);

void appendAllObjectsHeader(Dnp3Bytes& out, std::uint8_t group, std::uint8_t variation);
void appendSingleIndexHeader(Dnp3Bytes& out, std::uint8_t group, std::uint8_t variation, std::uint8_t index);
void appendCrob(Dnp3Bytes& out, const Dnp3Crob& crob);
void appendAnalogOutputBlock(Dnp3Bytes& out, const Dnp3AnalogOutputBlock& block);

}  // namespace Dnp3Protocol
}  // namespace arvane::drivers
