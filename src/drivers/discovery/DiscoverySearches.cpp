/*
 * Admits a search by counting it under a lock, then runs it on a new thread that gives its slot
 * back when it ends. Slots, the thread list and the transports each have their own mutex, so a
 * long join or copy under one does not hold up the others. Ended threads stay in the list until
 * the next start or stop joins them.
 */
#include "drivers/discovery/DiscoverySearches.h"

#include <chrono>
#include <exception>

#include <spdlog/spdlog.h>

namespace arvane::drivers::discovery {

DiscoverySearches::DiscoverySearches() : transports_(defaultDiscoveryTransports(&stop_)) {}

// No grace period is given, yet the destructor still blocks until every thread is joined.
DiscoverySearches::~DiscoverySearches() { stop(0); }

DiscoverySearches::Start DiscoverySearches::start(Search search) {
    {
        // Check and increment share one lock, so two callers cannot both take the last slot. From
        // here each path must reach finished() once.
        std::lock_guard lock(searchMutex_);
        if (stopping_ || running_ >= kMaxRunning) return Start::Busy;
        ++running_;
    }
    DiscoveryTransports transports;
    {
        std::lock_guard lock(transportsMutex_);
        transports = transports_;
    }
    try {
        std::lock_guard lock(threadsMutex_);
        reapFinishedLocked();
        auto& entry = threads_.emplace_back();
        // The thread holds its own reference to the flag, so it does not depend on the list entry.
        auto done = entry.done;
        try {
            entry.thread = std::thread([this, search = std::move(search), transports = std::move(transports), done] {
                try {
                    search(transports);
                } catch (const std::exception& e) {
                    spdlog::error("[DeviceDiscovery] a search failed: {}", e.what());
                } catch (...) {
                    spdlog::error("[DeviceDiscovery] a search failed with an unknown error");
                }
                // Set before finished(), so a joiner may briefly wait for that call. This cannot
                // deadlock, because finished() never takes threadsMutex_.
                done->store(true);
                finished();
            });
        } catch (...) {
            threads_.pop_back();
            throw;
        }
    } catch (const std::exception& e) {
        finished();
        spdlog::error("[DeviceDiscovery] could not start the scan thread: {}", e.what());
        return Start::Failed;
    }
    return Start::Started;
}

void DiscoverySearches::stop(std::int64_t waitMs) {
    {
        std::lock_guard lock(searchMutex_);
        stopping_ = true;
    }
    stop_.store(true);
    bool stillRunning = false;
    {
        std::unique_lock lock(searchMutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // The wait only decides whether the warning is logged; the joins below have no time limit.
        stillRunning = !searchDone_.wait_until(lock, deadline, [&] { return running_ == 0; });
    }
    if (stillRunning) spdlog::warn("[DeviceDiscovery] a scan was still running at shutdown; it was told to stop");
    std::list<SearchThread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.thread.joinable()) t.thread.join();
}

void DiscoverySearches::setTransports(DiscoveryTransports transports) {
    // This sets the field only. A UDP function that captured another flag when it was made keeps
    // watching that one.
    transports.stop = &stop_;
    std::lock_guard lock(transportsMutex_);
    transports_ = std::move(transports);
}

void DiscoverySearches::finished() {
    {
        std::lock_guard lock(searchMutex_);
        if (running_ > 0) --running_;
    }
    searchDone_.notify_all();
}

void DiscoverySearches::reapFinishedLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace arvane::drivers::discovery
