#pragma once
// How often anonymous sessions may run project scripts: a budget per client
// address and one for all of them together, each per minute, so one browser
// (or many) cannot keep the script workers busy.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace arvane::api {

class AnonymousRunLimiter final {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kRunsPerAddress = 30;
    static constexpr std::size_t kRunsInAll = 300;
    // Addresses remembered at once; the oldest window goes first.
    static constexpr std::size_t kMaxAddresses = 4096;

    AnonymousRunLimiter(std::size_t perAddress = kRunsPerAddress, std::size_t inAll = kRunsInAll);

    // True when a run from `address` fits both budgets of the minute that
    // holds `now`, and counts it; false (and counts nothing) otherwise.
    bool admit(const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        std::size_t runs = 0;
    };
    bool fits(Window& window, std::size_t budget, Clock::time_point now) const;

    const std::size_t perAddress_;
    const std::size_t inAll_;
    std::mutex mutex_;
    Window all_;
    std::map<std::string, Window, std::less<>> addresses_;
};

}  // namespace arvane::api
