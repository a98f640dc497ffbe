#pragma once
// Posting work and timers onto one of the server's loops.

#include <chrono>
#include <cstdint>
#include <functional>

namespace arvane::web {

using TimerId = std::uint64_t;

class EventLoop {
public:
    virtual ~EventLoop() = default;
    /// Runs `task` on the loop's thread; tasks run one at a time, in the
    /// order they were queued (from whatever threads). Exceptions are
    /// caught and logged.
    virtual void queueInLoop(std::function<void()> task) = 0;
    /// Runs `task` once after `delay`; returns an id for cancelTimer.
    virtual TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    /// Runs `task` every `interval` until cancelled or the loop stops.
    virtual TimerId runEvery(std::chrono::milliseconds interval, std::function<void()> task) = 0;
    /// Cancels a timer; unknown or finished ids are ignored.
    virtual void cancelTimer(TimerId id) = 0;
    /// Whether the caller runs on this loop's thread.
    virtual bool isInLoopThread() const = 0;
};

}  // namespace arvane::web
