#pragma once
// Keeps the deadline of every running piece of script code and interrupts
// code that overruns by raising SystemExit in its thread, again every 250 ms
// until the run ends. Time a run spends paused (waiting outside the
// interpreter) does not count.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripting/ScriptThreadState.h"

namespace arvane::scripting {

// One run the watchdog keeps: set finished by the run, attached, once it
// has ended; interrupted by the watchdog, under the interpreter lock, before
// it raises in the run's thread.
struct WatchdogRun {
    std::atomic<bool> finished{false};
    std::atomic<bool> interrupted{false};
};

class ScriptWatchdog final {
public:
    ScriptWatchdog() = default;
    ~ScriptWatchdog();
    ScriptWatchdog(const ScriptWatchdog&) = delete;
    ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

    void start();
    // Forgets every deadline and joins the thread.
    void stop();

    // Called on the thread that is about to run the code. The caller marks
    // the returned run finished once the code has ended, still attached
    // (FinishedMark).
    std::shared_ptr<WatchdogRun> registerDeadline(std::string label, std::int64_t limitMs,
                                                  std::shared_ptr<WatchdogPause> pause);

    // A run on this thread, armed with no lock and no allocation once the
    // thread has armed with this watchdog before: the thread's own slot
    // holds its deadline, which the watchdog reads. A run armed while the
    // thread's slot is taken (a run inside a run) is registered instead.
    // Its end is marked attached (ArmedMark).
    class ArmedRun;
    ArmedRun arm(const char* label, std::chrono::steady_clock::time_point deadline);

    // The thread's identifier as the interpreter knows it.
    static unsigned long currentPythonThread() noexcept;
    // Drops an interruption raised too late to land inside the run; attached.
    static void clearPendingInterrupt(unsigned long pythonThread) noexcept;

    // One thread's slot: written by its thread, read by the watchdog.
    struct ThreadSlot {
        unsigned long pythonThread = 0;
        std::atomic<const char*> label{""};
        // The armed run's number, and its deadline in nanoseconds of the
        // steady clock; 0 while nothing is armed.
        std::atomic<std::uint64_t> run{0};
        std::atomic<std::int64_t> deadline{0};
        std::atomic<bool> interrupted{false};
        // The watchdog's own: the run it last looked at and when to look again.
        std::uint64_t seenRun = 0;
        std::int64_t checkAt = 0;
        bool told = false;
    };

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point checkAt;
        unsigned long pythonThread = 0;
        std::shared_ptr<WatchdogRun> run;
        std::string label;
        std::shared_ptr<WatchdogPause> pause;
        Clock::time_point deadline;
        bool interrupted = false;
    };

    void loop();
    // Returns true when the entry is to be checked again.
    bool check(Entry& entry, Clock::time_point now, std::unique_lock<std::mutex>& lock);
    void dropFinishedLocked();
    // The next time a slot is to be looked at, after interrupting any
    // overdue run; drops the slots of threads gone.
    std::int64_t checkSlots(std::int64_t now, std::unique_lock<std::mutex>& lock);
    std::int64_t earliestSlotCheck();
    std::shared_ptr<ThreadSlot> slotForThisThread();
    void wakeFor(std::int64_t deadline);

    std::mutex mutex_;
    std::condition_variable signal_;
    // Unordered: runs end long before their deadlines, so most entries are
    // dropped finished, never checked.
    std::vector<Entry> entries_;
    std::size_t dropAt_ = 64;
    // When the thread wakes next: a run whose first check is later than
    // that costs no wake-up, which keeps the thread off the calls while
    // nothing is due.
    Clock::time_point wakeAt_ = Clock::time_point::max();
    // The same, for a thread arming without the lock: an armed deadline
    // earlier than this wakes the thread.
    std::atomic<std::int64_t> wakeAtNs_{std::numeric_limits<std::int64_t>::max()};
    bool wakeEarly_ = false;
    // Every slot of a thread that armed with this watchdog, held by the
    // thread too while it lives.
    std::vector<std::shared_ptr<ThreadSlot>> slots_;
    std::uint64_t registrations_ = 0;
    bool running_ = false;
    std::thread thread_;
};

class ScriptWatchdog::ArmedRun final {
public:
    ArmedRun() = default;
    // A run never marked finished (its runner gave up before attaching)
    // is disarmed here, so no later work on the thread is interrupted for it.
    ~ArmedRun();
    ArmedRun(ArmedRun&&) noexcept = default;
    ArmedRun& operator=(ArmedRun&&) = delete;
    ArmedRun(const ArmedRun&) = delete;
    ArmedRun& operator=(const ArmedRun&) = delete;
    // Marks the run finished; attached, once.
    void finish() noexcept;

private:
    friend class ScriptWatchdog;
    std::shared_ptr<ThreadSlot> slot_;
    std::uint64_t number_ = 0;
    // A run inside a run: registered.
    std::shared_ptr<WatchdogRun> registered_;
    unsigned long thread_ = 0;
};

// Marks an armed run finished while still attached, as FinishedMark does.
class ArmedMark final {
public:
    explicit ArmedMark(ScriptWatchdog::ArmedRun& run) noexcept : run_(run) {}
    ~ArmedMark() { run_.finish(); }
    ArmedMark(const ArmedMark&) = delete;
    ArmedMark& operator=(const ArmedMark&) = delete;

private:
    ScriptWatchdog::ArmedRun& run_;
};

// Marks a run finished while still attached and drops an interruption that
// arrived too late to land inside it, so the next job on this thread is not
// hit by it. A run the watchdog never interrupted has none to drop: the
// watchdog raises only in a run not yet finished, both under the lock.
class FinishedMark final {
public:
    explicit FinishedMark(std::shared_ptr<WatchdogRun> run)
        : run_(std::move(run)), thread_(ScriptWatchdog::currentPythonThread()) {}
    ~FinishedMark() {
        run_->finished.store(true);
        if (run_->interrupted.load()) ScriptWatchdog::clearPendingInterrupt(thread_);
    }
    FinishedMark(const FinishedMark&) = delete;
    FinishedMark& operator=(const FinishedMark&) = delete;

private:
    std::shared_ptr<WatchdogRun> run_;
    unsigned long thread_;
};

}  // namespace arvane::scripting
