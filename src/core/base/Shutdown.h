#pragma once

#include <atomic>

namespace arvane::core {

// A stop flag: once set it stays set; a request made before anyone waits is
// never lost, and every waiter wakes once.
class StopSignal final {
public:
    void request() noexcept;
    bool requested() const noexcept { return flag_.load(); }
    // Returns when the flag is set (at once if it already is).
    void wait() const noexcept;

private:
    std::atomic<bool> flag_{false};
};

// The process's own stop signal, set by SIGINT, SIGTERM or the shutdown
// route, for the life of the process.
StopSignal& processStopSignal() noexcept;
void requestShutdown() noexcept;
bool shutdownRequested() noexcept;
// Returns when the flag is set (at once if it already is).
void waitForShutdown() noexcept;

// Blocks SIGINT and SIGTERM in the calling thread and, the first time only,
// starts the detached thread that collects one of them and requests the stop.
// Call it on the main thread before any other thread exists, so every later
// thread inherits the mask.
void blockShutdownSignals();

// Body of the signal thread: waits for one SIGINT or SIGTERM, logs it and
// requests the stop (also when the wait itself fails).
void signalWaitThread();

}  // namespace arvane::core
