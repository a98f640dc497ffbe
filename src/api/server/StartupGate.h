#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::api {

enum class GatePathClass { StartupStatus = 0, Health = 1, ApiOrSocket = 2, Page = 3 };

struct FirstScanStatus {
  bool complete = true;
  std::size_t devicesPending = 0;
  std::int64_t deadlineMs = 0;
};

// Once the gate is open, tells whether every device has delivered its first
// result, or the deadline has passed. Unarmed, it reports a finished scan.
class FirstScanTracker final {
 public:
  using PendingFn = std::function<std::vector<std::string>()>;
  using ClockFn = std::function<std::chrono::steady_clock::time_point()>;

  void arm(PendingFn pending, std::int64_t timeoutMs, ClockFn clock = {});
  void disarm();
  FirstScanStatus snapshot();

 private:
  std::mutex mutex_;
  PendingFn pending_;
  ClockFn clock_;
  std::chrono::steady_clock::time_point deadline_{};
  std::int64_t timeoutMs_ = 0;
  bool complete_ = true;
};

// One gateway's start-up state: closed from its making until the bootstrap's
// last step opens it, and never closed again. The web server reads it for
// every request; the health routes read it for readiness.
class StartupGate final {
 public:
  // `elapsed` counts from `start`.
  explicit StartupGate(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
  StartupGate(const StartupGate&) = delete;
  StartupGate& operator=(const StartupGate&) = delete;

  void setPhase(std::string label);
  std::string phase() const;
  void open();
  bool isOpen() const;
  std::int64_t elapsed() const;
  void backdateStart(std::uint64_t seconds);
  FirstScanTracker& firstScan() { return firstScan_; }

  static GatePathClass classifyPath(std::string_view path);
  std::string statusJson();
  std::string startingJson() const;
  std::string failureJson() const { return startingJson(); }
  static std::string splashPage();
  static const char* splashCsp();

 private:
  mutable std::mutex mutex_;
  std::string phase_ = "Starting";
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> open_{false};
  FirstScanTracker firstScan_;
};

}  // namespace arvane::api
