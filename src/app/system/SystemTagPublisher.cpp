/*
 * Publishes the process's own condition as tags under the SYSTEM provider, using two threads that
 * start() launches once the provider is registered and its tags are seeded. The heartbeat thread
 * counts beats and, on every so many of them, reads the resource probes, feeds the growth trackers
 * and writes figures and verdicts. The device thread polls a replaceable status source and mirrors
 * each row into four tags per device, dropping them when the device stays absent. The growth
 * trackers have no lock because only the heartbeat thread uses them, whereas device entries and
 * the source each have their own mutex.
 */
#include "app/system/SystemTagPublisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <spdlog/spdlog.h>

#include "app/system/ResourceProbes.h"
#include "core/base/Clock.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

namespace arvane::app {
namespace {

constexpr const char* kProvider = "SYSTEM";
// Order matters: deviceValues() returns its values in this sequence, and the sweep for absent
// devices writes only the first three, which leaves LastError alone.
constexpr const char* kLeaves[] = {"Connected", "LastGoodTime", "State", "LastError"};

// Slope and rise are separate hurdles and both must be met. With 2.0 and 8.0, a count climbing by
// 2 an hour needs 4 hours in the window before its rise reaches 8.
TrendThresholds countThresholds(double minSlopePerHour, double minRise) {
    return TrendThresholds{12, 1800, minSlopePerHour, minRise, 0.6};
}

std::string systemPath(const std::string& name) { return std::string("[SYSTEM]") + name; }

std::int64_t wallMs(core::TimePoint wallNs) { return wallNs / 1'000'000; }

// Equality for deciding whether a write is needed. Different variant alternatives are unequal even
// if the numbers agree, and two NaNs count as equal; with plain == a NaN would look changed on
// every comparison.
bool sameValue(const core::TagValue& a, const core::TagValue& b) {
    if (a.index() != b.index()) return false;
    if (const auto* fa = std::get_if<float>(&a)) {
        const float fb = std::get<float>(b);
        return (std::isnan(*fa) && std::isnan(fb)) || *fa == fb;
    }
    if (const auto* da = std::get_if<double>(&a)) {
        const double db = std::get<double>(b);
        return (std::isnan(*da) && std::isnan(db)) || *da == db;
    }
    return a == b;
}

// The four device tag values of an entry, in leaf order.
std::vector<core::TagValue> deviceValues(const DeviceCommsEntry& e) {
    return {core::TagValue{e.connected}, core::TagValue{e.lastGoodTimeMs}, core::TagValue{e.state}, core::TagValue{e.lastError}};
}

}  // namespace

// Replaces first and trims afterwards, so " Line.1/A " becomes "Line_1_A". Different names can end
// up as the same segment, which runDeviceCommsCycle() has to sort out.
std::string deviceTagSegment(std::string_view deviceName) {
    std::string out;
    out.reserve(deviceName.size());
    for (const char ch : deviceName) {
        // Without the cast, bytes above 0x7F would be negative where char is signed and would pass
        // the control-character test, turning UTF-8 names into underscores.
        const auto byte = static_cast<unsigned char>(ch);
        const bool illegal = byte <= 0x1F || byte == 0x7F || ch == '.' || ch == '/' || ch == '[' || ch == '\\' ||
                             ch == ']';
        out.push_back(illegal ? '_' : ch);
    }
    const auto isBlank = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
    const auto first = std::find_if_not(out.begin(), out.end(), isBlank);
    const auto last = std::find_if_not(out.rbegin(), out.rend(), isBlank).base();
    // For an all-blank name first is the end and last the beginning, so the comparison fails and
    // the result is empty.
    return first < last ? std::string(first, last) : std::string();
}

std::string deviceCommsTagPath(std::string_view segment, std::string_view leaf) {
    std::string path = "[SYSTEM]Devices/";
    path.append(segment).append("/").append(leaf);
    return path;
}

// Only stores settings; nothing is registered or started here. The tag manager is not owned and
// start() uses it unchecked, so it must be non-null and outlive this object.
SystemTagPublisher::SystemTagPublisher(core::TagManager* tagManager, std::filesystem::path providerPersistencePath,
                                       std::int64_t heartbeatSeconds, std::int64_t metricsSeconds,
                                       std::int64_t deviceCommsMs)
    : tagManager_(tagManager),
      persistencePath_(std::move(providerPersistencePath)),
      heartbeatSeconds_(heartbeatSeconds),
      metricsSeconds_(metricsSeconds),
      deviceCommsMs_(deviceCommsMs),
      threadTracker_(2000, countThresholds(2.0, 8.0)),
      handleTracker_(2000, countThresholds(8.0, 32.0)),
      subscriptionTracker_(2000, countThresholds(2.0, 8.0)) {}

// The explicit stop is needed because members are destroyed in reverse order: the mutexes,
// condition variables and trackers declared after the threads would be gone before the jthread
// destructors joined.
SystemTagPublisher::~SystemTagPublisher() { stop(); }

// running_ is a plain bool, so calls to start() and stop() must not overlap.
void SystemTagPublisher::start() {
    if (running_) {
        spdlog::warn("[SystemTagPublisher] start() called twice — ignoring.");
        return;
    }
    provider_ = std::make_shared<core::InternalProvider>(kProvider, persistencePath_.string());
    core::EventBus* bus = tagManager_->eventBus();
    // Captures the bus pointer instead of this, so the listener does not depend on the publisher's
    // lifetime. The bus itself must last as long as the provider can report changes.
    provider_->setChangeListener([bus](const core::TagChangeEvent& event) {
        if (bus != nullptr) bus->publish(event);
    });
    provider_->loadPersisted();
    tagManager_->registerProvider(kProvider, provider_);

    // Each seed uses the same value type that later writes use: int32 for counts, double for
    // measured figures, string for states. Keep the two in step when adding a tag, and adjust the
    // literal count in the log message below.
    seedTag("Status", std::string("System Online"));
    seedTag("Heartbeat", std::int32_t{0});
    seedTag("CpuPercent", 0.0);
    seedTag("MemoryMb", std::int32_t{0});
    seedTag("ThreadCount", std::int32_t{0});
    seedTag("HandleCount", std::int32_t{0});
    seedTag("TagCount", std::int32_t{0});
    seedTag("SubscriptionCount", std::int32_t{0});
    seedTag("MemoryTrendMbPerHour", 0.0);
    seedTag("ResourceHealth", std::string("ok"));
    // Matches verdictName(0), the state in which the memory detector begins.
    seedTag("MemoryGrowthState", std::string("learning"));
    seedTag("MemoryGrowthNote", std::string());
    seedTag("MemoryFloorMb", 0.0);
    seedTag("MemoryBaselineMb", 0.0);
    seedTag("MemoryTrendFit", 0.0);
    seedTag("MemoryTrendWindowMin", std::int32_t{0});
    spdlog::debug("[SystemTagPublisher] SYSTEM provider registered with 16 seed tags.");
    publishStatus();

    // The threads come last because their loops write to the tags seeded above.
    heartbeatThread_ = std::jthread([this](std::stop_token stop) { heartbeatLoop(stop); });
    deviceCommsThread_ = std::jthread([this](std::stop_token stop) { deviceCommsLoop(stop); });
    running_ = true;
    spdlog::info("[SystemTagPublisher] Heartbeat thread started (heartbeat={}s, metrics={}s).", heartbeatSeconds_,
                 metricsSeconds_);
}

void SystemTagPublisher::stop() {
    if (!running_) return;
    // Both stops are requested before either join, so the loops wind down side by side. A waiting
    // loop wakes at once, while one in the middle of a pass finishes it first.
    heartbeatThread_.request_stop();
    deviceCommsThread_.request_stop();
    if (heartbeatThread_.joinable()) heartbeatThread_.join();
    if (deviceCommsThread_.joinable()) deviceCommsThread_.join();
    running_ = false;
}

// May be called while the device thread runs. An empty source turns device cycles into no-ops, and
// a cycle that has already copied the old source still completes with it.
void SystemTagPublisher::setDeviceStatusSource(DeviceStatusSource source) {
    // Declared before the lock so that it is destroyed after the unlock; the old callback's
    // destructor therefore never runs while sourceMutex_ is held.
    DeviceStatusSource previous;
    std::lock_guard lock(sourceMutex_);
    previous = std::exchange(source_, std::move(source));
}

void SystemTagPublisher::seedTag(const std::string& name, const core::TagValue& value) {
    tagManager_->registerTagInProvider(kProvider, name, core::TagSample{value, core::TagQuality::Good, core::wallClockNow()}, false,
                                       std::string(), core::RegistrationMode::KeepLive);
}

void SystemTagPublisher::writeSystemTag(const std::string& name, const core::TagValue& value, core::TimePoint timestamp) {
    tagManager_->writeTag(systemPath(name), core::TagSample{value, core::TagQuality::Good, timestamp});
}

void SystemTagPublisher::publishStatus() { writeSystemTag("Status", std::string("System Online"), core::wallClockNow()); }

void SystemTagPublisher::heartbeatLoop(std::stop_token stop) {
    spdlog::debug("[SystemTagPublisher] Heartbeat loop entered.");
    CpuUsageSampler cpu;
    cpu.start();
    // Converts the metrics period into whole beats: 60 s over a 5 s heartbeat gives 12, and 7 s
    // over 5 s gives 1. The lower bound of 1 keeps the modulo below from dividing by zero when
    // metrics are due more often than beats.
    const std::int64_t metricsEvery = std::max<std::int64_t>(1, heartbeatSeconds_ > 0 ? metricsSeconds_ / heartbeatSeconds_ : 1);
    std::int32_t beat = 0;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(heartbeatWakeMutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(heartbeatSeconds_);
            // The predicate is constantly false, so only the deadline or a stop request ends the
            // wait, not a spurious wake-up. The deadline is taken afresh each round, which adds
            // the time spent working to the period.
            heartbeatWake_.wait_until(lock, stop, deadline, [] { return false; });
        }
        if (stop.stop_requested()) break;
        // One failed beat must not end the heartbeat for the rest of the run.
        try {
            // Counted before the write, so a beat that fails still advances the metrics rhythm.
            ++beat;
            writeSystemTag("Heartbeat", beat, core::wallClockNow());
            if (beat % metricsEvery == 0) {
                writeSystemTag("CpuPercent", cpu.samplePercent(), core::wallClockNow());
                publishResourceTags();
                publishStatus();
            }
        } catch (const std::exception& e) {
            spdlog::warn("[SystemTagPublisher] Heartbeat failed: {}", e.what());
        } catch (...) {
            spdlog::warn("[SystemTagPublisher] Heartbeat failed (non-standard exception).");
        }
    }
    spdlog::debug("[SystemTagPublisher] Heartbeat loop exiting.");
}

