#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/notify/IDeliveryDriver.h"

namespace arvane::notifications {

// Hands messages to the delivery drivers off the notification worker: one
// queue and one thread per channel, so a slow mail server holds up neither
// SMS, calls, escalation steps nor acknowledgements.
class DeliveryDispatcher final {
public:
    struct Limits {
        std::size_t queueCapacity = 1024;  // per channel
        // A message that waited longer than this is dropped: its alarm has
        // moved on, and the driver is plainly not keeping up.
        std::chrono::milliseconds maxWait{std::chrono::minutes(10)};
        // A driver call slower than this is logged.
        std::chrono::milliseconds slowCall{std::chrono::seconds(30)};
    };

    DeliveryDispatcher();
    explicit DeliveryDispatcher(Limits limits);
    ~DeliveryDispatcher();
    DeliveryDispatcher(const DeliveryDispatcher&) = delete;
    DeliveryDispatcher& operator=(const DeliveryDispatcher&) = delete;

    // Before start only; the drivers outlive the dispatcher.
    void addDriver(core::notify::IDeliveryDriver* driver);
    const std::vector<core::notify::IDeliveryDriver*>& drivers() const noexcept { return drivers_; }

    void start();
    // Waits for the message in hand on each channel; queued ones are dropped.
    void stop();
    // Queues one message; false (logged) when its channel's queue is full.
    bool post(const core::notify::DeliveryRequest& request);
    // Blocks until every message posted so far has been handed over.
    void drain();
    // The first driver serving the request's channel; false when it failed
    // or no driver serves it. Logs either case. Runs on the caller's thread.
    bool deliverNow(const core::notify::DeliveryRequest& request) const;

private:
    struct Item {
        core::notify::DeliveryRequest request;
        std::chrono::steady_clock::time_point queuedAt;
    };
    struct Lane {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Item> queue;
        bool busy = false;
        std::thread thread;
    };
    void runLane(Lane& lane);

    Limits limits_;
    std::vector<core::notify::IDeliveryDriver*> drivers_;
    std::array<Lane, 3> lanes_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace arvane::notifications
