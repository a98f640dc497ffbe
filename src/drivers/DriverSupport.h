#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/UniqueFd.h"

namespace arvane::drivers {

// Milliseconds since the Unix epoch on the wall clock.
std::int64_t wallClockMs();

// A driver's last connect error and when it last changed. An empty text with a
// fresh time marks a successful connect.
class LastErrorSlot final {
public:
    void set(std::string text);
    std::string text() const;
    std::int64_t changedAtMs() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::int64_t changedAtMs_ = 0;
};

// The addresses whose fault (a text that does not parse, a tag the device
// does not know) has been reported. A poll loop meets the same bad address
// every cycle; its fault is news once, and again only after the address, the
// device's bindings or the address's state changed. Bounded; any thread.
class AddressFaults final {
public:
    // True when `address` was not yet known to be at fault: the caller reports it.
    bool firstReport(const std::string& address);
    bool known(const std::string& address) const;
    bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }
    // The address works (again): a later fault is news.
    void clear(const std::string& address);
    void clearAll();

private:
    static constexpr std::size_t kMaxKept = 4096;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> reported_;
    std::atomic<std::size_t> count_{0};
};

// "host:port", with an IPv6 literal in brackets.
std::string hostPortText(const std::string& host, std::uint16_t port);

using core::UniqueFd;

enum class TcpConnectStatus { Connected, ResolveFailed, Failed, Stopped };

struct TcpConnectResult {
    TcpConnectStatus status = TcpConnectStatus::Failed;
    UniqueFd socket;
};

// Connects a blocking TCP socket with TCP_NODELAY to host:port. The addresses of
// one name resolution are tried in order within max(timeoutMs, 1) ms in all;
// each attempt gets an equal share of what remains (at least 250 ms), and the
// wait is polled in steps of at most 50 ms so that stopRequested ends it quickly.
TcpConnectResult connectTcpWithDeadline(const std::string& host, std::uint16_t port, int timeoutMs,
                                        const std::atomic<bool>& stopRequested);

// Waits until fd is readable. False on time-out or failure.
bool waitReadable(int fd, int timeoutMs);

// Reads until `into` holds `count` bytes, with one deadline for all of them, so
// a peer that trickles bytes cannot hold the caller beyond its time-out.
// Failures are logged as "<logPrefix> recv timed out or poll failed" and
// "<logPrefix> recv failed: ..." and answer false.
bool receiveWithDeadline(int fd, std::size_t count, std::chrono::steady_clock::time_point deadline,
                         std::vector<std::uint8_t>& into, std::string_view logPrefix);

// Sends a whole frame in one call (no SIGPIPE); a failed or short send is
// logged as "[<logName>] TCP send failed: ..." and answers false.
bool sendWholeFrame(int fd, const std::vector<std::uint8_t>& frame, std::string_view logName);

// The number rule of the address parsers: an optional single leading minus and
// decimal digits only, the magnitude fitting int32. Leaves out unchanged on failure.
bool parseWholeNumber(std::string_view text, std::int32_t& out);

// parseWholeNumber that also refuses negatives ("-0" is 0), as the S7 and Omron
// address parsers want. Leaves out unchanged on failure.
bool parseNonNegativeInt(std::string_view text, int& out);

}  // namespace arvane::drivers
