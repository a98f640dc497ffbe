#include "core/base/ReentrantSharedMutex.h"

#include <sched.h>

#include <system_error>
#include <vector>

namespace arvane::core {

namespace {

struct Hold {
    const ReentrantSharedMutex* lock;
    int depth;
    std::uint32_t slot;  // where the outermost hold counted itself
};

// The shared holds of this thread; a thread rarely holds more than a few.
thread_local std::vector<Hold> tHolds;

// Readers count themselves on the slot of the core they run on: two threads
// that share a slot then rarely run at the same moment, however many threads
// there are. A thread that moves on to another core while it holds the lock
// leaves from the slot it came in by.
std::uint32_t currentSlot(std::size_t slots) noexcept {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::size_t>(cpu) % slots);
}

Hold* findHold(const ReentrantSharedMutex* lock) noexcept {
    for (auto& h : tHolds) {
        if (h.lock == lock) return &h;
    }
    return nullptr;
}

[[noreturn]] void wouldDeadlock() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

}  // namespace

// Every step between a reader's count and a writer's state is sequentially
// consistent: a reader counts itself and then reads the state, a writer
// claims the lock and then reads the counts, so at least one of the two sees
// the other.
void ReentrantSharedMutex::lock_shared() {
    if (Hold* h = findHold(this)) {
        ++h->depth;
        return;
    }
    tHolds.reserve(tHolds.size() + 1);  // so recording the hold below cannot throw
    const std::uint32_t at = currentSlot(kSlots);
    Slot& slot = slots_[at];
    for (;;) {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (state_.load(std::memory_order_seq_cst) != kClaimed) break;
        leave(slot);
        if (writer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) wouldDeadlock();
        state_.wait(kClaimed, std::memory_order_seq_cst);
    }
    tHolds.push_back(Hold{this, 1, at});
}

void ReentrantSharedMutex::unlock_shared() {
    Hold* h = findHold(this);
    if (h == nullptr) return;
    if (--h->depth > 0) return;
    const std::uint32_t at = h->slot;
    *h = tHolds.back();
    tHolds.pop_back();
    leave(slots_[at]);
}

void ReentrantSharedMutex::leave(Slot& slot) noexcept {
    // The last reader of a slot wakes a writer waiting for it to empty.
    if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 && state_.load(std::memory_order_seq_cst) != kFree)
        slot.readers.notify_all();
}

// A writer claims the lock and looks for readers. Finding one, it gives the
// claim up again and waits for that reader's slot to empty: readers are never
// held back by a writer that is only waiting, so a reader that takes a second
// lock, or waits on a thread that is about to, cannot be stopped by a writer
// waiting for the first one.
void ReentrantSharedMutex::lock() {
    const auto self = std::this_thread::get_id();
    if (findHold(this) != nullptr || writer_.load(std::memory_order_relaxed) == self) wouldDeadlock();
    writers_.lock();
    for (;;) {
        state_.store(kClaimed, std::memory_order_seq_cst);
        Slot* busy = nullptr;
        for (Slot& slot : slots_) {
            if (slot.readers.load(std::memory_order_seq_cst) != 0) {
                busy = &slot;
                break;
            }
        }
        if (busy == nullptr) break;
        state_.store(kWaiting, std::memory_order_seq_cst);
        state_.notify_all();
        for (auto n = busy->readers.load(std::memory_order_seq_cst); n != 0;
             n = busy->readers.load(std::memory_order_seq_cst))
            busy->readers.wait(n, std::memory_order_seq_cst);
    }
    writer_.store(self, std::memory_order_relaxed);
}

void ReentrantSharedMutex::unlock() {
    writer_.store(std::thread::id{}, std::memory_order_relaxed);
    state_.store(kFree, std::memory_order_seq_cst);
    state_.notify_all();
    writers_.unlock();
}

int ReentrantSharedMutex::sharedDepth() const noexcept {
    const Hold* h = findHold(this);
    return h ? h->depth : 0;
}

}  // namespace arvane::core
