#pragma once
// Bounds the audit rows written for refused, unauthenticated MCP requests: a
// client that hammers the endpoint with bad keys gets a few rows a minute,
// not one per request, so the audit log cannot be flooded from outside.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace arvane::mcp {

class RefusalThrottle final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        std::uint32_t rowsPerWindow;
        std::chrono::seconds window;
        std::size_t maxClients;
    };
    static constexpr Limits kDefaultLimits{10, std::chrono::seconds(60), 1024};

    explicit RefusalThrottle(Limits limits = kDefaultLimits, Clock clock = {});

    // Whether a refusal from this address may be audited now. The first one
    // held back in a window is reported through `firstSuppressed` so the
    // caller can log it once.
    bool admit(const std::string& clientAddress, bool* firstSuppressed = nullptr);

private:
    struct Bucket {
        std::chrono::steady_clock::time_point start;
        std::uint32_t rows = 0;
    };
    const Limits limits_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

}  // namespace arvane::mcp
