/*
 * Decides which Modbus addresses travel together in one read request, and which addresses of a
 * block nobody asked for. planReadBlocks sorts a batch by offset within each area and grows a
 * block until a gap, the size limit or a refused span forces a new one. uncoveredSpans works the
 * other way, listing the bridged addresses inside a block. Both share lastAddressOf for how far an
 * item reaches, and no state is kept between calls.
 */
#include "drivers/modbus/ModbusReadPlan.h"

#include <algorithm>

namespace arvane::drivers {

namespace {

// The last address is inclusive: a Float32 at offset 100 ends at 101, while a coil ends at its own
// offset whatever its type says.
long lastAddressOf(const ReadItem& item) {
    const long width = isBitArea(item.area) ? 1 : registerWidth(item.type);
    return static_cast<long>(item.offset) + width - 1;
}

bool touchesAny(ModbusArea area, long first, long last, const std::vector<ReadBlock>& spans) {
    return std::any_of(spans.begin(), spans.end(), [&](const ReadBlock& span) {
        return span.area == area && span.start <= last && static_cast<long>(span.start) + span.count - 1 >= first;
    });
}

}  // namespace

std::vector<ReadBlock> uncoveredSpans(const ReadBlock& block, const std::vector<ReadItem>& items) {
    std::vector<bool> covered(block.count, false);
    for (const auto& item : items) {
        if (item.area != block.area) continue;
        // Clamping to both ends of the block keeps the index within covered when an item starts
        // before the block or reaches past it.
        for (long a = std::max<long>(item.offset, block.start);
             a <= std::min<long>(lastAddressOf(item), static_cast<long>(block.start) + block.count - 1); ++a)
            covered[static_cast<std::size_t>(a - block.start)] = true;
    }
    std::vector<ReadBlock> spans;
    for (std::size_t i = 0; i < covered.size();) {
        if (covered[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < covered.size() && !covered[j]) ++j;
        // A block at 10 with count 5, whose items cover 10, 11 and 14, yields one span with start
        // 12 and count 2.
        spans.push_back({block.area, static_cast<std::uint16_t>(block.start + i), static_cast<std::uint16_t>(j - i)});
        i = j;
    }
    return spans;
}

std::vector<ReadBlock> planReadBlocks(std::vector<ReadItem> items, int maxGap, int maxRegisters, int maxBits,
                                      const std::vector<ReadBlock>& unbridgeable) {
    std::vector<ReadBlock> blocks;
    constexpr ModbusArea kAreaOrder[] = {ModbusArea::HoldingRegister, ModbusArea::InputRegister, ModbusArea::Coil,
                                         ModbusArea::DiscreteInput};
    for (const auto area : kAreaOrder) {
        std::vector<ReadItem> inArea;
        for (const auto& item : items)
            if (item.area == area) inArea.push_back(item);
        if (inArea.empty()) continue;
        std::sort(inArea.begin(), inArea.end(), [](const ReadItem& a, const ReadItem& b) { return a.offset < b.offset; });

        const long limit = isBitArea(area) ? maxBits : maxRegisters;
        const auto lastOf = [](const ReadItem& item) { return lastAddressOf(item); };
        long start = inArea.front().offset;
        long end = lastOf(inArea.front());
        for (std::size_t i = 1; i < inArea.size(); ++i) {
            const long s = inArea[i].offset;
            const long e = lastOf(inArea[i]);
            // With end 11 and maxGap 2, an item at 14 still joins and one at 15 starts a new
            // block. The limit is tested only when joining, so a single item wider than it still
            // gets a block.
            if (s > end + maxGap + 1 || std::max(end, e) - start + 1 > limit ||
                (s > end + 1 && touchesAny(area, end + 1, s - 1, unbridgeable))) {
                blocks.push_back({area, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end - start + 1)});
                start = s;
                end = e;
            } else {
                // A later item can end sooner: after a Float64 at 10, ending at 13, an Int16 at 11
                // must not pull the end back.
                end = std::max(end, e);
            }
        }
        blocks.push_back({area, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end - start + 1)});
    }
    return blocks;
}

}  // namespace arvane::drivers
