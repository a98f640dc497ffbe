/*
 * Decides under a lock whether a failure is new and logs after releasing it, so slow log output
 * does not hold up other threads at the set.
 */
#include "historian/WarnOncePerKey.h"

#include <mutex>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

namespace arvane::historian {
namespace {

constexpr std::size_t kMaxRememberedPairs = 4096;

}  // namespace

void warnOncePerKey(const std::string& tagPath, const std::string& errorText, const std::string& message) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> seen;
    bool fresh = false;
    bool justFilled = false;
    {
        std::lock_guard lock(mutex);
        auto key = std::make_pair(tagPath, errorText);
        // A full set takes nothing more, which bounds its memory; known pairs and new ones then
        // both go to debug level.
        if (seen.count(key) == 0 && seen.size() < kMaxRememberedPairs) {
            seen.insert(std::move(key));
            fresh = true;
            // True just for the call that stores pair number 4096, so the closing notice appears
            // once.
            justFilled = seen.size() == kMaxRememberedPairs;
        }
    }
    if (fresh) {
        spdlog::warn("[HistorianController] {}", message);
    } else {
        spdlog::debug("[HistorianController] {}", message);
    }
    if (justFilled) {
        spdlog::warn("[HistorianController] {} distinct history failures logged; further new ones are logged at debug "
                     "level.",
                     kMaxRememberedPairs);
    }
}

}  // namespace arvane::historian
