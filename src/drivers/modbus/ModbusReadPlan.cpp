#include "drivers/modbus/ModbusReadPlan.h"

#include <algorithm>

namespace arvane::drivers {

std::vector<ReadBlock> planReadBlocks(std::vector<ReadItem> items, int maxGap, int maxRegisters, int maxBits) {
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
        const auto lastOf = [area](const ReadItem& item) {
            const long width = isBitArea(area) ? 1 : registerWidth(item.type);
            return static_cast<long>(item.offset) + width - 1;
        };
        long start = inArea.front().offset;
        long end = lastOf(inArea.front());
        for (std::size_t i = 1; i < inArea.size(); ++i) {
            const long s = inArea[i].offset;
            const long e = lastOf(inArea[i]);
            if (s > end + maxGap + 1 || std::max(end, e) - start + 1 > limit) {
                blocks.push_back({area, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end - start + 1)});
                start = s;
                end = e;
            } else {
                end = std::max(end, e);
            }
        }
        blocks.push_back({area, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end - start + 1)});
    }
    return blocks;
}

}  // namespace arvane::drivers
