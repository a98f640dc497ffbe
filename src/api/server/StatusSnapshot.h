#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::api {

// The gateway's health figures, published every 2 seconds by the web
// server's status worker and answered by the status endpoint.
struct SystemStatusSnapshot {
  std::int64_t uptimeSeconds = 0;
  std::int32_t tagCount = 0;
  bool historianRunning = false;
  bool scriptEngineRunning = false;
  std::int32_t devicesConnected = 0;
  std::int32_t deviceTotal = 0;
  double cpuPercent = 0;
  std::int32_t memoryMb = 0;
  std::int32_t threadCount = 0;
  std::int32_t processId = 0;
  std::string osName;
  std::string name;
  std::map<std::string, bool> historianConnections;
  std::int32_t handleCount = 0;
  double memoryTrendMbPerHour = 0;
  std::string resourceHealth = "ok";
  std::string memoryGrowthState = "learning";
  std::string memoryGrowthNote;
  double memoryFloorMb = 0;
  double memoryBaselineMb = 0;
  double memoryTrendFit = 0;
  std::int32_t memoryTrendWindowMin = 0;
};

// The latest snapshot of one web server, copied in by its status worker and
// out by the status endpoint.
class StatusBoard final {
 public:
  SystemStatusSnapshot current() const;
  void publish(const SystemStatusSnapshot& snapshot);

 private:
  mutable std::mutex mutex_;
  SystemStatusSnapshot snapshot_;
};

// Reply members of a snapshot, in the status endpoint's names.
void appendStatusSnapshot(nlohmann::json& out, const SystemStatusSnapshot& snapshot);

// Resident memory in MB from a /proc/<pid>/status text (0 when missing).
std::int32_t parseRssMb(const std::string& statusText);
std::int32_t parseThreads(const std::string& statusText);
std::int32_t readProcessRssMb();
std::string readProcSelfStatus();

// Two counts of a device status document: entries and those connected.
std::pair<std::int32_t, std::int32_t> countConnectedDevices(const nlohmann::json& status);

}  // namespace arvane::api