void SystemTagPublisher::publishResourceTags() {
    const double memoryMb = readResidentMemoryMb();
    const std::uint32_t threads = readThreadCount();
    const std::uint32_t handles = countOpenHandles();
    // One wall-clock stamp is shared by the whole batch of tags. The trackers get steady time
    // instead, so that a clock adjustment cannot distort a slope.
    const core::TimePoint now = core::wallClockNow();
    const std::int64_t steady = core::steadyClockNow();
    const std::int32_t tagCount = tagManager_->countTags();
    const core::EventBus* bus = tagManager_->eventBus();
    const auto subscriptions = static_cast<std::int32_t>(bus != nullptr ? bus->subscriptionCount() : 0);

    writeSystemTag("MemoryMb", static_cast<std::int32_t>(memoryMb), now);
    writeSystemTag("ThreadCount", static_cast<std::int32_t>(threads), now);
    writeSystemTag("HandleCount", static_cast<std::int32_t>(handles), now);
    writeSystemTag("TagCount", tagCount, now);
    writeSystemTag("SubscriptionCount", subscriptions, now);

    memoryDetector_.addSample(steady, tagCount, memoryMb);
    subscriptionTracker_.addSample(steady, subscriptions);
    // Zero means the probe failed. Feeding it in would create a false dip followed by a false
    // rise. A subscription count of zero is a real value and is therefore added above without this
    // check.
    if (threads != 0) threadTracker_.addSample(steady, threads);
    if (handles != 0) handleTracker_.addSample(steady, handles);

    // Taken after addSample(), so the published state already includes this reading.
    const MemoryGrowthStatus status = memoryDetector_.status();
    writeSystemTag("MemoryTrendMbPerHour", status.slopeMbPerHour, now);
    writeSystemTag("MemoryGrowthState", std::string(verdictName(status.state)), now);
    writeSystemTag("MemoryGrowthNote", status.note, now);
    writeSystemTag("MemoryFloorMb", status.floorMb, now);
    writeSystemTag("MemoryBaselineMb", status.baselineMb, now);
    writeSystemTag("MemoryTrendFit", status.fitR2, now);
    writeSystemTag("MemoryTrendWindowMin", status.windowMinutes, now);

    noteMemoryGrowth(status);
    noteTrendGrowth("threads", threadTracker_, threadGrowthNoted_);
    noteTrendGrowth("handles", handleTracker_, handleGrowthNoted_);
    noteTrendGrowth("subscriptions", subscriptionTracker_, subscriptionGrowthNoted_);

    const auto growing = TrendVerdict::Growing;
    // The tag names a single resource and the order of the tests decides which: if subscriptions
    // and memory both grow, it reads "growing: subscriptions". The log notes above still cover
    // each resource separately.
    std::string health = "ok";
    if (subscriptionTracker_.verdict() == growing) {
        health = "growing: subscriptions";
    } else if (status.state == static_cast<std::int32_t>(growing)) {
        health = "growing: memory";
    } else if (threadTracker_.verdict() == growing) {
        health = "growing: threads";
    } else if (handleTracker_.verdict() == growing) {
        health = "growing: handles";
    }
    writeSystemTag("ResourceHealth", health, now);
}

