#include "core/base/Shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

namespace arvane::core {
namespace {

std::atomic<bool> stopFlag{false};
std::atomic<bool> signalThreadStarted{false};

sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "signal";
    }
}

}  // namespace

void requestShutdown() noexcept {
    stopFlag.store(true);
    stopFlag.notify_all();
}

bool shutdownRequested() noexcept { return stopFlag.load(); }

void waitForShutdown() noexcept {
    while (!stopFlag.load()) stopFlag.wait(false);
}

void blockShutdownSignals() {
    const sigset_t set = shutdownSignals();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        spdlog::warn("[Kordo] pthread_sigmask(SIG_BLOCK) failed: {} — SIGINT/SIGTERM may terminate the process abruptly.",
                     std::strerror(rc));
    }
    bool expected = false;
    if (!signalThreadStarted.compare_exchange_strong(expected, true)) return;
    std::thread(signalWaitThread).detach();
}

void signalWaitThread() {
    try {
        const sigset_t set = shutdownSignals();
        int sig = 0;
        if (const int rc = ::sigwait(&set, &sig); rc != 0) {
            spdlog::warn("[Kordo] sigwait failed ({}); falling back to immediate shutdown so the process is not unkillable.",
                         std::strerror(rc));
        } else {
            spdlog::info("[Kordo] Caught {} ({}) — requesting graceful shutdown.", signalName(sig), sig);
        }
    } catch (...) {
        // Logging must not keep the stop request from happening.
    }
    requestShutdown();
}

namespace detail {
void resetShutdownForTesting() noexcept { stopFlag.store(false); }
}  // namespace detail

}  // namespace arvane::core
