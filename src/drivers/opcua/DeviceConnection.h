#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/TagValue.h"
#include "drivers/DriverSupport.h"
#include "drivers/IDeviceConnection.h"
#include "drivers/opcua/IOpcUaClient.h"
#include "drivers/opcua/OpcUaSecurityConfig.h"
#include "drivers/opcua/OpcUaValueConversion.h"

namespace arvane::core {
class DeviceTagRegistry;
class DeviceWriteCompletion;
enum class DeviceRefusal : unsigned char;
class TagGroupManager;
class TagManager;
struct TagChangeEvent;
}  // namespace arvane::core

namespace arvane::drivers {

// The connection of one OPC UA server device: one client, driven by one IO
// thread, one subscription per session and one monitored item per bound tag;
// commanded tag values are written back to their nodes. Always shared-owned
// (make_shared): listeners registered elsewhere hold it only weakly.
class DeviceConnection final : public IDeviceConnection, public std::enable_shared_from_this<DeviceConnection> {
public:
    // Timing values tests may shorten.
    struct Timing {
        std::chrono::milliseconds taskWait{5000};          // runOnIoThread
        std::chrono::milliseconds browseWait{2000};        // a browse answered from a request thread
        std::chrono::milliseconds unresolvedRetry{5000};   // node paths that did not resolve
        std::chrono::milliseconds resubscribeDelay{1000};  // after the server deleted the subscription
    };

    DeviceConnection(std::string name, std::string host, std::string port, std::string protocol,
                     std::shared_ptr<IOpcUaClientFactory> factory, std::filesystem::path certificatesDir);
    ~DeviceConnection() override;
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    void connect() override;
    void disconnect() override;
    bool isConnected() const override { return channelOpen_.load(); }
    bool isOnline() const override { return isConnected(); }
    const std::string& name() const override { return name_; }
    std::string driverName() const override { return "opc-ua"; }
    void setTagManager(std::shared_ptr<core::TagManager> tagManager) override;
    std::vector<DeviceBrowseNode> browse(const std::string& path) override;
    std::string lastError() const override { return status_.text(); }
    std::int64_t lastAttemptMs() const override { return status_.changedAtMs(); }
    bool hasSettled() const override;
    nlohmann::json configJson() const override;
    nlohmann::json statusJson() const override;

    void setSecurityConfig(const OpcUaSecurityConfig& config);
    void setPublishingIntervalMs(std::int64_t ms) { publishingIntervalMs_ = ms; }
    void setSessionTimeoutMs(std::int32_t ms) { sessionTimeoutMs_ = ms; }
    void setTimeoutMs(std::int32_t ms) { timeoutMs_ = ms; }
    void setTagRegistry(core::DeviceTagRegistry* registry);
    void setTagGroupManager(core::TagGroupManager* groups);
    void setTiming(const Timing& timing) { timing_ = timing; }

    // Runs the task on the IO thread and waits for it (on the caller's thread,
    // under the client lock, while no IO thread runs). False when it did not
    // finish within the wait.
    bool runOnIoThread(std::function<void()> task);
    // Hands the task to the IO thread without waiting; false when dropped.
    bool postToIoThread(std::function<void()> task);

    std::int64_t publishingIntervalMs() const { return publishingIntervalMs_; }
    std::string endpointUrl() const;
    // What the subscription holds, for status readers and tests.
    struct ItemView {
        std::uint64_t itemId = 0;
        std::string tagPath;
        std::string nodePath;
        bool created = false;
        std::int64_t requestedSamplingMs = 0;
        std::uint32_t monitoredItemId = 0;
    };
    std::vector<ItemView> monitoredItems() const;
    bool subscriptionActive() const;

private:
    struct MonitoredItemEntry;
    struct HeldNotification;
    struct TaskState;
    struct QueuedTask {
        std::shared_ptr<TaskState> state;  // set for runOnIoThread
        std::function<void()> task;        // set for postToIoThread
    };
    struct Snapshot;  // what a data-change callback keeps of its entry
    struct PendingWrite;

    // ---- lifecycle, IO thread, client callbacks
    void stopIoThread();
    void disconnectNow();
    static void runIoThread(const std::weak_ptr<DeviceConnection>& weak, DeviceConnection* raw);
    bool ioTurn();  // false once the thread is to end
    void drainTasks();
    std::unique_ptr<IOpcUaClient> prepareClient();
    bool verifyServerCertificate(const OpcUaSecurityConfig& security, const OpcUaClientConfig& base,
                                 const std::string& policyUri, std::vector<std::uint8_t>& trusted);
    void installCallbacks(IOpcUaClient& client);
    // What a data change last committed to each tag. An unchanged value with
    // an unchanged status is only noted as read, so it never undoes a quality
    // the tag's policies gave it; every lowering of this connection's own
    // forgets the tag, so the next value restores it.
    bool publishedUnchanged(const std::string& tagPath, const ConvertedValue& converted);
    void forgetPublished(const std::string& tagPath);
    void forgetAllPublished();
    // After a loss: whether the server now offers a certificate other than the
    // one pinned, and if so the same judgement as at start-up. IO thread only.
    void recheckServerCertificate();
    void onChannelOpened();
    void onSessionActivated();
    void onSessionLost(const char* what);
    void onChannelLost();
    void applySafeStates();
    void markBound(core::TagQuality quality);

    // ---- bindings
    void refreshBindings();
    bool isCurrentBinding(const std::string& tagPath, const std::string& nodePath) const;
    std::optional<UaNodeId> resolveNodePath(const std::string& nodePath);

