#include "historian/HistoryTypes.h"

#include <cmath>

namespace arvane::historian {

BucketLayout bucketLayout(TimePoint from, TimePoint to, std::int32_t buckets) noexcept {
    BucketLayout layout;
    layout.fromSecond = secondOf(from);
    layout.toSecond = secondOf(to);
    std::int64_t span = layout.toSecond - layout.fromSecond;
    if (span < 1) span = 1;
    const std::int64_t b = buckets < 1 ? 1 : buckets;
    layout.width = (span + b - 1) / b;
    if (layout.width < 1) layout.width = 1;
    return layout;
}

bool numericValue(const TagValue& value, double& out) noexcept {
    switch (value.index()) {
        case 0: out = std::get<bool>(value) ? 1.0 : 0.0; return true;
        case 1: out = std::get<std::int32_t>(value); return true;
        case 2: out = static_cast<double>(std::get<std::int64_t>(value)); return true;
        case 3: out = std::get<float>(value); break;
        case 4: out = std::get<double>(value); break;
        default: return false;
    }
    return std::isfinite(out);
}

}  // namespace arvane::historian
