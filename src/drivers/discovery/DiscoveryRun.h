#pragma once

// One device search: the three protocol searches side by side, combined into
// one bounded result.

#include "drivers/discovery/DiscoveredDevice.h"
#include "drivers/discovery/DiscoveryRequest.h"
#include "drivers/discovery/DiscoveryTransports.h"

namespace arvane::drivers::discovery {

inline constexpr std::size_t kMaxResultDevices = 256;
inline constexpr std::int64_t kModbusProbeTimeoutCapMs = 800;
inline constexpr std::int64_t kModbusBudgetMs = 10000;

// Blocks until every search it started has ended.
DiscoveryResult runDiscovery(const DiscoveryRequest& request, const DiscoveryTransports& transports);

}  // namespace arvane::drivers::discovery
