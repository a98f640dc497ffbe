#pragma once

#include <cstdint>
#include <vector>

#include "drivers/fins/OmronAddress.h"

namespace arvane::drivers {

// One planned Memory Area Read: a span of words (a bit read stays possible).
struct FinsReadBlock {
    OmronArea area = OmronArea::DM;
    bool isBit = false;
    std::int32_t word = 0;
    std::int32_t bit = 0;
    std::int32_t count = 1;

    bool operator==(const FinsReadBlock&) const = default;
};

// Groups parsed addresses into as few reads as FINS allows: the addresses of
// one area, a bit counting as the word that holds it, are joined into word
// reads while a block stays within maxWords and the hole to the next address
// is at most gap words. A value is never split across blocks.
std::vector<FinsReadBlock> planReadBlocks(const std::vector<OmronAddress>& addresses, std::int32_t gap,
                                          std::int32_t maxWords);

}  // namespace arvane::drivers
