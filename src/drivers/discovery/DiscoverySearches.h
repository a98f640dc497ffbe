#pragma once

// The device searches of one gateway: each runs on a thread of its own, two
// at most at a time, over transports that one stop flag cuts short. The
// bootstrap owns the pool and stops it before the web server goes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "drivers/discovery/DiscoveryTransports.h"

namespace arvane::drivers::discovery {

class DiscoverySearches {
public:
    static constexpr int kMaxRunning = 2;

    enum class Start { Started, Busy, Failed };
    using Search = std::function<void(const DiscoveryTransports&)>;

    // Searches reach the real network until setTransports says otherwise.
    DiscoverySearches();
    // Stops and joins whatever still runs.
    ~DiscoverySearches();
    DiscoverySearches(const DiscoverySearches&) = delete;
    DiscoverySearches& operator=(const DiscoverySearches&) = delete;

    // Runs `search` on a thread of its own with the transports in force now.
    // Busy: two run already, or the pool has stopped. Failed: no thread could
    // be started. The search's exceptions end in the log, never the process.
    Start start(Search search);

    // Refuses new searches for good, raises the stop flag, waits up to
    // `waitMs` for the running ones and then joins every search thread: none
    // outlives the call.
    void stop(std::int64_t waitMs);

    // Replaces the transports of later searches; running ones keep theirs.
    // Their stop flag becomes this pool's, whatever they carried.
    void setTransports(DiscoveryTransports transports);

    // Raised by stop(); for transports made outside the pool.
    const std::atomic<bool>& stopFlag() const { return stop_; }

private:
    struct SearchThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };

    void finished();
    void reapFinishedLocked();

    std::atomic<bool> stop_{false};

    std::mutex searchMutex_;
    std::condition_variable searchDone_;
    int running_ = 0;
    bool stopping_ = false;

    // Finished threads are joined when the next search starts, all of them at stop.
    std::mutex threadsMutex_;
    std::list<SearchThread> threads_;

    std::mutex transportsMutex_;
    DiscoveryTransports transports_;
};

}  // namespace arvane::drivers::discovery
