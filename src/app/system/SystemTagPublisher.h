#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/system/MemoryGrowthDetector.h"
#include "app/system/TrendTracker.h"
#include "core/base/TagValue.h"

namespace arvane::core {
class TagManager;
class InternalProvider;
}

namespace arvane::app {

// One device's link state as the device start-up step reports it.
struct DeviceCommsStatus {
    std::string deviceName;
    std::string driverName;
    std::string state;
    bool connected = false;
    std::string lastError;
};

// What the publisher remembers of a device whose [SYSTEM]Devices tags exist.
struct DeviceCommsEntry {
    std::string deviceName;
    bool connected = false;
    std::string state;
    std::string lastError;
    core::TimePoint lastSeenConnected = 0;  // wall ns, 0 = never
    core::TimePoint lastGoodTimeAdvanced = 0;
    std::int64_t lastGoodTimeMs = 0;
    std::int32_t missedCycles = 0;
};

using DeviceStatusSource = std::function<std::vector<DeviceCommsStatus>()>;

// The device name as one tag-path segment: characters a path cannot hold
// become "_", outer white space goes; empty when nothing usable is left.
std::string deviceTagSegment(std::string_view deviceName);
// "[SYSTEM]Devices/<segment>/<leaf>".
std::string deviceCommsTagPath(std::string_view segment, std::string_view leaf);

// Owns the [SYSTEM] provider and keeps the gateway's own health visible as
// ordinary tags: a heartbeat, resource figures with growth verdicts, and the
// link state of every configured device.
class SystemTagPublisher final {
public:
    SystemTagPublisher(core::TagManager* tagManager, std::filesystem::path providerPersistencePath,
                       std::int64_t heartbeatSeconds, std::int64_t metricsSeconds, std::int64_t deviceCommsMs);
    ~SystemTagPublisher();
    SystemTagPublisher(const SystemTagPublisher&) = delete;
    SystemTagPublisher& operator=(const SystemTagPublisher&) = delete;

    void start();
    void stop();
    void setDeviceStatusSource(DeviceStatusSource source);

    // One device cycle, for tests that drive it without the thread.
    void runDeviceCommsCycle();

private:
    void seedTag(const std::string& name, const core::TagValue& value);
    void writeSystemTag(const std::string& name, const core::TagValue& value, core::TimePoint timestamp);
    void publishStatus();
    void publishResourceTags();
    void noteMemoryGrowth(const MemoryGrowthStatus& status);
    void noteTrendGrowth(const char* name, const TrendTracker& tracker, bool& noted);
    void heartbeatLoop(std::stop_token stop);
    void deviceCommsLoop(std::stop_token stop);

    void createDevice(const std::string& segment, const DeviceCommsStatus& row, core::TimePoint now);
    void writeDeviceTagIfChanged(const std::string& path, const core::TagValue& value, core::TimePoint now);

    core::TagManager* tagManager_;
    std::filesystem::path persistencePath_;
    std::int64_t heartbeatSeconds_;
    std::int64_t metricsSeconds_;
    std::shared_ptr<core::InternalProvider> provider_;
    std::int64_t deviceCommsMs_;
    std::jthread heartbeatThread_;
    std::jthread deviceCommsThread_;
    bool running_ = false;

    std::mutex sourceMutex_;
    DeviceStatusSource source_;
    std::mutex deviceStateMutex_;
    std::unordered_map<std::string, DeviceCommsEntry> deviceEntries_;
    std::unordered_set<std::string> noticedDeviceNames_;
    std::mutex deviceWakeMutex_;
    std::condition_variable_any deviceWake_;

    MemoryGrowthDetector memoryDetector_;
    TrendTracker threadTracker_;
    TrendTracker handleTracker_;
    TrendTracker subscriptionTracker_;
    bool memoryGrowthNoted_ = false;
    bool threadGrowthNoted_ = false;
    bool handleGrowthNoted_ = false;
    bool subscriptionGrowthNoted_ = false;
    std::mutex heartbeatWakeMutex_;
    std::condition_variable_any heartbeatWake_;
};

}  // namespace arvane::app