    // ---- subscription and monitored items (IO thread)
    void recreateSubscription();
    void onSubscriptionDeleted(std::uint32_t subscriptionId);
    void applyConfiguredSubscriptions();
    bool subscribeBinding(std::uint64_t itemId, const std::string& provider, const std::string& pathInProvider,
                          const std::string& nodePath, const std::string& tagPath);
    void createMonitoredItem(std::uint64_t itemId);
    void unsubscribe(std::uint64_t itemId);
    double samplingIntervalFor(const MonitoredItemEntry& entry) const;
    void onTagRateChanged(const std::string& tagPath, std::int64_t rateMs);

    // ---- ingestion
    void onDataChange(const Snapshot& snapshot, std::uint32_t subscriptionId, std::uint32_t monitoredItemId,
                      const UaDataValue& value);
    void publish(const std::string& tagPath, const ConvertedValue& converted, core::TimePoint timestamp);
    void publishHeldNotifications();
    bool markUnconvertible(const std::string& tagPath);
    void clearUnconvertible(const std::string& tagPath);

    // ---- writes
    void registerWriteForwarding(std::uint64_t itemId, const std::string& tagPath);
    // Bound tags whose node the server does not have still hear their writes,
    // so that each is refused rather than taken by nobody.
    void keepUnresolvedForwarding(const std::unordered_map<std::string, std::string>& unresolved);
    void dropUnresolvedForwarding();
    void forwardWrite(const std::string& tagPath, const core::TagChangeEvent& event);
    void executeWrite(const std::shared_ptr<PendingWrite>& write);
    void failWrite(const std::string& tagPath, const std::shared_ptr<core::DeviceWriteCompletion>& completion,
                   const std::string& reason);
    // A write stopped before it reached the server.
    void refuseWrite(const std::string& tagPath, const std::shared_ptr<core::DeviceWriteCompletion>& completion,
                     core::DeviceRefusal kind, const std::string& reason);

    // ---- browse
    std::vector<DeviceBrowseNode> browseOnIoThread(const std::string& path);

    std::shared_ptr<core::TagManager> tagManager() const;
    bool onIoThread() const { return ioThreadId_.load() == std::this_thread::get_id(); }

    const std::string name_;
    const std::string host_;
    const std::string port_;
    const std::string protocol_;
    const std::shared_ptr<IOpcUaClientFactory> factory_;
    const std::filesystem::path certificatesDir_;
    Timing timing_;

    std::atomic<std::int64_t> publishingIntervalMs_{100};
    std::atomic<std::int32_t> sessionTimeoutMs_{0};
    std::atomic<std::int32_t> timeoutMs_{0};
    mutable std::mutex securityMutex_;
    OpcUaSecurityConfig security_;

    mutable std::mutex itemsMutex_;
    std::unordered_map<std::uint64_t, MonitoredItemEntry> monitoredItems_;
    // Tag path -> its write subscription, for bound tags with no node on the server.
    std::unordered_map<std::string, std::uint64_t> unresolvedForwards_;
    std::uint32_t subscriptionId_ = 0;
    bool subscriptionActive_ = false;
    std::uint64_t nextItemId_ = std::uint64_t{1} << 32;

    mutable std::mutex tagManagerMutex_;
    std::weak_ptr<core::TagManager> tagManager_;
    std::atomic<core::TagGroupManager*> tagGroupManager_{nullptr};
    std::uint64_t rateListenerId_ = 0;
    std::atomic<core::DeviceTagRegistry*> tagRegistry_{nullptr};
    std::uint64_t registryListenerId_ = 0;

    std::unordered_map<std::string, std::string> bindings_;
    mutable std::mutex writeBindingsMutex_;
    std::unordered_map<std::uint64_t, HeldNotification> heldNotifications_;
    mutable std::mutex bindingsMutex_;
    std::mutex rebuildMutex_;
    // Node paths whose failure to resolve has been logged, and how many
    // tags failed at the last wiring pass (IO thread only).
    AddressFaults unresolvedNodes_;
    std::size_t lastFailedCount_ = 0;
    std::mutex publishedMutex_;
    std::unordered_map<std::string, std::pair<core::TagValue, core::TagQuality>> lastPublished_;
    std::mutex unconvertibleMutex_;
    std::unordered_set<std::string> unconvertibleTags_;
    std::atomic<std::size_t> unconvertibleCount_{0};

    std::unique_ptr<IOpcUaClient> client_;
    std::thread ioThread_;
    std::atomic<bool> bindingsDirty_{true};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> disconnectRequested_{false};
    std::deque<QueuedTask> clientTasks_;
    std::mutex taskMutex_;
    std::condition_variable taskDone_;
    std::atomic<std::thread::id> ioThreadId_{};
    std::atomic<bool> sessionActive_{false};
    std::atomic<bool> channelOpen_{false};
    LastErrorSlot status_;
    std::shared_mutex clientLock_;

    // The server certificate trusted on first use and the endpoint discovery
    // that found it (empty without such a pin); set by prepareClient.
    std::vector<std::uint8_t> pinnedServerCertificate_;
    OpcUaClientConfig pinDiscoveryConfig_;
    std::string pinPolicyUri_;
    // The channel was lost while a pin applies: the IO thread looks at what
    // the server offers until the channel is back.
    std::atomic<bool> pinWatch_{false};
    std::int64_t nextPinCheckMs_ = 0;
    // The last trust-on-first-use check could not reach the server's
    // endpoints at all, which says nothing about its certificate.
    bool pinLookupFailed_ = false;

    // Node paths that did not resolve are tried again from this time on.
    std::atomic<std::int64_t> retryUnresolvedAtMs_{0};
    // The server deleted the current subscription: make a new one from this time on.
    std::atomic<std::int64_t> resubscribeAtMs_{0};

    std::mutex browseCacheMutex_;
    std::unordered_map<std::string, std::vector<DeviceBrowseNode>> browseCache_;
};

}  // namespace arvane::drivers