// Logs transitions only. memoryGrowthNoted_ remembers that an episode was announced, so ten passes
// in the Growing state give one warning, and the first pass outside it gives one closing message
// and rearms the flag.
void SystemTagPublisher::noteMemoryGrowth(const MemoryGrowthStatus& status) {
    const bool growing = status.state == static_cast<std::int32_t>(TrendVerdict::Growing);
    if (growing && !memoryGrowthNoted_) {
        spdlog::warn(
            "[SystemTagPublisher] Sustained memory growth: floor rising {:.1f} MB/h over {} min (fit R2 {:.2f}); "
            "window start {:.0f} MB, floor {:.0f} MB, now {:.0f} MB. Confirmed on {} consecutive checks. This is a "
            "growth signal, not a diagnosis — reproduce under the kordo-asan preset to find the cause.",
            status.slopeMbPerHour, status.windowMinutes, status.fitR2, status.baselineMb, status.floorMb,
            status.currentMb, memoryDetector_.config().confirmations);
        memoryGrowthNoted_ = true;
    } else if (!growing && memoryGrowthNoted_) {
        spdlog::info("[SystemTagPublisher] Memory growth cleared: floor plateaued at {:.0f} MB.", status.floorMb);
        memoryGrowthNoted_ = false;
    }
}

