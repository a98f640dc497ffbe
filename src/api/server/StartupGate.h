#pragma once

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

  static FirstScanTracker& instance();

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

// Process-wide start-up state: closed from process start until the bootstrap's
// last step opens it; never closed again except by `reset` in tests.
class StartupGate final {
 public:
  StartupGate() = delete;

  static void setPhase(std::string label);
  static std::string phase();
  static void open();
  static bool isOpen();
  static std::int64_t elapsed();
  static void backdateStart(std::uint64_t seconds);
  // Test hook: closed gate, label "Starting", fresh start time, tracker unarmed.
  static void reset();

  static GatePathClass classifyPath(std::string_view path);
  static std::string statusJson();
  static std::string startingJson();
  static std::string failureJson() { return startingJson(); }
  static std::string splashPage();
  static const char* splashCsp();
};

}  // namespace arvane::api
