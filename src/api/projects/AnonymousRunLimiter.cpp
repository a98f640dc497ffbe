/*
 * Counts runs in fixed one-minute windows, one shared by all addresses and one for each remembered
 * address. admit finds or creates the address's window under the mutex, making room if the map is
 * full, and asks fits about both budgets before counting.
 */
#include "api/projects/AnonymousRunLimiter.h"

#include <algorithm>

namespace arvane::api {

namespace {

constexpr auto kWindow = std::chrono::minutes(1);

}  // namespace

AnonymousRunLimiter::AnonymousRunLimiter(std::size_t perAddress, std::size_t inAll)
    : perAddress_(perAddress), inAll_(inAll) {}

bool AnonymousRunLimiter::fits(Window& window, std::size_t budget, Clock::time_point now) const {
    // A window starts with its first run, not on the clock minute: one opened at 10 s is replaced
    // from 70 s on.
    if (window.runs == 0 || now - window.start >= kWindow) {
        window.start = now;
        window.runs = 0;
    }
    return window.runs < budget;
}

bool AnonymousRunLimiter::admit(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = addresses_.find(address);
    if (found == addresses_.end()) {
        if (addresses_.size() >= kMaxAddresses) {
            // Expired windows first; failing that, the oldest one.
            std::erase_if(addresses_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
            if (addresses_.size() >= kMaxAddresses)
                addresses_.erase(std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
                    return a.second.start < b.second.start;
                }));
        }
        found = addresses_.emplace(address, Window{now, 0}).first;
    }
    // Both budgets are tested before either count rises, so a refused run uses up neither.
    if (!fits(all_, inAll_, now) || !fits(found->second, perAddress_, now)) return false;
    ++all_.runs;
    ++found->second.runs;
    return true;
}

}  // namespace arvane::api