// Same once-per-episode scheme as noteMemoryGrowth(), with the flag passed by reference so that
// each tracker keeps its own. A Growing verdict requires a valid fit, so the value_or fallbacks
// merely satisfy the optional.
void SystemTagPublisher::noteTrendGrowth(const char* name, const TrendTracker& tracker, bool& noted) {
    const bool growing = tracker.verdict() == TrendVerdict::Growing;
    if (growing && !noted) {
        spdlog::warn(
            "[SystemTagPublisher] Sustained {} growth: {:.2f} per hour over {} min (fit {:.2f}). This is a growth "
            "signal, not a diagnosis — reproduce under the kordo-asan preset to find the cause.",
            name, tracker.slopePerHour().value_or(0.0), tracker.spanSeconds() / 60, tracker.fitR2().value_or(0.0));
        noted = true;
    } else if (!growing && noted) {
        spdlog::info("[SystemTagPublisher] {} growth has stopped.", name);
        noted = false;
    }
}

void SystemTagPublisher::deviceCommsLoop(std::stop_token stop) {
    spdlog::debug("[SystemTagPublisher] Device comms loop entered.");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(deviceWakeMutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deviceCommsMs_);
            // The wait precedes the work, so the first device cycle runs one full period after the
            // thread starts.
            deviceWake_.wait_until(lock, stop, deadline, [] { return false; });
        }
        if (stop.stop_requested()) break;
        try {
            runDeviceCommsCycle();
        } catch (const std::exception& e) {
            spdlog::warn("[SystemTagPublisher] Device comms cycle failed: {}", e.what());
        } catch (...) {
            spdlog::warn("[SystemTagPublisher] Device comms cycle failed (non-standard exception).");
        }
    }
    spdlog::debug("[SystemTagPublisher] Device comms loop exiting.");
}

