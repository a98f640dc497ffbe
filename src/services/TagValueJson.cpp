#include "services/TagValueJson.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace arvane::services {

nlohmann::json tagValueToJson(const core::TagValue& v) {
    switch (v.index()) {
        case 0: return std::get<bool>(v);
        case 1: return std::get<std::int32_t>(v);
        case 2: return std::get<std::int64_t>(v);
        case 3:
        case 4: {
            const double d = v.index() == 3 ? static_cast<double>(std::get<float>(v)) : std::get<double>(v);
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        default: return std::get<std::string>(v);
    }
}

}  // namespace arvane::services
