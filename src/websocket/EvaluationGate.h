#pragma once
// Bounds on evaluation requests: how many one connection may have running
// at once, and how many may wait for the script engine in all. A request
// over either bound is answered busy at once instead of queued.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace arvane::websocket {

class EvaluationGate final {
public:
    EvaluationGate(std::size_t perConnection, std::size_t total) : perConnection_(perConnection), total_(total) {}

    // Takes a slot for the connection; false when a bound is reached.
    bool tryEnter(const void* connection);
    // Gives back a slot taken by tryEnter.
    void leave(const void* connection);
    // Drops a closed connection's slots; its late leave() calls are ignored.
    void forget(const void* connection);
    std::size_t inFlight() const;

private:
    const std::size_t perConnection_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::size_t> byConnection_;
    std::size_t count_ = 0;
};

// Script text a client or the project hands over is bounded before anything
// is compiled from it.
inline constexpr std::size_t kMaxScriptBytes = 64 * 1024;

}  // namespace arvane::websocket
