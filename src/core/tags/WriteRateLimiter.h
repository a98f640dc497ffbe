#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace arvane::core {

// Per-tag token bucket for writes that come from outside (REST, OPC UA).
// Keys are normalised tag paths. A bucket holds at least one token, so a cap
// below one write per second still admits a write every 1/cap seconds.
class WriteRateLimiter final {
public:
    void setDefault(double writesPerSec);
    void setOverride(const std::string& key, double writesPerSec);
    void clearOverrides();
    void replaceOverrides(std::unordered_map<std::string, double> overrides);
    bool tryAcquire(const std::string& key, std::int64_t nowSteadyNs);

private:
    struct Bucket {
        double tokens = 0.0;
        std::int64_t lastRefill = 0;
        bool started = false;
    };
    double capFor(const std::string& key) const;

    std::mutex mutex_;
    double defaultCap_ = 0.0;
    std::unordered_map<std::string, double> overrides_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace arvane::core
