#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace kordo::testsupport {

// Polls until `condition` holds or the limit passes; true when it held. The
// pause between looks grows from 5 ms to 50 ms, so a condition that costs
// something (a query, a child process, a request to the gateway) is not
// asked in a tight loop while a quick one is still seen at once.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace kordo::testsupport
