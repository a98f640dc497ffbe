#pragma once

#include <atomic>
#include <cstdint>

namespace arvane::settings {

// The HTTPS-only switch and the port the HTTPS listener bound, as one web
// server holds them: its request filter reads both for every request, and
// the security settings switch HTTPS only live.
class HttpsListenerState final {
 public:
  void setHttpsOnly(bool on) { httpsOnly_.store(on, std::memory_order_relaxed); }
  bool httpsOnly() const { return httpsOnly_.load(std::memory_order_relaxed); }
  void setBoundPort(std::uint16_t port) { boundPort_.store(port, std::memory_order_relaxed); }
  // 0 while no HTTPS listener is bound.
  std::uint16_t boundPort() const { return boundPort_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> httpsOnly_{false};
  std::atomic<std::uint16_t> boundPort_{0};
};

}  // namespace arvane::settings
