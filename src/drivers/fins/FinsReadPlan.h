#pragma once

#include <cstdint>
#include <vector>

#include "drivers/fins/OmronAddress.h"

namespace arvane::drivers {

// One planned Memory Area Read: a single bit, or a span of words.
struct FinsReadBlock {
    OmronArea area = OmronArea::DM;
    bool isBit = false;
    std::int32_t word = 0;
    std::int32_t bit = 0;
    std::int32_t count = 1;

    bool operator==(const FinsReadBlock&) const = default;
};

// Groups parsed addresses into as few reads as FINS allows: every bit address
// is a read of its own (in input order); word addresses of one area are joined
// while a block stays within maxWords and the hole to the next address is at
// most gap words. A value is never split across blocks.
std::vector<FinsReadBlock> planReadBlocks(const std::vector<OmronAddress>& addresses, std::int32_t gap,
                                          std::int32_t maxWords);

}  // namespace arvane::drivers
