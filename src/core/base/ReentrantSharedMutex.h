#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace arvane::core {

// A read-write lock for structures that many threads read at once and that
// rarely change: the tag tree, the users' roles, the route wiring.
//
// Readers count themselves on one of several slots, each on cache lines of
// its own, picked by the core the reader runs on, so readers on different
// cores do not write to a line another reader writes: a shared hold costs no
// traffic between cores. A writer claims the lock and waits until every slot
// is empty; that makes writing the expensive side. As with the system's own
// read-write lock, readers come first: a writer only waiting for readers to
// leave holds no new reader back.
//
// The shared side is reentrant: a thread may take it again while it holds it
// (even with a writer waiting), and only the outermost hold counts. Taking
// it exclusively while holding it, shared or exclusive, would wait forever,
// so that throws std::system_error (resource_deadlock_would_occur), as does
// taking it shared while holding it exclusively.
class ReentrantSharedMutex final {
public:
    ReentrantSharedMutex() = default;
    ReentrantSharedMutex(const ReentrantSharedMutex&) = delete;
    ReentrantSharedMutex& operator=(const ReentrantSharedMutex&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    // How often the calling thread holds this lock shared.
    int sharedDepth() const noexcept;

private:
    static constexpr std::size_t kSlots = 16;
    // Two lines: cores fetch lines in adjacent pairs.
    static constexpr std::size_t kLine = 128;
    struct alignas(kLine) Slot {
        std::atomic<std::uint32_t> readers{0};
    };

    void leave(Slot& slot) noexcept;

    // kFree, or a writer waiting for readers to leave, or one that has
    // claimed the lock (and holds it once it finds no reader).
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kWaiting = 1;
    static constexpr std::uint32_t kClaimed = 2;

    std::array<Slot, kSlots> slots_{};
    // Read by every reader, written only by writers: alone on its line so
    // that line stays shared between the readers' cores.
    alignas(kLine) std::atomic<std::uint32_t> state_{kFree};
    alignas(kLine) std::mutex writers_;
    std::atomic<std::thread::id> writer_{};
};

}  // namespace arvane::core
