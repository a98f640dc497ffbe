/*
 * Turns SIGINT, SIGTERM or a direct request into one stop flag shared by the whole process. The
 * signals are blocked, and a detached thread collects one of them with sigwait, so logging and the
 * stop request run on an ordinary thread instead of in a signal handler. Waiters sleep on the
 * atomic flag.
 */
#include "core/base/Shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

namespace arvane::core {
namespace {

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

void StopSignal::request() noexcept {
    flag_.store(true);
    flag_.notify_all();
}

void StopSignal::wait() const noexcept {
    while (!flag_.load()) flag_.wait(false);
}

StopSignal& processStopSignal() noexcept {
    static StopSignal signal;
    return signal;
}

void requestShutdown() noexcept { processStopSignal().request(); }

bool shutdownRequested() noexcept { return processStopSignal().requested(); }

void waitForShutdown() noexcept { processStopSignal().wait(); }

void blockShutdownSignals() {
    const sigset_t set = shutdownSignals();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        spdlog::warn("[Kordo] pthread_sigmask(SIG_BLOCK) failed: {} — SIGINT/SIGTERM may terminate the process abruptly.",
                     std::strerror(rc));
    }
    bool expected = false;
    if (!signalThreadStarted.compare_exchange_strong(expected, true)) return;
    // Started after the mask is set, so the thread inherits the blocked signals that sigwait
    // needs.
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
    // Placed after the try block, so a failed wait or a throwing log call still requests the stop.
    requestShutdown();
}

}  // namespace arvane::core
