/*
 * Carries each request from its channel's queue to the first driver that supports that channel.
 * post picks the lane whose index equals the channel's numeric value, runLane takes items off that
 * lane in order on the lane's own thread, and deliverNow makes the driver call. A lane's mutex
 * guards its queue and busy flag, and its one condition variable wakes both the worker and drain.
 * Drivers must be added before start, because drivers_ is read without a lock.
 */
#include "notifications/DeliveryDispatcher.h"

#include <spdlog/spdlog.h>

#include "notifications/NotificationConfig.h"

namespace arvane::notifications {

DeliveryDispatcher::DeliveryDispatcher() : DeliveryDispatcher(Limits{}) {}

DeliveryDispatcher::DeliveryDispatcher(Limits limits) : limits_(limits) {}

DeliveryDispatcher::~DeliveryDispatcher() { stop(); }

void DeliveryDispatcher::addDriver(core::notify::IDeliveryDriver* driver) {
    if (driver != nullptr) drivers_.push_back(driver);
}

void DeliveryDispatcher::start() {
    if (running_) return;
    running_ = true;
    // Cleared before the threads launch, since a flag left over from an earlier stop would make
    // runLane return at once.
    stopping_ = false;
    for (Lane& lane : lanes_) {
        lane.thread = std::thread([this, &lane] { runLane(lane); });
    }
}

void DeliveryDispatcher::stop() {
    if (!running_) return;
    stopping_ = true;
    for (Lane& lane : lanes_) {
        { std::lock_guard lock(lane.mutex); }
        // The empty lock just before this waits out a worker that has tested its predicate but is
        // not yet asleep; without it the worker could miss this wake-up and the join would hang.
        lane.cv.notify_all();
        if (lane.thread.joinable()) lane.thread.join();
        std::lock_guard lock(lane.mutex);
        if (!lane.queue.empty())
            spdlog::warn("[AlarmNotification] {} queued message(s) were not sent at shutdown.", lane.queue.size());
        lane.queue.clear();
    }
    running_ = false;
}

bool DeliveryDispatcher::post(const core::notify::DeliveryRequest& request) {
    const auto index = static_cast<std::size_t>(request.channel);
    // A channel without a lane, or a dispatcher that is not running, is served on the caller's
    // thread, so the result is then the real delivery outcome and not just "queued".
    if (index >= lanes_.size() || !running_) return deliverNow(request);
    Lane& lane = lanes_[index];
    {
        std::lock_guard lock(lane.mutex);
        if (lane.queue.size() >= limits_.queueCapacity) {
            spdlog::error("[AlarmNotification] The {} queue is full ({}); message to {} was NOT sent.",
                          channelName(request.channel), limits_.queueCapacity, request.address);
            return false;
        }
        lane.queue.push_back({request, std::chrono::steady_clock::now()});
    }
    // Worker and drain wait on the same condition variable, so notify_one could wake a drain
    // caller and leave the worker asleep.
    lane.cv.notify_all();
    return true;
}

void DeliveryDispatcher::drain() {
    for (Lane& lane : lanes_) {
        std::unique_lock lock(lane.mutex);
        // An empty queue is not enough: busy covers the item already popped but still with its
        // driver.
        lane.cv.wait(lock, [&] { return (lane.queue.empty() && !lane.busy) || stopping_ || !running_; });
    }
}

bool DeliveryDispatcher::deliverNow(const core::notify::DeliveryRequest& request) const {
    for (core::notify::IDeliveryDriver* driver : drivers_) {
        if (!driver->supports(request.channel)) continue;
        bool delivered = false;
        try {
            delivered = driver->deliver(request);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Delivery driver threw for {}: {}", request.address, e.what());
        } catch (...) {
            spdlog::error("[AlarmNotification] Delivery driver threw for {}.", request.address);
        }
        if (!delivered)
            spdlog::error("[AlarmNotification] Delivery to {} over {} FAILED.", request.address,
                          channelName(request.channel));
        // The first supporting driver decides; a failure does not fall through to the next one.
        return delivered;
    }
    spdlog::error("[AlarmNotification] No delivery driver for channel {}; message to {} was NOT sent.",
                  channelName(request.channel), request.address);
    return false;
}

void DeliveryDispatcher::runLane(Lane& lane) {
    std::unique_lock lock(lane.mutex);
    while (true) {
        lane.cv.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
        if (stopping_) return;
        Item item = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.busy = true;
        // The driver call runs unlocked, so post can keep queuing meanwhile.
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        // With the default limit of 10 minutes, a message picked up after 11 is dropped and one
        // picked up after 9 is delivered.
        if (started - item.queuedAt > limits_.maxWait) {
            spdlog::error("[AlarmNotification] Message to {} over {} timed out after waiting {} s; NOT sent.",
                          item.request.address, channelName(item.request.channel),
                          std::chrono::duration_cast<std::chrono::seconds>(started - item.queuedAt).count());
        } else {
            deliverNow(item.request);
            const auto took = std::chrono::steady_clock::now() - started;
            if (took > limits_.slowCall)
                spdlog::warn("[AlarmNotification] Delivery to {} over {} took {} s.", item.request.address,
                             channelName(item.request.channel),
                             std::chrono::duration_cast<std::chrono::seconds>(took).count());
        }
        lock.lock();
        lane.busy = false;
        lane.cv.notify_all();
    }
}

}  // namespace arvane::notifications
