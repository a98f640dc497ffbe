#pragma once
// A fixed set of workers behind a bounded queue, with a deadline on each
// task that never interrupts a thread: whichever of the task and the
// deadline watchdog claims a task's flag first answers its caller.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace arvane::ai {

class AiWorkPool final {
public:
    struct Options {
        std::size_t threads = 1;
        std::size_t queueCapacity = 16;
    };
    struct Deadline {
        std::atomic<bool> claimed{false};
    };
    enum class SubmitResult { Queued = 0, QueueFull = 1, Stopping = 2 };

    using Task = std::function<void()>;
    using DeadlineTask = std::function<void(Deadline&)>;
    // Called when a deadline-bound task throws and its outcome was not yet
    // claimed, so its caller is answered at once rather than at the deadline.
    using FailureHandler = std::function<void(const std::string& what)>;

    explicit AiWorkPool(Options options);
    ~AiWorkPool();
    AiWorkPool(const AiWorkPool&) = delete;
    AiWorkPool& operator=(const AiWorkPool&) = delete;

    SubmitResult trySubmit(Task task);
    // `onDiscard` answers a task that stop() dropped before it ran or
    // before its deadline came, so no caller waits for an answer that never
    // comes; it runs on the thread that calls stop().
    SubmitResult runWithDeadline(DeadlineTask task, Task onTimeout, std::int64_t timeoutMs, Task afterTask = {},
                                 FailureHandler onFailure = {}, Task onDiscard = {});
    void stop();
    std::size_t queuedCount() const;
    // Deadlines still waiting: those of tasks not yet answered.
    std::size_t pendingDeadlines() const;
    std::size_t threadCount() const { return options_.threads; }
    std::size_t queueCapacity() const { return options_.queueCapacity; }

private:
    using Clock = std::chrono::steady_clock;
    void workerLoop();
    void watchdogLoop();
    struct Timer {
        Task fire;
        Task discard;
    };
    // Deadlines fall due in time order, those of one time in the order given.
    struct DeadlineKey {
        Clock::time_point at;
        std::uint64_t order = 0;
        auto operator<=>(const DeadlineKey&) const = default;
    };
    struct DeadlineSlot;
    void addDeadline(Clock::time_point at, Timer timer, DeadlineSlot& slot);
    // The task answered first: its deadline has nothing left to do.
    void dropDeadline(DeadlineSlot& slot);

    Options options_;
    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    mutable std::mutex deadlineMutex_;
    std::condition_variable deadlineCv_;
    std::map<DeadlineKey, Timer> deadlines_;
    std::uint64_t nextDeadlineOrder_ = 0;
    bool watchdogStop_ = false;
    std::thread watchdog_;
};

}  // namespace arvane::ai
