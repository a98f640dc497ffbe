#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestPeers.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "drivers/IDriver.h"
#include "drivers/ITagGroupSource.h"
#include "support/TagManagerSupport.h"

namespace kordo::test {

// Shared, as the connections under test hold the manager too.
inline std::shared_ptr<arvane::core::TagManager> makeTagManager(const TempDir& dir) {
    return kordo::tagsupport::makeTagManager(dir);
}

// A device simulated in memory, for the faults a real peer cannot be made to
// produce on demand.
class ScriptedDriver final : public arvane::drivers::IDriver {
public:
    using TagValue = arvane::core::TagValue;
    using Reading = arvane::drivers::TimestampedReading;

    bool connect() override {
        // Sleeps before taking the lock, so other calls are not held up while a slow connect is
        // under way.
        if (connectDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(connectDelayMs.load()));
        std::lock_guard lock(mutex);
        // Counts refused attempts as well, which lets a test observe retries.
        ++connectCalls;
        if (refuseConnect) {
            error = "device refused";
            return false;
        }
        connected = true;
        return true;
    }
    void disconnect() override { connected = false; }
    bool isConnected() const override { return connected; }
    std::string driverName() const override { return "scripted"; }
    std::string lastError() const override {
        std::lock_guard lock(mutex);
        return error;
    }
    bool writeTag(const std::string& address, int, const TagValue& value) override {
        {
            std::lock_guard lock(mutex);
            // The drifted value is stored before the write delay, so a read during the delay
            // already sees it. A successful write then replaces it, while a failed or throwing one
            // leaves it in place.
            if (driftOnWrite) values[address] = *driftOnWrite;  // the device moves on by itself
        }
        if (writeDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(writeDelayMs.load()));
        std::lock_guard lock(mutex);
        if (throwOnWrite) throw std::runtime_error("bus fault");
        // The attempt is recorded before failWrites is considered, so writes also lists refused
        // ones. A throwing write is not listed.
        writes.emplace_back(address, value);
        if (failWrites) return false;
        values[address] = value;
        return true;
    }
    arvane::drivers::WriteRefusal writeRefusal(const std::string& address, const TagValue&) const override {
        std::lock_guard lock(mutex);
        const auto it = refusals.find(address);
        return it == refusals.end() ? arvane::drivers::WriteRefusal{} : it->second;
    }
    TagValue readTag(const std::string& address, int t) override { return readTagTimestamped(address, t).value; }
    std::vector<TagValue> readTags(const std::vector<std::string>& a, int t) override {
        std::vector<TagValue> out;
        for (auto& r : readTagsTimestamped(a, t)) out.push_back(r.value);
        return out;
    }
    Reading readTagTimestamped(const std::string& address, int) override {
        std::lock_guard lock(mutex);
        // Single reads and batch reads have separate counters, so a test can tell a direct read
        // from a poll cycle.
        ++singleReads;
        return readLocked(address);
    }
    std::vector<Reading> readTagsTimestamped(const std::vector<std::string>& addresses, int) override {
        std::lock_guard lock(mutex);
        // This delay runs with the lock held, unlike those in connect and writeTag. set, fail and
        // cycleCount block until it ends; slowReads is atomic, so a test can see that the read has
        // begun without waiting for the lock.
        if (readDelayMs > 0) {
            // A device that went quiet: the driver sits in its transaction.
            ++slowReads;
            std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs.load()));
        }
        // Thrown before the counters move, so a failed cycle appears in neither cycles nor
        // batches.
        if (throwOddOnRead) throw 42;  // not a std::exception
        ++cycles;
        batches.push_back(addresses);
        std::vector<Reading> out;
        for (const auto& a : addresses) out.push_back(readLocked(a));
        // Returns one reading fewer than was asked for, to test a caller that matches answers to
        // addresses by position.
        if (shortAnswer && !out.empty()) out.pop_back();
        return out;
    }

    std::vector<arvane::drivers::DriverBrowseEntry> browseLevel(const std::string& path, int) override {
        std::lock_guard lock(mutex);
        if (throwOnBrowse) throw std::runtime_error("browse refused");
        return path.empty() ? topLevel : std::vector<arvane::drivers::DriverBrowseEntry>{};
    }

    void set(const std::string& address, TagValue v) {
        std::lock_guard lock(mutex);
        values[address] = std::move(v);
    }
    void fail(const std::string& address, bool on) {
        std::lock_guard lock(mutex);
        if (on) failing.insert(address);
        else failing.erase(address);
    }
    int cycleCount() const {
        std::lock_guard lock(mutex);
        return cycles;
    }

    // Guards the plain fields below. The driver calls read them under this lock, so a test that
    // changes one while a connection is running has to hold it too.
    mutable std::mutex mutex;
    std::atomic<bool> connected{false};
    bool refuseConnect = false;
    bool failWrites = false;
    bool throwOnWrite = false;
    bool shortAnswer = false;
    bool throwOnBrowse = false;
    bool throwOddOnRead = false;
    std::vector<arvane::drivers::DriverBrowseEntry> topLevel;
    std::optional<TagValue> driftOnWrite;
    std::atomic<int> writeDelayMs{0};
    std::atomic<int> connectDelayMs{0};
    std::atomic<int> readDelayMs{0};
    std::atomic<int> slowReads{0};
    std::string error;
    int connectCalls = 0;
    int cycles = 0;
    int singleReads = 0;
    std::map<std::string, TagValue> values;
    std::set<std::string> failing;
    std::vector<std::pair<std::string, TagValue>> writes;
    std::vector<std::vector<std::string>> batches;
    std::map<std::string, arvane::drivers::WriteRefusal> refusals;

private:
    // The caller must already hold the mutex, which cannot be locked twice by one thread. An
    // address marked as failing reads bad even if it has a value, and so does one that was never
    // set.
    Reading readLocked(const std::string& address) {
        if (failing.count(address) || !values.count(address)) return Reading::bad();
        return Reading::good(values[address]);
    }
};

// Stands in for the tag group manager: the test decides what is due.
class FakeTagGroups final : public arvane::drivers::ITagGroupSource {
public:
    std::uint64_t addDueTagsListener(DueTagsListener listener) override {
        std::lock_guard lock(mutex_);
        // There is room for one listener: a second registration replaces the first and gets the
        // same id.
        listener_ = std::move(listener);
        return 7;
    }
    void removeDueTagsListener(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        if (id == 7) listener_ = nullptr;
        // Counts each call, also one with an id that matches nothing.
        ++removed;
    }
    arvane::drivers::TagGroupSettings groupInfoFor(const std::string&) const override {
        return {"fast", 250, readAfterWrite};
    }
    std::vector<std::string> groupNamesFor(const std::vector<std::string>& paths) const override {
        // One name per path, so the result lines up with the request by position.
        return std::vector<std::string>(paths.size(), "fast");
    }
    void markDue(const std::vector<std::string>& paths) {
        DueTagsListener l;
        {
            // Copies the listener under the lock and calls it after the lock is released. The
            // listener may then add or remove itself without a deadlock.
            std::lock_guard lock(mutex_);
            l = listener_;
        }
        if (l) l(paths);
    }

    std::atomic<bool> readAfterWrite{false};
    std::atomic<int> removed{0};

private:
    std::mutex mutex_;
    DueTagsListener listener_;
};

}  // namespace kordo::test
