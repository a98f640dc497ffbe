#pragma once

#include <cstdint>
#include <vector>

#include "drivers/modbus/ModbusTypes.h"

namespace arvane::drivers {

struct ReadItem {
    ModbusArea area = ModbusArea::HoldingRegister;
    std::uint16_t offset = 0;
    ModbusValueType type = ModbusValueType::Int16;
};

struct ReadBlock {
    ModbusArea area = ModbusArea::HoldingRegister;
    std::uint16_t start = 0;
    std::uint16_t count = 0;

    bool operator==(const ReadBlock&) const = default;
};

// Groups the items of one batch into as few requests as the limits allow: per
// area (HR, IR, C, DI in this order), neighbours bridged over at most maxGap
// uncovered addresses, at most maxRegisters or maxBits per request. A gap that
// touches one of the unbridgeable spans (addresses the device refused) is never
// bridged.
std::vector<ReadBlock> planReadBlocks(std::vector<ReadItem> items, int maxGap, int maxRegisters, int maxBits,
                                      const std::vector<ReadBlock>& unbridgeable = {});

// The spans of a block that none of the items covers.
std::vector<ReadBlock> uncoveredSpans(const ReadBlock& block, const std::vector<ReadItem>& items);

}  // namespace arvane::drivers
