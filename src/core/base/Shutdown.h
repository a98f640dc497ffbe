#pragma once

namespace arvane::core {

// The process-wide stop flag. Once set it stays set for the life of the
// process; a request made before anyone waits is never lost.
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

namespace detail {
// Clears the stop flag for tests. The signal thread, once started, is not reset.
void resetShutdownForTesting() noexcept;
}  // namespace detail

}  // namespace arvane::core
