/*
 * Each memory area is planned on its own: its addresses are sorted by word and swept once, a span
 * growing until the next address lies too far off or would make it too long.
 */
#include "drivers/fins/FinsReadPlan.h"

#include <algorithm>

namespace arvane::drivers {

std::vector<FinsReadBlock> planReadBlocks(const std::vector<OmronAddress>& addresses, std::int32_t gap,
                                          std::int32_t maxWords) {
    std::vector<FinsReadBlock> blocks;
    // 64-bit ends: word offsets are below 65536 today, but the sums must not
    // overflow whatever the parser lets through.
    for (const auto area : {OmronArea::DM, OmronArea::CIO, OmronArea::WR, OmronArea::HR, OmronArea::AR}) {
        std::vector<const OmronAddress*> words;
        for (const auto& address : addresses) {
            if (address.areaKind() == area) words.push_back(&address);
        }
        if (words.empty()) continue;
        std::stable_sort(words.begin(), words.end(), [](const auto* a, const auto* b) { return a->word < b->word; });
        // A dataType outside the enumeration has word count 0; it is counted as one word here, so
        // the end never falls before the start.
        auto lastWord = [](const OmronAddress& a) {
            return static_cast<std::int64_t>(a.word) + std::max<std::int32_t>(omronWordCount(a.dataType()), 1) - 1;
        };
        std::int64_t start = words.front()->word;
        std::int64_t end = lastWord(*words.front());
        auto close = [&] {
            blocks.push_back({area, false, static_cast<std::int32_t>(start), 0, static_cast<std::int32_t>(end - start + 1)});
        };
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::int64_t w = words[i]->word;
            const std::int64_t merged = std::max(end, lastWord(*words[i]));
            // With gap 8 and a span ending at word 100, word 109 still joins and word 110 opens a
            // new block. The first address of a block is not tested against maxWords, so a value
            // wider than the limit still gets a block to itself.
            if (merged - start + 1 <= maxWords && w <= end + gap + 1) {
                end = merged;
                continue;
            }
            close();
            start = w;
            end = lastWord(*words[i]);
        }
        close();
    }
    return blocks;
}

}  // namespace arvane::drivers
