#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/RequestWorkers.h"

namespace arvane::api::system_endpoints {

// A few threads for request work that must not hold an event loop (file
// tails, chain walks), with a bounded queue: a full queue refuses new work
// instead of growing, and `stop` joins every thread, so nothing started here
// outlives the services it uses.
class BoundedWorkers final : public IRequestWorkers {
public:
    BoundedWorkers(std::size_t threads, std::size_t queueCapacity);
    ~BoundedWorkers();
    BoundedWorkers(const BoundedWorkers&) = delete;
    BoundedWorkers& operator=(const BoundedWorkers&) = delete;

    // False when the queue is full or the workers are stopping; the work is
    // then not run (and is destroyed before this returns).
    bool submit(std::function<void()> work) override;
    // Drops queued work, waits for the running work and joins the threads.
    // Later submissions are refused until `start`.
    void stop();
    void start();

private:
    void run();

    const std::size_t threadCount_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace arvane::api::system_endpoints
