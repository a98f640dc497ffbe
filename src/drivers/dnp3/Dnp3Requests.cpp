#include "drivers/dnp3/Dnp3Requests.h"

namespace arvane::drivers::Dnp3Protocol {
namespace {

void appendLe32(Dnp3Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

Dnp3Bytes requestHeader(std::uint8_t sequence, std::uint8_t function) {
    return Dnp3Bytes{encodeAppControl({true, true, false, false, sequence}), function};
}

}  // namespace

std::uint8_t encodeAppControl(const Dnp3AppControl& control) {
    return static_cast<std::uint8_t>((control.fir ? 0x80 : 0) | (control.fin ? 0x40 : 0) | (control.con ? 0x20 : 0) |
                                     (control.uns ? 0x10 : 0) | (control.sequence & 0x0F));
}

Dnp3AppControl decodeAppControl(std::uint8_t octet) {
    return Dnp3AppControl{(octet & 0x80) != 0, (octet & 0x40) != 0, (octet & 0x20) != 0, (octet & 0x10) != 0,
                          static_cast<std::uint8_t>(octet & 0x0F)};
}

Dnp3Bytes buildClass0Read(std::uint8_t sequence) {
    auto out = requestHeader(sequence, kDnp3Read);
    appendAllObjectsHeader(out, 60, 1);
    return out;
}

Dnp3Bytes buildEventClassRead(std::uint8_t sequence, bool class1, bool class2, bool class3) {
    auto out = requestHeader(sequence, kDnp3Read);
    if (class1) appendAllObjectsHeader(out, 60, 2);
    if (class2) appendAllObjectsHeader(out, 60, 3);
    if (class3) appendAllObjectsHeader(out, 60, 4);
    return out;
}

Dnp3Bytes buildConfirm(std::uint8_t sequence, bool unsolicited) {
    return Dnp3Bytes{encodeAppControl({true, true, false, unsolicited, sequence}), kDnp3Confirm};
}

Dnp3Bytes buildCrobRequest(std::uint8_t sequence, std::uint8_t function, std::uint8_t index, const Dnp3Crob& crob) {
    auto out = requestHeader(sequence, function);
    appendSingleIndexHeader(out, 12, 1, index);
    appendCrob(out, crob);
    return out;
}

Dnp3Bytes buildAnalogOutputRequest(std::uint8_t sequence, std::uint8_t function, std::uint8_t index,
                                   const Dnp3AnalogOutputBlock& block) {
    auto out = requestHeader(sequence, function);
    appendSingleIndexHeader(out, 41, 1, index);
    appendAnalogOutputBlock(out, block);
    return out;
}

Dnp3Bytes buildClearRestart(std::uint8_t sequence) {
    auto out = requestHeader(sequence, kDnp3Write);
    // One packed bit in the 8-bit range 7..7.
    out.insert(out.end(), {80, 1, 0x00, 7, 7, 0x00});
    return out;
}

Dnp3Crob makeLatchCrob(bool on) {
    return Dnp3Crob{static_cast<std::uint8_t>(on ? 0x03 : 0x04), 1, 0, 0, 0};
}

void appendAllObjectsHeader(Dnp3Bytes& out, std::uint8_t group, std::uint8_t variation) {
    out.insert(out.end(), {group, variation, 0x06});
}

void appendSingleIndexHeader(Dnp3Bytes& out, std::uint8_t group, std::uint8_t variation, std::uint8_t index) {
    out.insert(out.end(), {group, variation, 0x17, 0x01, index});
}

void appendCrob(Dnp3Bytes& out, const Dnp3Crob& crob) {
    out.push_back(crob.code);
    out.push_back(crob.count);
    appendLe32(out, crob.onTimeMs);
    appendLe32(out, crob.offTimeMs);
    out.push_back(crob.status);
}

void appendAnalogOutputBlock(Dnp3Bytes& out, const Dnp3AnalogOutputBlock& block) {
    appendLe32(out, static_cast<std::uint32_t>(block.value));
    out.push_back(block.status);
}

}  // namespace arvane::drivers::Dnp3Protocol