// Works in two passes: first each reported row creates or updates its entry and tags, then entries
// without a row are aged and finally removed. The set of segments seen links the two passes.
void SystemTagPublisher::runDeviceCommsCycle() {
    DeviceStatusSource source;
    {
        std::lock_guard lock(sourceMutex_);
        // The source is copied under the lock and called outside it, so a slow source does not
        // hold up setDeviceStatusSource().
        source = source_;
    }
    if (!source) return;
    std::vector<DeviceCommsStatus> rows;
    try {
        rows = source();
    } catch (const std::exception& e) {
        spdlog::warn("[SystemTagPublisher] Device status source failed: {}", e.what());
        // Returning before the sweep means a failing source does not count as a missed cycle: the
        // tags keep their last values. An empty list that is returned normally does count, for
        // each known device.
        return;
    }

    // Keeps a cycle driven directly by a caller from interleaving with one on the device thread.
    std::lock_guard state(deviceStateMutex_);
    const core::TimePoint now = core::wallClockNow();
    const std::int64_t metricsNs = metricsSeconds_ * 1'000'000'000;
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) {
        const std::string segment = deviceTagSegment(row.deviceName);
        if (segment.empty()) {
            // insert() reports true only for a name not yet noted, which limits logging to one
            // message per raw name. The set is shared by all three notices in this loop and is not
            // cleared.
            if (noticedDeviceNames_.insert(row.deviceName).second) {
                spdlog::warn(
                    "[SystemTagPublisher] Device name '{}' has no usable tag-path text; no comms tags published "
                    "for it.",
                    row.deviceName);
            }
            continue;
        }
        // Names such as "A.1" and "A/1" both become "A_1". The row that comes first in the
        // source's list gets the tags, so that order should be stable.
        if (seen.count(segment) != 0) {
            if (noticedDeviceNames_.insert(row.deviceName).second) {
                spdlog::warn(
                    "[SystemTagPublisher] Device '{}' maps to tag segment '{}', which another device already uses; "
                    "no comms tags published for it.",
                    row.deviceName, segment);
            }
            continue;
        }
        seen.insert(segment);
        if (segment != row.deviceName && noticedDeviceNames_.insert(row.deviceName).second) {
            spdlog::info(
                "[SystemTagPublisher] Device '{}' publishes its comms tags as [SYSTEM]{}/{}/ (characters illegal "
                "in a tag path replaced).",
                row.deviceName, "Devices", segment);
        }

        const auto it = deviceEntries_.find(segment);
        if (it == deviceEntries_.end()) {
            // If creation fails no entry is stored, and the next cycle that reports the device
            // tries again.
            createDevice(segment, row, now);
            continue;
        }
        DeviceCommsEntry& e = it->second;
        e.deviceName = row.deviceName;
        e.missedCycles = 0;
        if (row.connected) {
            e.lastSeenConnected = now;
            // Here e.connected still holds the previous cycle's state, so it must not be updated
            // earlier. LastGoodTime moves on a fresh connection or once the metrics period has
            // passed: with 1 s cycles and a 60 s period, a steady link changes it about once a
            // minute instead of every cycle.
            if (!e.connected || now - e.lastGoodTimeAdvanced >= metricsNs) {
                e.lastGoodTimeAdvanced = now;
                e.lastGoodTimeMs = wallMs(now);
            }
        } else if (e.connected && e.lastSeenConnected != 0) {
            e.lastGoodTimeAdvanced = now;
            // On the cycle that first finds the link down, the time goes back to the last sighting
            // as connected. That may be later than the published value, which advances only once
            // per metrics period.
            e.lastGoodTimeMs = wallMs(e.lastSeenConnected);
        }
        e.connected = row.connected;
        e.state = row.state;
        e.lastError = row.lastError;
        const auto values = deviceValues(e);
        for (std::size_t i = 0; i < 4; ++i) writeDeviceTagIfChanged(deviceCommsTagPath(segment, kLeaves[i]), values[i], now);
    }

    for (auto it = deviceEntries_.begin(); it != deviceEntries_.end();) {
        if (seen.count(it->first) != 0) {
            ++it;
            continue;
        }
        DeviceCommsEntry& e = it->second;
        ++e.missedCycles;
        // The first two absences mark the device disconnected and the third removes its tags. Any
        // cycle that reports the device again resets the count.
        if (e.missedCycles < 3) {
            // Must run before connected is cleared, so that only the first absence sets the time
            // of the last good contact.
            if (e.connected && e.lastSeenConnected != 0) e.lastGoodTimeMs = wallMs(e.lastSeenConnected);
            e.connected = false;
            e.state = "disconnected";
            const auto values = deviceValues(e);
            for (std::size_t i = 0; i < 3; ++i)
                writeDeviceTagIfChanged(deviceCommsTagPath(it->first, kLeaves[i]), values[i], now);
            ++it;
            continue;
        }
        for (const char* leaf : kLeaves) tagManager_->removeTag(deviceCommsTagPath(it->first, leaf));
        spdlog::info("[SystemTagPublisher] Device '{}' is gone; removed its comms tags.", e.deviceName);
        it = deviceEntries_.erase(it);
    }
}

