#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/TagValue.h"
#include "core/tags/DeviceTagRegistry.h"
#include "drivers/IDeviceConnection.h"
#include "drivers/IDriver.h"
#include "drivers/ITagGroupSource.h"
#include "drivers/PollStats.h"

namespace arvane::core {
struct TagChangeEvent;
class DeviceWriteCompletion;
}  // namespace arvane::core

namespace arvane::drivers {

enum class DataState : std::int32_t { Idle = 0, Answering = 1, Failed = 2 };

// The connection of one device served by a field-protocol driver: owns the
// driver, runs it on a poll thread, keeps the tags bound to the device current
// and forwards written tag values to it. Always shared-owned (make_shared):
// callbacks registered elsewhere hold it only weakly.
class PolledDeviceConnection final : public IDeviceConnection,
                                     public std::enable_shared_from_this<PolledDeviceConnection> {
public:
    PolledDeviceConnection(std::string name, std::unique_ptr<IDriver> driver);
    ~PolledDeviceConnection() override;
    PolledDeviceConnection(const PolledDeviceConnection&) = delete;
    PolledDeviceConnection& operator=(const PolledDeviceConnection&) = delete;

    void connect() override;
    void disconnect() override;
    bool isConnected() const override;
    bool isOnline() const override;
    const std::string& name() const override { return name_; }
    std::string driverName() const override { return driverName_; }
    void setTagManager(std::shared_ptr<core::TagManager> tagManager) override;
    std::vector<DeviceBrowseNode> browse(const std::string& path) override;
    std::string lastError() const override;
    std::int64_t lastAttemptMs() const override;
    bool hasSettled() const override;
    nlohmann::json configJson() const override;
    nlohmann::json statusJson() const override;

    void setTagRegistry(core::DeviceTagRegistry* registry);
    void setTagGroupManager(ITagGroupSource* groups);

    void setPollRateMs(std::int64_t ms) { pollRateMs_ = ms; }
    void setReconnectDelayMs(std::int64_t ms) { reconnectDelayMs_ = ms; }
    std::int64_t pollRateMs() const { return pollRateMs_; }
    std::int64_t reconnectDelayMs() const { return reconnectDelayMs_; }
    DataState dataState() const { return static_cast<DataState>(dataState_.load()); }
    PollStats pollStats() const { return stats_.snapshot(); }
    nlohmann::json pollStatsJson() const;

private:
    using BindingVersions = std::unordered_map<std::string, std::uint64_t>;
    // One value on its way to the device, in the device's own form.
    struct DeviceWrite {
        std::string address;
        std::string tagPath;
        core::TagValue value;
        bool commanded = false;
        bool clamped = false;
        std::shared_ptr<core::DeviceWriteCompletion> completion;
    };

    void refreshBindings();
    void resubscribeBindings();
    void onDueTags(const std::vector<std::string>& paths);
    bool bindingIsCurrent(const core::DeviceTagBinding& binding, std::uint64_t version) const;
    void publishReading(const std::string& tagPath, const TimestampedReading& reading,
                        const std::shared_ptr<core::TagManager>& tagManager);
    void forwardWrite(const std::string& address, const std::string& tagPath, const core::TagChangeEvent& event);
    void failWrite(const DeviceWrite& write, const std::string& reason);
    // A write stopped before any I/O.
    void refuseWrite(const DeviceWrite& write, core::DeviceRefusal kind, const std::string& reason);
    // Poll thread: makes every queued write, in order.
    void serviceWrites();
    // Poll thread: answers every queued browse from the driver.
    void serviceBrowses();
    // The driver's listing of a path, asked of the poll thread; what it listed
    // last when it does not answer within a short wait.
    std::vector<DriverBrowseEntry> browseEntries(const std::string& path);
    void executeWrite(DeviceWrite& write);
    void drainWrites(std::chrono::milliseconds limit);
    void failQueuedWrites(const std::string& reason);
    void processReadBacks(int timeoutMs);
    void applySafeStates();
    void clearTagCaches(const std::vector<std::string>& tagPaths);

    // What one read cycle reads: the bindings chosen, in binding order, with
    // the binding versions copied together with them.
    struct PollCycle {
        bool scheduled = false;
        std::set<std::string> takenDue;
        std::vector<core::DeviceTagBinding> bindings;
        std::vector<std::uint64_t> versions;
    };
    enum class Link { Up, Down, Stopping };
    enum class Selection { Read, Nothing, Stopping };

    // The poll thread's body, one pass after another; each step below is one
    // stage of a pass, in the order a pass runs them.
    void pollLoop();
    bool pollPass(bool& firstCycle);
    Link keepLinked(bool& firstCycle);
    // False when the loop is to end.
    bool connectAttempt(bool& firstCycle);
    void collectAsyncEvents();
    void publishAsyncEvents(const std::vector<AsyncDeviceEvent>& events);
    Selection selectDueBindings(PollCycle& cycle);
    Selection selectAllBindings(PollCycle& cycle);
    std::optional<std::vector<TimestampedReading>> readSelected(const PollCycle& cycle);
    void publishCycle(const PollCycle& cycle, const std::vector<TimestampedReading>& readings);
    bool dueAgain(const std::set<std::string>& takenDue);
    // Records the cycle's figures; returns the idle gap to keep before the next.
    std::int64_t finishCycle(const PollCycle& cycle, std::int64_t startNs, std::int64_t cycleMs, bool overrun,
                             bool firstCycle);
    void recordCycleStats(std::int64_t startNs, std::int64_t cycleMs, std::int64_t tagsRead, bool overrun,
                          std::int64_t idleGap, const std::vector<std::string>& groupNames,
                          const std::vector<std::int64_t>& groupRates);
    void pauseAfterCycle(bool scheduled, std::int64_t cycleMs, std::int64_t idleGap);
    void waitInterruptibly(std::int64_t ms);
    void stopPollThread();
    std::shared_ptr<core::TagManager> tagManager() const;
    std::vector<core::DeviceTagBinding> copyBindings(BindingVersions* versions = nullptr) const;
    void queueReadBack(const std::string& tagPath);
    void markLoweredByFailure(const std::string& tagPath);

    const std::string name_;
    std::unique_ptr<IDriver> driver_;
    std::string driverName_;
    std::atomic<std::int64_t> pollRateMs_{1000};
    std::atomic<std::int64_t> reconnectDelayMs_{3000};

    mutable std::shared_mutex bindingsLock_;
    std::vector<core::DeviceTagBinding> bindings_;
    BindingVersions bindingVersions_;
    std::atomic<std::uint64_t> nextBindingVersion_{1};
    std::mutex publishMutex_;

    std::atomic<core::DeviceTagRegistry*> registry_{nullptr};
    std::uint64_t registryListenerId_ = 0;
    mutable std::mutex tagManagerMutex_;
    std::weak_ptr<core::TagManager> tagManager_;

    std::mutex lastValuesMutex_;
    std::unordered_map<std::string, core::TagValue> lastValues_;
    std::unordered_map<std::string, std::int32_t> lastQualities_;
    // Tags whose quality this connection lowered for a write or read-back that
    // failed: the next reading puts it back even when the value is unchanged.
    // No other lowering is undone by an unchanged reading (a quality policy's
    // verdict on a frozen or implausible value stands).
    std::unordered_set<std::string> loweredByFailure_;
    std::mutex subscriptionsMutex_;
    std::vector<std::uint64_t> writeSubscriptions_;

    std::atomic<bool> running_{false};
    std::thread pollThread_;
    std::atomic<bool> wasConnected_{false};
    std::atomic<std::int32_t> dataState_{0};
    std::atomic<bool> connected_{false};
    mutable std::shared_mutex driverLock_;

    std::mutex pollMutex_;
    std::condition_variable pollCondition_;
    std::set<std::string> dueTags_;
    std::set<std::string> readBackTags_;
    std::deque<DeviceWrite> writes_;
    struct BrowseRequest {
        std::string path;
        std::promise<std::vector<DriverBrowseEntry>> promise;
        std::shared_future<std::vector<DriverBrowseEntry>> result;
    };
    std::deque<std::shared_ptr<BrowseRequest>> browses_;
    std::mutex browseCacheMutex_;
    std::unordered_map<std::string, std::vector<DriverBrowseEntry>> browseCache_;
    bool writeInFlight_ = false;
    std::condition_variable writesDrained_;

    mutable std::mutex connectStateMutex_;
    std::string lastError_;
    std::int64_t lastAttemptMs_ = 0;

    std::atomic<ITagGroupSource*> groups_{nullptr};
    std::uint64_t dueTagsListenerId_ = 0;
    std::atomic<bool> rateWarningLogged_{false};
    PollStatistics stats_;
};

// Display name of a device path: its last segment ("Motor.Speed" -> "Speed").
std::string displayNameOfPath(const std::string& path);

}  // namespace arvane::drivers
