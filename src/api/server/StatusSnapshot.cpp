/*
 * Keeps the latest system status for other threads, writes it out as JSON, and gathers some of its
 * figures from Linux's /proc text and from a device list. StatusBoard passes snapshots in and out
 * as copies under its mutex. The /proc helpers yield 0 when the file or the wanted line is absent.
 */
#include "api/server/StatusSnapshot.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace arvane::api {

namespace {

// The first line longer than the key that begins with it, parsed as a number.
std::int64_t parseStatusNumber(const std::string& text, const char* key, const char* pattern) {
  std::istringstream in(text);
  std::string line;
  const std::size_t keyLen = std::strlen(key);
  while (std::getline(in, line)) {
    // The pattern repeats the key because sscanf reads the line from its start; a space in it
    // matches any run of blanks or tabs. A matching line without a number ends the search with 0.
    if (line.size() > keyLen && line.compare(0, keyLen, key) == 0) {
      unsigned long value = 0;
      if (std::sscanf(line.c_str(), pattern, &value) == 1) return static_cast<std::int64_t>(value);
      return 0;
    }
  }
  return 0;
}

}  // namespace

// The copy is made under the lock, so the caller never sees a half-published snapshot.
SystemStatusSnapshot StatusBoard::current() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void StatusBoard::publish(const SystemStatusSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = snapshot;
}

void appendStatusSnapshot(nlohmann::json& out, const SystemStatusSnapshot& s) {
  out["uptimeSeconds"] = s.uptimeSeconds;
  out["tagCount"] = s.tagCount;
  out["historianRunning"] = s.historianRunning;
  out["scriptEngineRunning"] = s.scriptEngineRunning;
  out["devicesConnected"] = s.devicesConnected;
  out["deviceTotal"] = s.deviceTotal;
  out["cpuPercent"] = s.cpuPercent;
  out["memoryMb"] = s.memoryMb;
  out["threadCount"] = s.threadCount;
  out["processId"] = s.processId;
  out["osName"] = s.osName;
  out["handleCount"] = s.handleCount;
  out["memoryTrendMbPerHour"] = s.memoryTrendMbPerHour;
  out["resourceHealth"] = s.resourceHealth;
  out["memoryGrowthState"] = s.memoryGrowthState;
  out["memoryGrowthNote"] = s.memoryGrowthNote;
  out["memoryFloorMb"] = s.memoryFloorMb;
  out["memoryBaselineMb"] = s.memoryBaselineMb;
  out["memoryTrendFit"] = s.memoryTrendFit;
  out["memoryTrendWindowMin"] = s.memoryTrendWindowMin;
  // Set first so that the key is present as an empty object even when there are no connections.
  out["historianConnections"] = nlohmann::json::object();
  for (const auto& [name, up] : s.historianConnections) out["historianConnections"][name] = up;
}

// The kernel gives kB, and the division rounds down: 204800 kB become 200, and 1023 kB become 0.
std::int32_t parseRssMb(const std::string& text) {
  return static_cast<std::int32_t>(parseStatusNumber(text, "VmRSS:", "VmRSS: %lu kB") / 1024);
}

std::int32_t parseThreads(const std::string& text) {
  return static_cast<std::int32_t>(parseStatusNumber(text, "Threads:", "Threads: %lu"));
}

std::string readProcSelfStatus() {
  std::ifstream in("/proc/self/status");
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::int32_t readProcessRssMb() { return parseRssMb(readProcSelfStatus()); }

// The total comes first in the pair. Entries that are not objects are not counted, and only a
// boolean true means connected: [{"connected":true},{"connected":1},5] gives {2, 1}.
std::pair<std::int32_t, std::int32_t> countConnectedDevices(const nlohmann::json& status) {
  std::int32_t total = 0, connected = 0;
  if (!status.is_array()) return {0, 0};
  for (const auto& entry : status) {
    if (!entry.is_object()) continue;
    ++total;
    const auto it = entry.find("connected");
    if (it != entry.end() && it->is_boolean() && it->get<bool>()) ++connected;
  }
  return {total, connected};
}

}  // namespace arvane::api
