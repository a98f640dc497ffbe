/*
 * Runs one device's driver on its own thread and keeps the bound tags in step with the device.
 * Each pass checks the link, serves writes and browses, collects async events, then selects, reads
 * and publishes bindings: the due ones with a tag group source, otherwise all. Other threads leave
 * their work under pollMutex_ and wake the loop through pollCondition_. A reading counts only
 * while the binding version it was read under is current. Callbacks hold the connection weakly, so
 * it must be owned by a shared_ptr for them to work.
 */
#include "drivers/PolledDeviceConnection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagChangeEvent.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "drivers/DriverSupport.h"

namespace arvane::drivers {

namespace {

constexpr int kReadTimeoutMs = 2000;
constexpr int kWriteTimeoutMs = 2000;
constexpr int kAsyncWaitMs = 50;
constexpr int kBrowseTimeoutMs = 3000;
// How long a browse, which runs on a request thread, waits for the poll
// thread to ask the driver. A poll thread busy with a slow device is not
// waited out: the browse then answers from what the driver listed last.
constexpr auto kBrowseWait = std::chrono::milliseconds(400);
// With this many browses waiting, a further path is not queued and is answered from the cache.
constexpr std::size_t kMaxQueuedBrowses = 16;
constexpr std::size_t kMaxCachedBrowsePaths = 256;
// Longest sleep of a scheduled pass with nothing to do. Each wake leads to a new pass, so a lost
// link or an async event is noticed even when no tag falls due.
constexpr auto kIdleWait = std::chrono::milliseconds(100);
// Writes waiting for the device beyond this are refused rather than queued:
// a device that cannot keep up must not turn into unbounded memory.
constexpr std::size_t kMaxQueuedWrites = 256;
// How long a stop waits for queued writes (a shutdown's safe states among
// them) before it cuts the device off.
constexpr auto kStopDrainLimit = std::chrono::milliseconds(3000);

std::int64_t wallClockNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Cycle starts use the steady clock, so a change of the system time cannot distort the group
// periods measured from them.
std::int64_t steadyNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Exact comparison; a NaN never equals anything, so it always counts as changed.
bool sameValue(const core::TagValue& a, const core::TagValue& b) {
    // Different alternatives never match, so an integer 1 and a floating 1.0 count as a change.
    // The check also keeps std::get below from throwing.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return x == std::get<T>(b);
        },
        a);
}

core::TagSample sampleOf(core::TagValue value, std::int32_t quality, std::int64_t timestampNs) {
    core::TagSample sample;
    sample.value = std::move(value);
    sample.quality = static_cast<core::TagQuality>(quality);
    sample.timestamp = timestampNs;
    return sample;
}

