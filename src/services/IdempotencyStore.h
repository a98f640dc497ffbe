#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace arvane::services {

// What a keyed request ended with, in its owner's own type (a tag write's
// result, a signing's outcome), so that a replay answers as the first did.
struct IdempotentReply {
    std::any result;
};

// Results of keyed requests, replayed for five minutes. Bounded: at most
// 1024 entries; the oldest go first, in progress or not.
class IdempotencyStore final {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum Begin : int { New = 0, Replay = 1, InProgress = 2 };

    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::chrono::seconds kWindow{300};

    int begin(const std::string& key, IdempotentReply& reply, TimePoint now);
    void complete(const std::string& key, const IdempotentReply& reply, TimePoint now);
    void forget(const std::string& key);

    std::size_t size() const;
    void clear();

private:
    struct Entry {
        bool completed = false;
        IdempotentReply reply;
        TimePoint time;
    };
    bool liveLocked(const Entry& e, TimePoint now) const { return !e.completed || now - e.time <= kWindow; }
    void dropKeyLocked(const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> order_;
};

// A keyed request's hold on its entry after begin() returned New. Whatever
// ends the request without complete() (a refusal, an exception) releases the
// key, so a retry executes again instead of meeting "in progress" for good.
class IdempotentAttempt final {
public:
    IdempotentAttempt(IdempotencyStore& store, std::string key) : store_(store), key_(std::move(key)) {}
    ~IdempotentAttempt() { release(); }
    IdempotentAttempt(const IdempotentAttempt&) = delete;
    IdempotentAttempt& operator=(const IdempotentAttempt&) = delete;

    void complete(const IdempotentReply& reply, IdempotencyStore::TimePoint now);
    void release();

private:
    IdempotencyStore& store_;
    std::string key_;
    bool done_ = false;
};

// Empty (no idempotency) for a missing or over-long header. The value text
// carries the value's type, so 5 and "5" never share a key.
std::string idempotencyStoreKey(std::string_view headerValue, std::string_view user, std::string_view path,
                                std::string_view valueText);

}  // namespace arvane::services
