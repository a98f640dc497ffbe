/*
 * Counts refusals per client address in fixed windows, under one mutex, and admits them until the
 * window's limit is reached. The table is bounded: when dropping expired buckets frees no room,
 * new addresses share one bucket.
 */
#include "mcp/RefusalThrottle.h"

namespace arvane::mcp {

namespace {
// Every address beyond the table's bound shares this one bucket.
constexpr const char* kOverflow = "";
}  // namespace

RefusalThrottle::RefusalThrottle(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool RefusalThrottle::admit(const std::string& clientAddress, bool* firstSuppressed) {
    const std::lock_guard lock(mutex_);
    const auto now = clock_();
    std::string key = clientAddress;
    if (buckets_.find(key) == buckets_.end() && buckets_.size() >= limits_.maxClients) {
        std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.start >= limits_.window; });
        if (buckets_.size() >= limits_.maxClients) key = kOverflow;
    }
    Bucket& bucket = buckets_[key];
    if (bucket.rows == 0 || now - bucket.start >= limits_.window) bucket = Bucket{now, 0};
    ++bucket.rows;
    // With 10 rows per window, the 10th call is still admitted; the 11th is held back and sets the
    // flag.
    if (firstSuppressed != nullptr) *firstSuppressed = bucket.rows == limits_.rowsPerWindow + 1;
    return bucket.rows <= limits_.rowsPerWindow;
}

}  // namespace arvane::mcp