// Cheap test that lets onDueTags skip normaliseTagPath. Only the text before the closing bracket
// must be free of lowercase ASCII letters: "[PLANT]speed" passes, "[Plant]speed" does not. Without
// a closing bracket the whole path is tested.
bool isNormalForm(const std::string& path) {
    if (path.size() < 2 || path[0] != '[') return false;
    const auto close = path.find(']');
    const auto end = close == std::string::npos ? path.size() : close;
    return std::none_of(path.begin(), path.begin() + static_cast<long>(end), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

PolledDeviceConnection::PolledDeviceConnection(std::string name, std::unique_ptr<IDriver> driver)
    : name_(std::move(name)), driver_(std::move(driver)) {
    if (driver_) driverName_ = driver_->driverName();
}

PolledDeviceConnection::~PolledDeviceConnection() {
    // The poll thread works on this object and has to be joined before the members go. An
    // exception leaving a destructor would end the program, so none is let out.
    try {
        disconnect();
    } catch (...) {
    }
}

// The manager is held weakly: the result is null when none was set or it has gone, so each user
// tests it and keeps the returned pointer while working with it.
std::shared_ptr<core::TagManager> PolledDeviceConnection::tagManager() const {
    std::lock_guard lock(tagManagerMutex_);
    return tagManager_.lock();
}

// Starts the poll thread and returns without waiting for the device; the outcome shows later in
// the status getters. A thread from an earlier call is joined first, because assigning to a
// joinable std::thread terminates the program. pollThread_ has no lock of its own, so connect and
// disconnect must not overlap.
void PolledDeviceConnection::connect() {
    dataState_ = static_cast<std::int32_t>(DataState::Idle);
    if (pollThread_.joinable()) {
        stopPollThread();
        // The stop request stays with the driver until it is disconnected; the
        // new loop connects it again.
        std::unique_lock lock(driverLock_);
        if (driver_) driver_->disconnect();
    }
    // Set before the thread starts, or pollLoop could find it false and end at once.
    running_ = true;
    pollThread_ = std::thread([this] { pollLoop(); });
}

void PolledDeviceConnection::stopPollThread() {
    {
        std::lock_guard lock(pollMutex_);
        // Changed under pollMutex_ because forwardWrite and browseEntries test it there: once this
        // is done they queue nothing more. It also keeps the wake-up below from falling between a
        // waiter's test and its sleep.
        running_ = false;
    }
    pollCondition_.notify_all();
    // Asked without driverLock_, which the poll thread may be holding inside a slow device call.
    // Waiting for that lock would mean waiting for the very call the request is meant to cut
    // short.
    if (driver_) driver_->requestStop();
    if (pollThread_.joinable()) pollThread_.join();
    // Browses still waiting learn at once that nothing will answer them.
    std::lock_guard lock(pollMutex_);
    // Dropping a request destroys its promise, and the waiting browseEntries gets a
    // std::future_error instead of sitting out its wait.
    browses_.clear();
}

// The order matters. The due-tag and registry listeners go first, then the queue drains while the
// poll thread, which makes the device writes, still runs. Only after the join are the leftovers
// failed and the driver disconnected. A second call finds zeroed listener ids, no joinable thread
// and an empty queue.
void PolledDeviceConnection::disconnect() {
    if (auto* groups = groups_.load(); groups && dueTagsListenerId_ != 0) {
        groups->removeDueTagsListener(dueTagsListenerId_);
        dueTagsListenerId_ = 0;
    }
    if (auto* old = registry_.exchange(nullptr); old && registryListenerId_ != 0) {
        old->unsubscribe(registryListenerId_);
        registryListenerId_ = 0;
    }
    // Writes already queued (a shutdown's safe states among them) get a
    // bounded chance to reach the device; what is left then fails.
    if (pollThread_.joinable()) drainWrites(kStopDrainLimit);
    stopPollThread();
    failQueuedWrites("the device connection stopped");
    {
        std::unique_lock lock(driverLock_);
        if (driver_) driver_->disconnect();
    }
    connected_ = false;
    const auto tm = tagManager();
    std::lock_guard lock(subscriptionsMutex_);
    if (tm)
        for (auto id : writeSubscriptions_) tm->unsubscribe(id);
    writeSubscriptions_.clear();
}

// Lock-free on purpose: status requests must not wait behind a connect attempt,
// which holds the driver lock for as long as the device takes to answer. The
// driver itself is fixed for the connection's life and answers from an atomic.
bool PolledDeviceConnection::isConnected() const {
    return driver_ && driver_->isConnected();
}

// Stricter than isConnected: connected_ is the poll loop's own view of the link, and a device
// whose last cycle failed or brought nothing but bad readings counts as offline although the link
// is up.
bool PolledDeviceConnection::isOnline() const {
    return connected_ && dataState() != DataState::Failed;
}

std::string PolledDeviceConnection::lastError() const {
    std::lock_guard lock(connectStateMutex_);
    return lastError_;
}

std::int64_t PolledDeviceConnection::lastAttemptMs() const {
    std::lock_guard lock(connectStateMutex_);
    return lastAttemptMs_;
}

// Tells whether a first outcome is known: a connect error, a recorded read cycle, or a live link
// with nothing to read. The last case is needed because a device without bindings never records a
// cycle.
bool PolledDeviceConnection::hasSettled() const {
    if (!lastError().empty()) return true;
    if (stats_.cycles() > 0) return true;
    if (!isConnected()) return false;
    std::shared_lock lock(bindingsLock_);
    return bindings_.empty();
}

// ---- bindings -------------------------------------------------------------

void PolledDeviceConnection::setTagRegistry(core::DeviceTagRegistry* registry) {
    // A listener id means something only to the registry that gave it, so it is handed back there
    // before the new registry is used.
    if (auto* old = registry_.exchange(registry); old && registryListenerId_ != 0) {
        old->unsubscribe(registryListenerId_);
        registryListenerId_ = 0;
    }
    if (registry) {
        // The weak reference keeps the registry from prolonging the connection's life, and a
        // callback that comes too late finds nothing to lock. Changes of other devices are
        // filtered out by name.
        std::weak_ptr<PolledDeviceConnection> self = weak_from_this();
        registryListenerId_ = registry->subscribe([self](const std::string& device) {
            if (auto me = self.lock(); me && device == me->name_) me->refreshBindings();
        });
        refreshBindings();
        return;
    }
    {
        std::unique_lock lock(bindingsLock_);
        bindings_.clear();
    }
    resubscribeBindings();
}

void PolledDeviceConnection::refreshBindings() {
    std::vector<core::DeviceTagBinding> fetched;
    if (auto* registry = registry_.load()) {
        fetched = registry->tagsForDevice(name_);
        // Normalised once here, because due tags, versions and caches are all looked up by this
        // form.
        for (auto& b : fetched) b.tagPath = core::normaliseTagPath(b.tagPath);
    }
    const auto count = fetched.size();
    std::vector<std::string> reset;
    {
        // publishMutex_ comes before bindingsLock_, as in publishCycle and publishAsyncEvents.
        // While it is held no reading is being published: for a rebound tag, an old reading either
        // went out earlier and has its cache entries cleared below, or it meets the new version
        // and is discarded.
        std::lock_guard publish(publishMutex_);
        std::unique_lock lock(bindingsLock_);
        std::unordered_map<std::string, std::string> current;
        for (const auto& b : bindings_) current.emplace(b.tagPath, b.address);
        std::unordered_set<std::string> kept;
        for (const auto& b : fetched) {
            kept.insert(b.tagPath);
            const auto it = current.find(b.tagPath);
            // An unchanged address keeps its version, so reads under way for it stay valid. A tag
            // moved to another address goes from, say, version 4 to 9, and a read sent out under 4
            // no longer matches. The counter only moves on, so a tag removed and bound again does
            // not get its old number back.
            if (it != current.end() && it->second == b.address && bindingVersions_.count(b.tagPath)) continue;
            bindingVersions_[b.tagPath] = nextBindingVersion_.fetch_add(1);
            reset.push_back(b.tagPath);
        }
        for (const auto& [path, address] : current) {
            if (kept.count(path)) continue;
            bindingVersions_.erase(path);
            reset.push_back(path);
        }
        bindings_ = std::move(fetched);
        // What was read under the old address says nothing about the new one.
        clearTagCaches(reset);
    }
    // The faults of the old addresses are news again once the addresses change.
    if (driver_ && !reset.empty()) driver_->addressesChanged();
    spdlog::info("[PolledDeviceConnection] Device '{}': {} tag binding(s) after refresh.", name_, count);
    // A scheduled pass without bindings does not touch the state, so the last Answering or Failed
    // would otherwise remain.
    if (count == 0) dataState_ = static_cast<std::int32_t>(DataState::Idle);
    resubscribeBindings();
}

// Forgets what was remembered of these tags, so the next good reading counts as changed and is
// published. refreshBindings calls it with publishMutex_ and bindingsLock_ held, which makes
// lastValuesMutex_ the innermost of the three.
void PolledDeviceConnection::clearTagCaches(const std::vector<std::string>& tagPaths) {
    std::lock_guard lock(lastValuesMutex_);
    for (const auto& path : tagPaths) {
        lastValues_.erase(path);
        lastQualities_.erase(path);
        loweredByFailure_.erase(path);
    }
}

// Returns a copy so that callers hold no lock during device calls. The versions are copied under
// the same lock; taken in two steps, an old address could be paired with a new version.
std::vector<core::DeviceTagBinding> PolledDeviceConnection::copyBindings(BindingVersions* versions) const {
    std::shared_lock lock(bindingsLock_);
    if (versions) *versions = bindingVersions_;
    return bindings_;
}

// Callers hold publishMutex_ across this check and the publication after it; otherwise
// refreshBindings could swap the address between the two. A tag without an entry is never current,
// which covers tags unbound since the read.
bool PolledDeviceConnection::bindingIsCurrent(const core::DeviceTagBinding& binding, std::uint64_t version) const {
    std::shared_lock lock(bindingsLock_);
    const auto it = bindingVersions_.find(binding.tagPath);
    return it != bindingVersions_.end() && it->second == version;
}

// Moves the write subscriptions to another manager. The ids belong to the old one, so they are
// given back before the pointer is replaced. With null the connection is left without
// subscriptions.
void PolledDeviceConnection::setTagManager(std::shared_ptr<core::TagManager> tagManager) {
    {
        const auto old = this->tagManager();
        std::lock_guard lock(subscriptionsMutex_);
        if (old)
            for (auto id : writeSubscriptions_) old->unsubscribe(id);
        writeSubscriptions_.clear();
    }
    {
        std::lock_guard lock(tagManagerMutex_);
        tagManager_ = tagManager;
    }
    if (tagManager) resubscribeBindings();
}

// Rebuilds the write subscriptions from the present bindings instead of working out what changed.
// Each callback carries its own copy of address and path, so a rebound tag needs a new
// subscription before its writes go to the new address.
void PolledDeviceConnection::resubscribeBindings() {
    const auto tm = tagManager();
    if (!tm) return;
    std::lock_guard lock(subscriptionsMutex_);
    for (auto id : writeSubscriptions_) tm->unsubscribe(id);
    writeSubscriptions_.clear();
    std::weak_ptr<PolledDeviceConnection> self = weak_from_this();
    for (const auto& b : copyBindings()) {
        writeSubscriptions_.push_back(
            tm->subscribe(b.tagPath, [self, address = b.address, path = b.tagPath](const core::TagChangeEvent& e) {
                if (auto me = self.lock()) me->forwardWrite(address, path, e);
            }));
    }
}

// With a source set, the loop reads only due tags; with null it reads every binding at its own
// poll rate. The source is not owned and must outlive its use here.
void PolledDeviceConnection::setTagGroupManager(ITagGroupSource* groups) {
    groups_ = groups;
    if (!groups) return;
    std::weak_ptr<PolledDeviceConnection> self = weak_from_this();
    dueTagsListenerId_ = groups->addDeviceDueTagsListener(name_, [self](const std::vector<std::string>& paths) {
        if (auto me = self.lock()) me->onDueTags(paths);
    });
}

// Runs on the thread that reports the tags and does no device work, it just fills dueTags_. Paths
// not bound here are dropped, which matters for a source that tells every listener every due tag.
// The set merges repeats: a tag reported three times before the next pass is read once.
void PolledDeviceConnection::onDueTags(const std::vector<std::string>& paths) {
    bool added = false;
    {
        std::shared_lock bindings(bindingsLock_);
        std::lock_guard poll(pollMutex_);
        for (const auto& path : paths) {
            std::string key = path;
            if (!isNormalForm(path)) {
                key = core::normaliseTagPath(path);
                if (key.empty()) key = path;
            }
            if (bindingVersions_.count(key)) {
                dueTags_.insert(std::move(key));
                added = true;
            }
        }
    }
    if (added) pollCondition_.notify_one();
}

// ---- publication ----------------------------------------------------------

void PolledDeviceConnection::publishReading(const std::string& tagPath, const TimestampedReading& reading,
                                            const std::shared_ptr<core::TagManager>& tm) {
    // Callers hold publishMutex_ and have checked the binding. A Bad reading changes only the
    // quality, the first one after Bad is committed as a recovery, a changed value is ingested,
    // and an unchanged one takes the last branch. A missing quality counts as 0.
    const std::int32_t q = reading.quality.value_or(0);
    if (q == static_cast<std::int32_t>(core::TagQuality::Bad)) {
        {
            std::lock_guard lock(lastValuesMutex_);
            auto [it, inserted] = lastQualities_.try_emplace(tagPath, q);
            // A repeated Bad ends here, so an address that keeps failing does not touch the tag in
            // every cycle.
            if (!inserted && it->second == q) return;
            it->second = q;
        }
        if (tm) tm->setQuality(tagPath, core::TagQuality::Bad);
        return;
    }
    bool changed = true;
    bool recovering = false;
    bool restoring = false;
    {
        std::lock_guard lock(lastValuesMutex_);
        if (const auto it = lastValues_.find(tagPath); it != lastValues_.end())
            changed = !sameValue(it->second, reading.value);
        // Looked up before the new quality overwrites the old one. If a tag reads 5 good, then
        // Bad, then 5 good, the third reading has an unchanged value but is recovering, so it is
        // committed all the same.
        if (const auto it = lastQualities_.find(tagPath); it != lastQualities_.end()) recovering = it->second == 1;
        lastQualities_[tagPath] = q;
        restoring = loweredByFailure_.count(tagPath) != 0;
    }
    // Device time comes in milliseconds and samples carry nanoseconds: 1500 becomes 1'500'000'000.
    // Without a device time the wall clock is used.
    const std::int64_t timestamp =
        reading.deviceTimestampMs ? *reading.deviceTimestampMs * 1'000'000 : wallClockNs();
    if (!tm) return;
    const auto sample = sampleOf(reading.value, q, timestamp);

    bool published = false;
    if (recovering) {
        try {
            published = tm->applyDeviceValue(tagPath, sample);
        } catch (const std::exception& e) {
            spdlog::error("[PolledDeviceConnection] Device '{}': writeTag('{}') (Bad recovery commit) threw: {}", name_,
                          tagPath, e.what());
        }
    } else if (changed) {
        try {
            published = tm->ingestReading(tagPath, sample);
        } catch (const std::exception& e) {
            spdlog::error("[PolledDeviceConnection] Device '{}': ingestTag('{}') threw: {}", name_, tagPath, e.what());
        }
    } else {
        // An unchanged value restores only what a failed write of this
        // connection lowered; a quality the tag's policies gave it stands.
        try {
            if (restoring && tm->applyDeviceValue(tagPath, sample)) {
                std::lock_guard lock(lastValuesMutex_);
                loweredByFailure_.erase(tagPath);
            } else if (!restoring) {
                tm->ingestUnchangedReading(tagPath, sample);
            }
        } catch (const std::exception& e) {
            spdlog::error("[PolledDeviceConnection] Device '{}': ingestUnchangedReading('{}') threw: {}", name_, tagPath,
                          e.what());
        }
        return;
    }
    // Remember the value only once the tag holds it; otherwise the same value
    // read again would pass as unchanged and never reach the tag.
    std::lock_guard lock(lastValuesMutex_);
    if (published) {
        lastValues_[tagPath] = reading.value;
        loweredByFailure_.erase(tagPath);
    } else {
        lastValues_.erase(tagPath);
    }
}

// Records that this connection lowered the quality, not a tag policy. publishReading uses the mark
// to restore the tag even when the device's value has not changed.
void PolledDeviceConnection::markLoweredByFailure(const std::string& tagPath) {
    std::lock_guard lock(lastValuesMutex_);
    loweredByFailure_.insert(tagPath);
}

void PolledDeviceConnection::queueReadBack(const std::string& tagPath) {
    {
        std::lock_guard lock(pollMutex_);
        readBackTags_.insert(tagPath);
    }
    pollCondition_.notify_one();
}

// Runs on the thread that delivers the change. The change is ignored, refused or queued for
// serviceWrites; the device itself is not contacted here.
void PolledDeviceConnection::forwardWrite(const std::string& address, const std::string& tagPath,
                                          const core::TagChangeEvent& event) {
    // The origin decides, not the thread that delivers the change: a tag's
    // changes are handed on by whichever thread is delivering that tag, so a
    // user's write may well arrive on the poll thread. Values read from a
    // device are never written back, nor is a change of quality, nor a safe
    // state driven because this very device was lost.
    if (event.qualityOnly || !core::isDeviceCommand(event.origin)) return;
    // connectAttempt clears connected_ before it drives the safe states, so the changes that
    // causes end here.
    if (event.origin == core::ChangeOrigin::SafeState && !connected_) return;

    // The locked completion keeps the waiting writer's answer object alive while the write is
    // queued. Null means that nobody is waiting.
    DeviceWrite write{address, tagPath, event.value, event.commanded, false, event.deviceWrite.lock()};
    if (const auto tm = tagManager()) {
        const auto device = tm->toDeviceValue(tagPath, event.value);
        if (!device) {
            refuseWrite(write, core::DeviceRefusal::OutOfRange, "the value does not fit the device's data type");
            return;
        }
        write.value = device->value;
        write.clamped = device->clamped;
    }
    if (!driver_) {
        refuseWrite(write, core::DeviceRefusal::Unavailable, "no driver configured");
        return;
    }
    // What the driver can tell without the device is refused here, while the
    // writer still waits for its answer, rather than queued to fail later.
    if (const auto refused = driver_->writeRefusal(write.address, write.value)) {
        refuseWrite(write, refused.kind, refused.reason);
        return;
    }
    if (!connected_) {
        refuseWrite(write, core::DeviceRefusal::Unavailable, "the device is not connected");
        return;
    }
    // The device's own thread makes the write: the writer, often a web
    // thread, never waits on the device or on a connect attempt.
    bool stopped = false;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(pollMutex_);
        // Tested in the same locked step as the push, so a stop cannot slip in between and leave
        // the write in a queue that nobody empties.
        stopped = !running_;
        waiting = writes_.size();
        // The write is moved from only when it is accepted. The two refusals below still need its
        // contents, and they run just when it was not pushed.
        if (!stopped && waiting < kMaxQueuedWrites) writes_.push_back(std::move(write));
    }
    if (stopped) {
        refuseWrite(write, core::DeviceRefusal::Unavailable, "the device connection is stopped");
    } else if (waiting >= kMaxQueuedWrites) {
        spdlog::error("[PolledDeviceConnection] Device '{}': {} write(s) already wait for the device — refusing the "
                      "write to address '{}' (tag '{}').",
                      name_, waiting, address, tagPath);
        refuseWrite(write, core::DeviceRefusal::Unavailable, "the device's write queue is full");
    } else {
        pollCondition_.notify_all();
    }
}

void PolledDeviceConnection::refuseWrite(const DeviceWrite& write, core::DeviceRefusal kind, const std::string& reason) {
    // Without a writer to answer, the refusal is a failure like any other.
    if (!write.completion) {
        failWrite(write, reason);
        return;
    }
    // The writer answers it and puts the tag back; nothing was sent, so there
    // is nothing to read back.
    spdlog::error("[PolledDeviceConnection] Device '{}': write to address '{}' (tag '{}') refused: {}.", name_,
                  write.address, write.tagPath, reason);
    write.completion->reportRefused(name_, kind, reason);
}

// Common end for failed writes and for refusals without a waiting writer. The tag drops to
// Uncertain, and the mark set first lets a later good reading lift it again.
void PolledDeviceConnection::failWrite(const DeviceWrite& write, const std::string& reason) {
    spdlog::error("[PolledDeviceConnection] Device '{}': write to address '{}' (tag '{}') failed.", name_,
                  write.address, write.tagPath);
    markLoweredByFailure(write.tagPath);
    if (const auto tm = tagManager()) tm->setQuality(write.tagPath, core::TagQuality::Uncertain);
    // An optimistic write already stored the value the device refused; read
    // the device's own value back so the tag does not keep claiming it.
    if (!write.commanded) queueReadBack(write.tagPath);
    if (write.completion) write.completion->reportFailed(name_, reason);
}

// Called at several points of a pass and during pauses, so a write need not wait for the next full
// cycle. pollMutex_ is free during the device call, which lets other threads queue more; the loop
// runs until it finds the queue empty.
void PolledDeviceConnection::serviceWrites() {
    for (;;) {
        DeviceWrite write;
        {
            std::lock_guard lock(pollMutex_);
            if (writes_.empty()) {
                writeInFlight_ = false;
                break;
            }
            write = std::move(writes_.front());
            writes_.pop_front();
            // Set in the same locked step as the pop. Otherwise drainWrites could see an empty
            // queue while the last write is still on its way to the device.
            writeInFlight_ = true;
        }
        executeWrite(write);
    }
    writesDrained_.notify_all();
}

void PolledDeviceConnection::executeWrite(DeviceWrite& write) {
    bool ok = false;
    bool linked = false;
    std::string reason = "the device did not accept the write";
    {
        // Shared, as for reads; connecting and disconnecting take this lock exclusively. The link
        // is tested again because it may have dropped while the write was queued.
        std::shared_lock lock(driverLock_);
        linked = connected_ && driver_ && driver_->isConnected();
        if (linked) {
            try {
                ok = driver_->writeTag(write.address, kWriteTimeoutMs, write.value);
            } catch (const std::exception& e) {
                reason = e.what();
                spdlog::error("[PolledDeviceConnection] Device '{}': writeTag('{}') threw: {}", name_, write.address,
                              e.what());
            } catch (...) {
                reason = "the driver threw a non-standard exception";
                spdlog::error("[PolledDeviceConnection] Device '{}': writeTag('{}') threw a non-standard exception",
                              name_, write.address);
            }
        }
    }
    if (!linked) reason = "the device is not connected";
    if (!ok) {
        failWrite(write, reason);
        return;
    }
    {
        // A command write stored nothing in the tag, so the next reading must
        // be published even when it equals what was sent.
        std::lock_guard values(lastValuesMutex_);
        if (write.commanded) {
            lastValues_.erase(write.tagPath);
        } else {
            // The tag already holds an ordinary write, so an equal reading afterwards may pass as
            // unchanged.
            lastValues_[write.tagPath] = write.value;
        }
    }
    auto* groups = groups_.load();
    // Commanded, clamped and read-after-write tags need the device's own value. Say the tag holds
    // 300 but 255 was sent: 255 is now the remembered value, so a normal reading of 255 would pass
    // as unchanged, whereas a read-back commits it regardless of that comparison.
    if (write.commanded || write.clamped || (groups && groups->groupInfoFor(write.tagPath).readAfterWrite))
        queueReadBack(write.tagPath);
    if (write.completion) write.completion->reportWritten(name_);
}

// Returns when the queue is empty with no write in flight, when the loop has stopped, or when the
// limit is up, without telling which; the caller fails what is left. It must not run on the poll
// thread, which does the work waited for.
void PolledDeviceConnection::drainWrites(std::chrono::milliseconds limit) {
    std::unique_lock lock(pollMutex_);
    writesDrained_.wait_for(lock, limit, [this] { return (writes_.empty() && !writeInFlight_) || !running_; });
}

// Takes the queue out before failing its writes: failWrite may call queueReadBack, which locks
// pollMutex_ itself and would deadlock if it were still held here.
void PolledDeviceConnection::failQueuedWrites(const std::string& reason) {
    std::deque<DeviceWrite> left;
    {
        std::lock_guard lock(pollMutex_);
        left.swap(writes_);
    }
    for (const auto& write : left) failWrite(write, reason);
}

// Reads each requested tag singly and commits the result even if it equals the last known value,
// since the tag may hold something the device did not take. Requests that arrive meanwhile go into
// the emptied set and wait for the next round.
void PolledDeviceConnection::processReadBacks(int timeoutMs) {
    std::set<std::string> taken;
    {
        std::lock_guard lock(pollMutex_);
        taken.swap(readBackTags_);
    }
    if (taken.empty()) return;
    const auto tm = tagManager();
    if (!tm) return;
    for (const auto& tagPath : taken) {
        std::string address;
        {
            std::shared_lock lock(bindingsLock_);
            const auto it = std::find_if(bindings_.begin(), bindings_.end(),
                                         [&](const core::DeviceTagBinding& b) { return b.tagPath == tagPath; });
            // A tag unbound since the request has no address left to read.
            if (it == bindings_.end()) continue;
            address = it->address;
        }
        std::optional<TimestampedReading> reading;
        {
            std::shared_lock lock(driverLock_);
            if (driver_) {
                try {
                    reading = driver_->readTagTimestamped(address, timeoutMs);
                } catch (const std::exception& e) {
                    spdlog::error("[PolledDeviceConnection] Device '{}': read-back of '{}' threw: {}", name_, address,
                                  e.what());
                }
            }
        }
        if (!reading || !reading->isGood()) {
            // The tag's value stays unconfirmed. With the mark set, the next good reading restores
            // the quality even if the value is unchanged.
            markLoweredByFailure(tagPath);
            tm->setQuality(tagPath, core::TagQuality::Uncertain);
            continue;
        }
        {
            // Brings the caches in line with the commit below, so the next poll of the same value
            // passes as unchanged.
            std::lock_guard lock(lastValuesMutex_);
            lastValues_[tagPath] = reading->value;
            lastQualities_[tagPath] = 0;
            loweredByFailure_.erase(tagPath);
        }
        try {
            const auto now = wallClockNs();
            tm->applyDeviceValue(tagPath, sampleOf(reading->value, 0, now));
        } catch (const std::exception& e) {
            spdlog::error("[PolledDeviceConnection] Device '{}': read-back commit of '{}' threw: {}", name_, tagPath,
                          e.what());
        }
    }
}

void PolledDeviceConnection::applySafeStates() {
    const auto tm = tagManager();
    if (!tm) return;
    std::vector<std::string> paths;
    for (const auto& b : copyBindings()) paths.push_back(b.tagPath);
    if (paths.empty()) return;
    spdlog::warn(
        "[PolledDeviceConnection] Device '{}' disconnected — applying declared safe-state(s) to its local tags "
        "(FINDING-024 / ADR-098).",
        name_);
    // The values the tags hold are no longer the device's: mark them Bad, and
    // make the first good reading after the reconnect a recovery commit.
    {
        std::lock_guard lock(lastValuesMutex_);
        // The entry also turns a Bad reading straight after the reconnect into a repeat, which
        // publishReading skips.
        for (const auto& p : paths) lastQualities_[p] = 1;
    }
    for (const auto& p : paths) tm->setQuality(p, core::TagQuality::Bad);
    tm->driveSafeStatesForTags(paths);
}

// ---- poll loop ------------------------------------------------------------

// Writes and browses that arrive during a pause are served at once; the pause
// then goes on.
void PolledDeviceConnection::waitInterruptibly(std::int64_t ms) {
    // The deadline is fixed, so serving writes uses up the pause rather than lengthening it. Due
    // tags are not part of the wake condition: they gather until the pause ends, which keeps the
    // gap after an overrun intact.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
    std::unique_lock lock(pollMutex_);
    while (pollCondition_.wait_until(lock, until, [this] { return !running_ || !writes_.empty() || !browses_.empty(); })) {
        if (!running_) return;
        // Both service calls lock pollMutex_ themselves, so it has to be released first.
        lock.unlock();
        serviceWrites();
        serviceBrowses();
        lock.lock();
    }
}

// Drops the old session and tries the device once. False means that the connection is stopping; a
// failed attempt returns true as well, after its retry delay, and keepLinked tells the cases apart
// by connected_.
bool PolledDeviceConnection::connectAttempt(bool& firstCycle) {
    connected_ = false;
    // The exchange makes the safe states run once per lost link; further failed attempts find the
    // flag already cleared.
    if (wasConnected_.exchange(false)) applySafeStates();
    std::string error;
    {
        std::unique_lock lock(driverLock_);
        if (!driver_) {
            error = "no driver configured";
        } else {
            driver_->disconnect();
            // A stop that came while this thread waited for the lock or disconnected ends here,
            // before a connect that may block.
            if (!running_) return false;
            bool ok = false;
            try {
                ok = driver_->connect();
            } catch (const std::exception& e) {
                error = std::string("connect threw: ") + e.what();
                spdlog::error("[PolledDeviceConnection] Device '{}': connect() threw: {}", name_, e.what());
            } catch (...) {
                error = "connect threw a non-standard exception";
                spdlog::error("[PolledDeviceConnection] Device '{}': connect() threw a non-standard exception", name_);
            }
            if (ok) {
                lock.unlock();
                {
                    std::lock_guard state(connectStateMutex_);
                    lastError_.clear();
                    lastAttemptMs_ = wallClockMs();
                }
                spdlog::info("[PolledDeviceConnection] Device '{}': connected.", name_);
                wasConnected_ = true;
                connected_ = true;
                firstCycle = true;
                return true;
            }
            if (error.empty()) error = driver_->lastError();
        }
    }
    // An attempt cut short by a stop says nothing about the device, so neither the data state nor
    // lastError_ records it.
    if (!running_) {
        spdlog::debug("[PolledDeviceConnection] Device '{}': connect aborted (stopping).", name_);
        return false;
    }
    dataState_ = static_cast<std::int32_t>(DataState::Failed);
    if (error.empty()) error = "connect attempt failed";
    {
        std::lock_guard state(connectStateMutex_);
        lastError_ = error;
        lastAttemptMs_ = wallClockMs();
    }
    const auto delay = reconnectDelayMs_.load();
    spdlog::warn("[PolledDeviceConnection] Device '{}': connect attempt failed ({}); retrying in {} ms.", name_, error,
                 delay);
    waitInterruptibly(delay);
    return true;
}

// One address may be bound to several tags, and each of them gets the event. The version copied
// with the bindings is checked again under publishMutex_ right before publishing.
void PolledDeviceConnection::publishAsyncEvents(const std::vector<AsyncDeviceEvent>& events) {
    BindingVersions versions;
    const auto bindings = copyBindings(&versions);
    const auto tm = tagManager();
    for (const auto& event : events) {
        for (const auto& b : bindings) {
            if (b.address != event.address) continue;
            const auto it = versions.find(b.tagPath);
            const std::uint64_t version = it == versions.end() ? 0 : it->second;
            std::lock_guard publish(publishMutex_);
            if (bindingIsCurrent(b, version))
                publishReading(b.tagPath, event.reading, tm);
            else
                spdlog::info(
                    "[PolledDeviceConnection] Device '{}': discarding an async event for '{}' — its binding changed "
                    "before this event could be published.",
                    name_, b.tagPath);
        }
    }
}

void PolledDeviceConnection::pollLoop() {
    // Stays set until a cycle has been read and recorded, so passes that find nothing to read do
    // not use it up.
    bool firstCycle = true;
    // A pass that fails on something unforeseen (a tag manager or tag group
    // call that throws) must not end the device's polling for good.
    while (running_) {
        try {
            if (!pollPass(firstCycle)) return;
        } catch (const std::exception& e) {
            spdlog::error("[PolledDeviceConnection] Device '{}': poll pass failed: {}; retrying in {} ms.", name_,
                          e.what(), pollRateMs_.load());
            waitInterruptibly(pollRateMs_);
        } catch (...) {
            spdlog::error("[PolledDeviceConnection] Device '{}': poll pass failed with a non-standard exception; "
                          "retrying in {} ms.",
                          name_, pollRateMs_.load());
            waitInterruptibly(pollRateMs_);
        }
    }
}

bool PolledDeviceConnection::pollPass(bool& firstCycle) {
    switch (keepLinked(firstCycle)) {
        case Link::Stopping: return false;
        case Link::Down: return true;
        case Link::Up: break;
    }
    // Queued writes and browses come before the cycle's reads, which can take long on a slow
    // device.
    serviceWrites();
    serviceBrowses();
    collectAsyncEvents();

    PollCycle cycle;
    cycle.scheduled = groups_.load() != nullptr;
    switch (cycle.scheduled ? selectDueBindings(cycle) : selectAllBindings(cycle)) {
        case Selection::Stopping: return false;
        case Selection::Nothing: return true;
        case Selection::Read: break;
    }

    // The clock starts after the selection: waiting for due tags and serving writes are not cycle
    // time, while reading and publishing are.
    const auto start = std::chrono::steady_clock::now();
    const auto startNs = steadyNs();
    const auto readings = readSelected(cycle);
    if (!readings) {
        // A failed read records no figures. The due tags taken for it are not put back; they are
        // read when the source next reports them.
        dataState_ = static_cast<std::int32_t>(DataState::Failed);
        waitInterruptibly(pollRateMs_);
        return true;
    }
    publishCycle(cycle, *readings);
    // Without a tag group source nothing marks tags due, and finishCycle judges the overrun by the
    // poll rate instead.
    const bool overrun = cycle.scheduled && dueAgain(cycle.takenDue);
    const std::int64_t cycleMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t idleGap = finishCycle(cycle, startNs, cycleMs, overrun, firstCycle);
    pauseAfterCycle(cycle.scheduled, cycleMs, idleGap);
    firstCycle = false;
    return true;
}

// Asks the driver rather than relying on connected_, so a link that dropped since the last pass
// leads to a new attempt in this one.
PolledDeviceConnection::Link PolledDeviceConnection::keepLinked(bool& firstCycle) {
    bool linked = false;
    {
        std::shared_lock lock(driverLock_);
        linked = driver_ && driver_->isConnected();
    }
    if (linked) {
        connected_ = true;
        return Link::Up;
    }
    if (!connectAttempt(firstCycle)) return Link::Stopping;
    return connected_ ? Link::Up : Link::Down;
}

void PolledDeviceConnection::collectAsyncEvents() {
    std::vector<AsyncDeviceEvent> events;
    {
        std::shared_lock lock(driverLock_);
        if (driver_ && driver_->deliversAsyncEvents()) {
            try {
                events = driver_->pollAsyncEvents(kAsyncWaitMs);
            } catch (const std::exception& e) {
                spdlog::error("[PolledDeviceConnection] Device '{}': pollAsyncEvents() threw: {}", name_, e.what());
            }
        }
    }
    // Published after driverLock_ is released, so that tag callbacks set off by an event do not
    // run under it.
    if (!events.empty()) publishAsyncEvents(events);
}

PolledDeviceConnection::Selection PolledDeviceConnection::selectDueBindings(PollCycle& cycle) {
    {
        std::unique_lock lock(pollMutex_);
        // The wait has no condition of its own. Whatever ends it, the code below finds out what
        // there is to do, and a pass without due tags returns Nothing.
        if (dueTags_.empty() && readBackTags_.empty() && writes_.empty() && browses_.empty())
            pollCondition_.wait_for(lock, kIdleWait);
        cycle.takenDue.swap(dueTags_);
    }
    if (!running_) return Selection::Stopping;
    serviceWrites();
    serviceBrowses();
    processReadBacks(kReadTimeoutMs);
    if (cycle.takenDue.empty()) return Selection::Nothing;
    std::shared_lock lock(bindingsLock_);
    for (const auto& b : bindings_) {
        // Due tags unbound since they were reported match no binding. Bindings and versions are
        // filled in step, because publishCycle pairs them by index.
        if (!cycle.takenDue.count(b.tagPath)) continue;
        cycle.bindings.push_back(b);
        const auto it = bindingVersions_.find(b.tagPath);
        cycle.versions.push_back(it == bindingVersions_.end() ? 0 : it->second);
    }
    return cycle.bindings.empty() ? Selection::Nothing : Selection::Read;
}

PolledDeviceConnection::Selection PolledDeviceConnection::selectAllBindings(PollCycle& cycle) {
    BindingVersions all;
    cycle.bindings = copyBindings(&all);
    // The pause here keeps the loop from spinning while nothing is bound; otherwise
    // pauseAfterCycle sets the pace.
    if (cycle.bindings.empty()) {
        dataState_ = static_cast<std::int32_t>(DataState::Idle);
        waitInterruptibly(pollRateMs_);
        return Selection::Nothing;
    }
    cycle.versions.reserve(cycle.bindings.size());
    for (const auto& b : cycle.bindings) {
        const auto it = all.find(b.tagPath);
        cycle.versions.push_back(it == all.end() ? 0 : it->second);
    }
    return Selection::Read;
}

// An empty result means that the read failed as a whole, which pollPass treats as a failed cycle.
// A single bad tag comes back as a reading with its own quality.
std::optional<std::vector<TimestampedReading>> PolledDeviceConnection::readSelected(const PollCycle& cycle) {
    std::vector<std::string> addresses;
    addresses.reserve(cycle.bindings.size());
    for (const auto& b : cycle.bindings) addresses.push_back(b.address);
    std::vector<TimestampedReading> readings;
    {
        std::shared_lock lock(driverLock_);
        if (!driver_) return std::nullopt;
        try {
            readings = driver_->readTagsTimestamped(addresses, kReadTimeoutMs);
        } catch (const std::exception& e) {
            spdlog::error("[PolledDeviceConnection] Device '{}': readTagsTimestamped() threw: {}", name_, e.what());
            return std::nullopt;
        }
    }
    // Readings are matched to bindings by index alone, so a list of another length could put
    // values on the wrong tags.
    if (readings.size() != addresses.size()) {
        spdlog::error(
            "[PolledDeviceConnection] Device '{}': readTagsTimestamped() returned {} value(s) for {} "
            "address(es) — treating this cycle as failed.",
            name_, readings.size(), addresses.size());
        return std::nullopt;
    }
    return readings;
}

void PolledDeviceConnection::publishCycle(const PollCycle& cycle, const std::vector<TimestampedReading>& readings) {
    // One reading that is not bad is enough for the device to count as answering.
    const bool answering = std::any_of(readings.begin(), readings.end(),
                                       [](const TimestampedReading& r) { return r.quality.value_or(0) != 1; });
    dataState_ = static_cast<std::int32_t>(answering ? DataState::Answering : DataState::Failed);

    const auto tm = tagManager();
    for (std::size_t i = 0; i < cycle.bindings.size() && running_; ++i) {
        // Locked per tag rather than for the whole cycle, so refreshBindings can get in between
        // two tags. That is why the version is checked anew for each.
        std::lock_guard publish(publishMutex_);
        if (bindingIsCurrent(cycle.bindings[i], cycle.versions[i]))
            publishReading(cycle.bindings[i].tagPath, readings[i], tm);
        else
            spdlog::info(
                "[PolledDeviceConnection] Device '{}': discarding a read for '{}' dispatched before its binding "
                "changed.",
                name_, cycle.bindings[i].tagPath);
    }
}

// The scheduler marked one of the cycle's tags due again while it ran.
bool PolledDeviceConnection::dueAgain(const std::set<std::string>& takenDue) {
    // selectDueBindings emptied dueTags_ when it took the batch, so a tag found there now was
    // reported after that.
    std::lock_guard lock(pollMutex_);
    return std::any_of(takenDue.begin(), takenDue.end(), [this](const std::string& p) { return dueTags_.count(p) > 0; });
}

// Judges the cycle, records its figures and returns the pause an overrun calls for. With a tag
// group source, an overrun cycle of 400 ms gives 80. Without one, 1200 ms at a poll rate of 1000
// is an overrun but gives 0, as pauseAfterCycle waits the poll rate anyway.
std::int64_t PolledDeviceConnection::finishCycle(const PollCycle& cycle, std::int64_t startNs, std::int64_t cycleMs,
                                                 bool overrun, bool firstCycle) {
    std::int64_t idleGap = 0;
    // The first cycle after a connect never counts as an overrun; its duration is stored
    // separately.
    if (firstCycle) {
        stats_.setFirstCycleMs(cycleMs);
        overrun = false;
    } else if (cycle.scheduled) {
        if (overrun) idleGap = idleGapMs(cycleMs);
    } else {
        overrun = cycleMs > pollRateMs_.load();
    }
    std::vector<std::string> groupNames;
    std::vector<std::int64_t> groupRates;
    if (auto* groups = groups_.load()) {
        std::vector<std::string> paths;
        paths.reserve(cycle.bindings.size());
        for (const auto& b : cycle.bindings) paths.push_back(b.tagPath);
        groupNames = groups->groupNamesFor(paths);
        std::unordered_map<std::string, std::int64_t> rates;
        for (std::size_t i = 0; i < groupNames.size() && i < paths.size(); ++i) {
            auto [it, inserted] = rates.try_emplace(groupNames[i], 0);
            // The first tag of a group fetches the rate and the others reuse it, so there is one
            // groupInfoFor call per distinct name. groupRates still gets an entry per tag, because
            // recordCycle looks rates up by position.
            if (inserted) it->second = groups->groupInfoFor(paths[i]).rateMs;
            groupRates.push_back(it->second);
        }
    }
    recordCycleStats(startNs, cycleMs, static_cast<std::int64_t>(cycle.bindings.size()), overrun, idleGap, groupNames,
                     groupRates);
    return idleGap;
}

void PolledDeviceConnection::recordCycleStats(std::int64_t startNs, std::int64_t cycleMs, std::int64_t tagsRead,
                                              bool overrun, std::int64_t idleGap,
                                              const std::vector<std::string>& groupNames,
                                              const std::vector<std::int64_t>& groupRates) {
    stats_.recordCycle(startNs, cycleMs, tagsRead, overrun, idleGap, groupNames, groupRates);
}

// With a tag group source and no gap there is no pause; the next pass sleeps in selectDueBindings
// if nothing is due. Without a source the full poll rate follows each cycle, so 200 ms of work at
// a rate of 1000 repeats about every 1200 ms.
void PolledDeviceConnection::pauseAfterCycle(bool scheduled, std::int64_t cycleMs, std::int64_t idleGap) {
    if (idleGap > 0) {
        if (!rateWarningLogged_.exchange(true))
            spdlog::warn(
                "[PolledDeviceConnection] Device '{}' cannot service its configured tag group rate(s) (cycle {} "
                "ms); pausing {} ms between cycles instead of scanning flat out.",
                name_, cycleMs, idleGap);
        waitInterruptibly(idleGap);
    }
    if (!scheduled) waitInterruptibly(pollRateMs_);
}

// ---- documents and browse -------------------------------------------------

nlohmann::json PolledDeviceConnection::pollStatsJson() const {
    return stats_.toJson();
}

nlohmann::json PolledDeviceConnection::configJson() const {
    auto bound = nlohmann::json::array();
    for (const auto& b : copyBindings()) bound.push_back({{"address", b.address}, {"tag", b.tagPath}});
    return {{"name", name_},
            {"driver", driverName_},
            {"pollRateMs", pollRateMs_.load()},
            {"reconnectDelayMs", reconnectDelayMs_.load()},
            {"boundTags", std::move(bound)}};
}

// Does not take driverLock_, so a status request is not held up by a connect attempt. The driver
// adds its own fields last, to the filled document.
nlohmann::json PolledDeviceConnection::statusJson() const {
    nlohmann::json doc = {{"name", name_}, {"driver", driverName_}, {"connected", isConnected()}};
    if (driver_) doc["endpoint"] = driver_->endpoint();
    doc["lastError"] = lastError();
    doc["lastAttemptMs"] = lastAttemptMs();
    doc["pollStats"] = pollStatsJson();
    if (driver_) driver_->describeStatus(doc);
    return doc;
}

std::vector<DeviceBrowseNode> PolledDeviceConnection::browse(const std::string& path) {
    const auto bindings = copyBindings();
    const bool connected = isConnected();
    std::vector<DeviceBrowseNode> nodes;
    if (connected)
        for (auto& e : browseEntries(path)) nodes.push_back({displayNameOfPath(e.path), e.path, e.dataType, e.isFolder});
    // At the root, the bound addresses stand in as a flat list when the link is down or the driver
    // listed nothing. A deeper path stays empty in that case.
    if (path.empty() && nodes.empty()) {
        for (const auto& b : bindings) {
            if (connected && std::any_of(nodes.begin(), nodes.end(), [&](const DeviceBrowseNode& n) { return n.path == b.address; }))
                continue;
            nodes.push_back({displayNameOfPath(b.address), b.address, {}, false});
        }
    }
    return nodes;
}

// Browses come from request threads, which must never wait on the device:
// the poll thread asks the driver (it is the one thread that may sit out a
// device's time-outs), and the request waits for it only briefly.
std::vector<DriverBrowseEntry> PolledDeviceConnection::browseEntries(const std::string& path) {
    std::shared_future<std::vector<DriverBrowseEntry>> pending;
    bool queued = false;
    {
        std::lock_guard lock(pollMutex_);
        if (running_) {
            // Callers asking for a path that is already waiting share its future, so ten of them
            // cost one driver call. Once serviceBrowses has taken the request it is no longer
            // found here, and a new one is queued.
            const auto same = std::find_if(browses_.begin(), browses_.end(),
                                           [&](const std::shared_ptr<BrowseRequest>& r) { return r->path == path; });
            if (same != browses_.end()) {
                pending = (*same)->result;
            } else if (browses_.size() < kMaxQueuedBrowses) {
                auto request = std::make_shared<BrowseRequest>();
                request->path = path;
                request->result = request->promise.get_future().share();
                pending = request->result;
                browses_.push_back(std::move(request));
                queued = true;
            }
        }
    }
    if (queued) pollCondition_.notify_all();
    // Without a valid future, because the loop is stopped or the queue full, the cache answers at
    // once. It also answers when the wait runs out; the request then stays queued, and its late
    // result refreshes the cache for the next caller.
    if (pending.valid() && pending.wait_for(kBrowseWait) == std::future_status::ready) {
        try {
            return pending.get();
        } catch (const std::future_error&) {
            return {};  // the connection stopped before answering
        }
    }
    std::lock_guard lock(browseCacheMutex_);
    const auto known = browseCache_.find(path);
    return known == browseCache_.end() ? std::vector<DriverBrowseEntry>{} : known->second;
}

void PolledDeviceConnection::serviceBrowses() {
    for (;;) {
        std::shared_ptr<BrowseRequest> request;
        {
            std::lock_guard lock(pollMutex_);
            if (browses_.empty()) return;
            request = std::move(browses_.front());
            browses_.pop_front();
        }
        std::vector<DriverBrowseEntry> entries;
        bool answered = false;
        {
            std::shared_lock lock(driverLock_);
            if (driver_ && driver_->isConnected()) {
                try {
                    entries = driver_->browseLevel(request->path, kBrowseTimeoutMs);
                    answered = true;
                } catch (const std::exception& e) {
                    spdlog::warn("[PolledDeviceConnection] Device '{}': browseLevel('{}') threw: {}", name_,
                                 request->path, e.what());
                } catch (...) {
                    spdlog::warn("[PolledDeviceConnection] Device '{}': browseLevel('{}') threw a non-standard exception",
                                 name_, request->path);
                }
            }
        }
        // Only a real answer is cached; after an exception or a lost link the older listing stays.
        if (answered) {
            std::lock_guard lock(browseCacheMutex_);
            // At 256 paths a new one empties the whole cache before it is stored, while refreshing
            // a known path leaves the others alone.
            if (browseCache_.size() >= kMaxCachedBrowsePaths && !browseCache_.count(request->path)) browseCache_.clear();
            browseCache_[request->path] = entries;
        }
        // Fulfilled even when the driver gave no answer, with an empty list, so the requester does
        // not wait in vain. It comes last because it moves the entries the cache has just copied.
        request->promise.set_value(std::move(entries));
    }
}

// Shortens a driver path to its last part: "Line.Motor.Speed" gives "Speed", "Data[2].Temp" gives
// "Temp", and "DB1.Values[3]" gives "[3]", since there the bracket follows the last dot.
std::string displayNameOfPath(const std::string& path) {
    if (path.empty()) return {};
    const auto dot = path.rfind('.');
    const auto bracket = path.rfind('[');
    std::size_t start = 0;
    if (dot != std::string::npos) {
        start = dot + 1;
        if (bracket != std::string::npos && bracket >= start) start = bracket;
    } else if (bracket != std::string::npos) {
        start = bracket;
    }
    // Nothing follows a trailing dot, so "Line." is returned whole rather than as an empty name.
    if (start >= path.size()) return path;
    return path.substr(start);
}

}  // namespace arvane::drivers
