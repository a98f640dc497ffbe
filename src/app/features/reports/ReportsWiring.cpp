/*
 * Reads how many report runs to keep, taking booleans and numbers and falling back to 200 with a
 * warning on anything it can't use.
 */
#include "app/features/reports/ReportsWiring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace arvane::app {

namespace fs = std::filesystem;

std::int32_t readReportRunRetention(const nlohmann::json& doc, const fs::path& projectPath) {
    constexpr std::int32_t kDefault = 200;
    std::int32_t retention = kDefault;
    try {
        // Thrown only to reach the shared warning and default below.
        if (!doc.is_object()) throw std::runtime_error("the document is not a JSON object");
        const auto it = doc.find("reportRunRetention");
        if (it != doc.end()) {
            if (it->is_boolean()) {
                retention = it->get<bool>() ? 1 : 0;
            } else if (it->is_number_integer()) {
                // Clamped as long double before the cast, so 5000000000 becomes 2147483647 instead
                // of wrapping.
                retention =
                    static_cast<std::int32_t>(std::clamp<long double>(it->get<long double>(), INT32_MIN, INT32_MAX));
            } else if (it->is_number_float()) {
                // Fractions are cut towards zero: 2.9 keeps 2 runs and 0.9 gives 0. NaN is
                // replaced by 0 because clamp would pass it through to an undefined cast.
                const double v = std::trunc(it->get<double>());
                retention =
                    static_cast<std::int32_t>(std::clamp<double>(std::isnan(v) ? 0.0 : v, INT32_MIN, INT32_MAX));
            } else {
                // An explicit null also ends here and gives 200.
                throw std::runtime_error("reportRunRetention is neither a number nor a boolean");
            }
        }
    } catch (const std::exception& e) {
        spdlog::warn("[Kordo] Could not read reportRunRetention from '{}': {} — using default 200.",
                     projectPath.string(), e.what());
        return kDefault;
    }
    // 0 or less keeps every run: the run store does not sweep then.
    return retention;
}

}  // namespace arvane::app