// The entry is stored only after all four tags have been registered and written, so an entry in
// the map implies tags that exist. A device first met while disconnected starts with a
// LastGoodTime of 0.
void SystemTagPublisher::createDevice(const std::string& segment, const DeviceCommsStatus& row, core::TimePoint now) {
    DeviceCommsEntry e;
    e.deviceName = row.deviceName;
    e.connected = row.connected;
    e.state = row.state;
    e.lastError = row.lastError;
    if (row.connected) {
        e.lastSeenConnected = now;
        e.lastGoodTimeMs = wallMs(now);
    }
    e.lastGoodTimeAdvanced = now;

    const auto values = deviceValues(e);
    std::vector<std::string> created;
    try {
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string inner = "Devices/" + segment + "/" + kLeaves[i];
            tagManager_->registerTagInProvider(kProvider, inner, core::TagSample{values[i], core::TagQuality::Good, now}, false,
                                               std::string(), core::RegistrationMode::KeepLive);
            created.push_back(deviceCommsTagPath(segment, kLeaves[i]));
        }
        for (std::size_t i = 0; i < 4; ++i)
            tagManager_->writeTag(created[i], core::TagSample{values[i], core::TagQuality::Good, now});
    } catch (const std::exception& ex) {
        // Undoes a partial creation: if the third registration throws, the first two tags are
        // removed again.
        for (const auto& path : created) tagManager_->removeTag(path);
        spdlog::warn("[SystemTagPublisher] Could not create comms tags for device '{}': {}", row.deviceName,
                     ex.what());
        return;
    }
    deviceEntries_.emplace(segment, std::move(e));
    spdlog::info("[SystemTagPublisher] Publishing comms tags for device '{}' under [SYSTEM]{}/{}/.", row.deviceName,
                 "Devices", segment);
}

// Compares with the live tag, not with the stored entry, so a value or quality altered elsewhere
// is restored on the next cycle. A skipped write leaves the old timestamp in place.
void SystemTagPublisher::writeDeviceTagIfChanged(const std::string& path, const core::TagValue& value, core::TimePoint now) {
    const auto current = tagManager_->readTag(path);
    if (current && current->quality == core::TagQuality::Good && sameValue(current->value, value)) return;
    tagManager_->writeTag(path, core::TagSample{value, core::TagQuality::Good, now});
}

}  // namespace arvane::app
