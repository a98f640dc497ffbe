#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/logix/AbSettings.h"
#include "drivers/DriverSupport.h"
#include "drivers/IDriver.h"
#include "drivers/logix/AbReadStats.h"
#include "drivers/logix/AbTypes.h"

namespace arvane::drivers::cip {
class CipTagLibrary;
}

namespace arvane::drivers {

class DriverRegistry;

// Allen-Bradley Logix-family and Micro800 controllers over EtherNet/IP and
// CIP, through the CIP tag handles of drivers/cip. The driver learns the
// controller's tags from its listings and the layout of every structure from
// its templates, resolves each address to an element type, and reads many
// addresses per poll cycle with few requests: identical addresses share one
// read, several members of one structure may share a read of the structure,
// and up to maxConcurrentReads reads are in flight at once.
//
// Addresses: Tag, Tag[3], Tag.Member, Tag[2].Member.Sub, Program:Main.Tag,
// Tag.5 (bit 5 of an integer; read only).
class ABDriver final : public IDriver {
public:
    explicit ABDriver(ABDriverOptions options);
    ~ABDriver() override;
    ABDriver(const ABDriver&) = delete;
    ABDriver& operator=(const ABDriver&) = delete;

    bool connect() override;
    void disconnect() override;
    bool isConnected() const override { return connected_.load(); }
    std::string driverName() const override { return "ab-eip"; }
    std::string lastError() const override;
    std::string endpoint() const override { return options_.gateway; }
    void addressesChanged() override { addressFaults_.clearAll(); }

    std::vector<std::string> listTags(int timeoutMs) override;
    std::vector<DriverBrowseEntry> browse(int timeoutMs) override;
    std::vector<DriverBrowseEntry> browseLevel(const std::string& path, int timeoutMs) override;

    bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) override;
    WriteRefusal writeRefusal(const std::string& address, const core::TagValue& value) const override;
    core::TagValue readTag(const std::string& address, int timeoutMs) override;
    std::vector<core::TagValue> readTags(const std::vector<std::string>& addresses, int timeoutMs) override;
    TimestampedReading readTagTimestamped(const std::string& address, int timeoutMs) override;
    std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>& addresses,
                                                        int timeoutMs) override;
    void describeStatus(nlohmann::json& status) const override;

    PollDiagnostics pollDiagnostics() const { return stats_.snapshot(); }
    // The element type an address resolves to (reads listings and templates as needed).
    std::optional<AbTagEntry> resolveElementType(const std::string& path);
    // Drops one cached template (a structure read proved it stale).
    void dropUdtTemplate(std::uint32_t templateId);

    static constexpr std::size_t kBrowseArrayCap = 256;

private:
    struct Candidate;
    struct Read;
    // What the listings and templates already read say of an address.
    struct CachedResolution {
        enum class Kind { Resolved, Missing, NotYetKnown } kind = Kind::NotYetKnown;
        AbTagEntry element;
        std::string reason;  // why it is Missing
    };
    CachedResolution resolveFromCaches(const std::string& path) const;

    // One-shot read of a pseudo-tag; onRead sees the handle while it is open.
    bool readTagOnce(const std::string& name, int timeoutMs, const std::function<void(std::int32_t)>& onRead);
    std::int32_t acquireTagHandle(const std::string& name, int timeoutMs);
    std::vector<std::int32_t> acquireTagHandles(const std::vector<std::string>& names, int timeoutMs);
    std::string attributesOf(const std::string& name) const;

    bool updateListing(const std::string& scope);
    std::optional<UdtTemplate> decodeUdt(std::uint32_t templateId);
    bool isStringType(std::uint16_t typeWord);
    bool isStringTypeCached(std::uint16_t typeWord) const;  // caller holds cacheMutex_
    std::string describeTagType(std::uint16_t typeWord) const;  // caller holds cacheMutex_
    void prefetchUdtTemplates(const std::vector<std::uint16_t>& typeWords);
    std::optional<AbTagEntry> resolveMemberType(const std::string& path);
    std::optional<AbTagEntry> findListingEntry(const std::string& scope, const std::string& name) const;
    std::optional<AbTagEntry> findResolvedPath(const std::string& path) const;
    bool shouldRefreshListing(const std::string& scope);
    // A listing re-read on a miss: only as often as the refresh gate allows.
    bool refreshListingOnMiss(const std::string& scope);

    std::optional<Candidate> resolveAggregationCandidate(const std::string& address);
    std::vector<TimestampedReading> readTagsBatchInternal(const std::vector<std::string>& addresses, int timeoutMs);
    void runReadLoop(std::vector<Read>& reads, std::chrono::steady_clock::time_point deadline, int timeoutMs);

    std::vector<DriverBrowseEntry> browseListing(const std::string& scope, int cls, bool filter);
    std::vector<DriverBrowseEntry> browseTagPath(const std::string& path);

    const ABDriverOptions options_;
    std::unique_ptr<drivers::cip::CipTagLibrary> lib_;

    mutable std::mutex lastErrorMutex_;
    std::string lastError_;

    mutable std::mutex cacheMutex_;
    std::unordered_map<std::string, std::unordered_map<std::string, AbTagEntry>> listingCache_;
    std::unordered_map<std::uint32_t, UdtTemplate> templateCache_;
    std::unordered_map<std::string, AbTagEntry> resolvedPathCache_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> listingRefreshTimes_;

    std::atomic<bool> connected_{false};
    std::shared_mutex handleLock_;
    std::mutex handleMutex_;
    std::unordered_map<std::string, std::int32_t> handleCache_;

    AbReadStatistics stats_;
    // Paths that do not resolve and tags the controller will not create:
    // reported once per change, not every cycle.
    AddressFaults addressFaults_;
};

// Refuses a gateway, path or controller type with characters that could
// change the attribute string (one log line); used by the "ab-eip" entry.
bool abAttributeFieldsAreSafe(const nlohmann::json& entry);

// Adds the "ab-eip" driver to the registry.
void addAbDriver(DriverRegistry& registry);

}  // namespace arvane::drivers
