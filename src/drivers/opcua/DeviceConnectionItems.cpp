// Tag bindings, the subscription with its monitored items, sampling-rate
// changes and data-change ingestion.

#include <spdlog/spdlog.h>

#include "core/groups/TagGroupManager.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "drivers/opcua/DeviceConnectionDetail.h"

namespace arvane::drivers {

namespace {

// Name paths are walked from the standard Root folder, so they start with one of its children, as
// in "Objects/Line1/Speed". browseOnIoThread builds its paths with the same "Objects" prefix.
const UaNodeId kRootFolder = UaNodeId::numericId(0, 84);

// Splits at '/' and drops empty pieces, so "/Objects//Line1/" gives {"Objects", "Line1"} and "" or
// "/" gives an empty list.
std::vector<std::string> segmentsOf(const std::string& nodePath) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= nodePath.size()) {
        const auto slash = nodePath.find('/', start);
        const auto end = slash == std::string::npos ? nodePath.size() : slash;
        if (end > start) segments.push_back(nodePath.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

// "[plant]Area/Pump" gives {"plant", "Area/Pump"}. Without a leading bracket, or when it is not
// closed, the provider is "DEFAULT" and the text stays whole.
std::pair<std::string, std::string> splitProvider(const std::string& tagPath) {
    if (tagPath.size() > 1 && tagPath[0] == '[') {
        const auto close = tagPath.find(']');
        if (close != std::string::npos) return {tagPath.substr(1, close - 1), tagPath.substr(close + 1)};
    }
    return {"DEFAULT", tagPath};
}

}  // namespace

// ---- bindings ---------------------------------------------------------------------

void DeviceConnection::setTagRegistry(core::DeviceTagRegistry* registry) {
    // The old listener is removed before a new one is registered, so registryListenerId_ belongs
    // to one registry at a time.
    auto* previous = tagRegistry_.exchange(registry);
    if (previous && registryListenerId_ != 0) {
        previous->unsubscribe(registryListenerId_);
        registryListenerId_ = 0;
    }
    if (!registry) return;
    // A weak pointer keeps the registration from holding the connection alive. The connection must
    // already be owned by a shared_ptr here, otherwise lock() gives null and the listener does
    // nothing.
    std::weak_ptr<DeviceConnection> self = weak_from_this();
    registryListenerId_ = registry->subscribe([self](const std::string& device) {
        const auto me = self.lock();
        if (!me || device != me->name_) return;
        me->refreshBindings();
        // Paths that did not resolve are news again once the bindings change.
        me->unresolvedNodes_.clearAll();
        // This callback sets a flag and leaves the monitored items themselves alone.
        me->bindingsDirty_ = true;
    });
    // The table is read after the listener is registered. The other way round, a change made
    // between the two steps would be missed.
    refreshBindings();
    bindingsDirty_ = true;
}

// Builds the new table without holding the binding locks and swaps it in at the end. rebuildMutex_
// makes rebuilds take turns, so a slow one cannot put an older list over a newer one. With no
// registry the table becomes empty and no tag counts as bound.
void DeviceConnection::refreshBindings() {
    std::lock_guard rebuild(rebuildMutex_);
    std::unordered_map<std::string, std::string> table;
    if (auto* registry = tagRegistry_.load()) {
        auto records = registry->tagsForDevice(name_);
        table.reserve(std::max<std::size_t>(records.size(), 1));
        // emplace keeps the first record when two normalise to the same tag path;
        // applyConfiguredSubscriptions follows the same rule, so both agree on the node.
        for (auto& record : records) table.emplace(core::normaliseTagPath(record.tagPath), std::move(record.address));
    }
    // The swap holds both mutexes, so a reader needs just one of them. forwardWrite takes
    // writeBindingsMutex_ and thus does not wait behind a publish that runs under bindingsMutex_.
    // The old table is freed after both are released, because it was declared before the guards.
    std::lock_guard bindings(bindingsMutex_);
    std::lock_guard writes(writeBindingsMutex_);
    bindings_.swap(table);
}

// Takes no lock: the caller must hold bindingsMutex_. The node is compared too, so after a tag
// moves from node A to node B the item on A no longer counts as current.
bool DeviceConnection::isCurrentBinding(const std::string& tagPath, const std::string& nodePath) const {
    const auto it = bindings_.find(tagPath);
    return it != bindings_.end() && it->second == nodePath;
}

// Accepts node id text or a name path and asks the server in both cases. An empty result means the
// node is not there; an exception means the question could not be answered, so that a failed read
// is not mistaken for a missing node.
std::optional<UaNodeId> DeviceConnection::resolveNodePath(const std::string& nodePath) {
    if (auto id = parseNodeIdText(nodePath)) {
        // A node id names the node directly; it counts once the server knows it.
        const auto read = client_->readAttribute(*id, UaAttribute::NodeClass);
        // The read as a whole and the value it returns have separate statuses, and either can say
        // that the node is unknown.
        if (read.status == uastatus::BadNodeIdUnknown || read.value.status == uastatus::BadNodeIdUnknown)
            return std::nullopt;
        // Other bad value statuses do not throw: the server answered about the node, so its id is
        // accepted.
        if (isBad(read.status))
            throw std::runtime_error("reading the NodeClass of '" + nodePath + "' failed: " + statusCodeName(read.status));
        return id;
    }
    const auto segments = segmentsOf(nodePath);
    if (segments.empty()) return std::nullopt;
    UaNodeId current = kRootFolder;
    // Makes one browse call per segment: "Objects/Line1/Speed" browses Root, then Objects, then
    // Line1, and returns the target named Speed.
    for (const auto& segment : segments) {
        const auto children = client_->browseChildren(current);
        const UaReference* match = nullptr;
        for (const auto& child : children) {
            // A nonzero server index marks a node that lives on another server, which this
            // client's session cannot follow.
            if (child.serverIndex != 0) continue;
            // Display names count as well because browseOnIoThread builds its paths from them. If
            // several children fit, the first in the server's order is taken.
            if (child.browseName == segment || child.displayName == segment) {
                match = &child;
                break;
            }
        }
        if (!match) return std::nullopt;
        // The target is copied out here, since match points into children, which ends with this
        // pass of the loop.
        current = match->target;
    }
    return current;
}

// ---- subscription -----------------------------------------------------------------

void DeviceConnection::recreateSubscription() {
    {
        // The subscription is marked inactive before the request goes out. Until the new one is
        // confirmed, createMonitoredItem returns early and unsubscribe sends no delete with ids
        // from the old subscription. The entries stay, so they can be registered again.
        std::lock_guard lock(itemsMutex_);
        subscriptionActive_ = false;
        for (auto& [id, entry] : monitoredItems_) entry.created = false;
    }
    {
        std::lock_guard lock(bindingsMutex_);
        // Held values came through the old subscription. A new monitored item first reports its
        // node's current value, so the old ones are not needed.
        heldNotifications_.clear();
    }
    UaSubscriptionParams params;
    params.publishingIntervalMs = static_cast<double>(publishingIntervalMs_.load());
    client_->createSubscription(
        params,
        [this](UaStatusCode status, std::uint32_t subscriptionId) {
            // On failure subscriptionActive_ stays false and the entries wait for a subscription
            // that succeeds.
            if (!isGood(status)) {
                spdlog::error("[DeviceConnection] Device '{}': failed to create OPC-UA subscription ({}).", name_,
                              statusCodeName(status));
                return;
            }
            // Copies are taken so that itemsMutex_ is released before bindingsMutex_ is locked for
            // the check; the two are not nested.
            std::vector<std::tuple<std::uint64_t, std::string, std::string>> items;
            {
                std::lock_guard lock(itemsMutex_);
                subscriptionId_ = subscriptionId;
                subscriptionActive_ = true;
                for (const auto& [id, entry] : monitoredItems_) items.emplace_back(id, entry.tagPath, entry.nodePath);
            }
            std::vector<std::uint64_t> kept;
            std::vector<std::uint64_t> stale;
            {
                std::lock_guard lock(bindingsMutex_);
                // Bindings can change while there is no subscription, so each entry is checked
                // against the table before it is registered again.
                for (const auto& [id, tagPath, nodePath] : items)
                    (isCurrentBinding(tagPath, nodePath) ? kept : stale).push_back(id);
            }
            // An entry not yet created on the server is dropped without a request; its held value
            // and write forwarding go with it.
            for (const auto id : stale) unsubscribe(id);
            spdlog::info("[DeviceConnection] Device '{}': OPC-UA subscription {} created; registering {} monitored "
                         "item(s), removed {} no longer bound here.",
                         name_, subscriptionId, kept.size(), stale.size());
            for (const auto id : kept) createMonitoredItem(id);
        },
        [this](std::uint32_t subscriptionId) { onSubscriptionDeleted(subscriptionId); });
}

void DeviceConnection::onSubscriptionDeleted(std::uint32_t subscriptionId) {
    spdlog::warn("[DeviceConnection] Device '{}': OPC-UA subscription {} deleted by server.", name_, subscriptionId);
    bool current = false;
    {
        std::lock_guard lock(itemsMutex_);
        // A late notice about an older subscription must not disturb the present one: with
        // subscription 8 active, the deletion of 7 is logged and changes nothing else.
        if (subscriptionActive_ && subscriptionId == subscriptionId_) {
            current = true;
            subscriptionActive_ = false;
            // The server's items went with the subscription. Clearing created keeps unsubscribe
            // and onTagRateChanged from using their ids.
            for (auto& [id, entry] : monitoredItems_) entry.created = false;
        }
    }
    if (!current) return;
    {
        std::lock_guard lock(bindingsMutex_);
        heldNotifications_.clear();
    }
    // Values must keep flowing without waiting for the session to be lost.
    resubscribeAtMs_ = wallClockMs() + timing_.resubscribeDelay.count();
}

// Brings the monitored items in line with the registry: items whose tag or node is no longer
// wanted go, missing ones are added, and matching ones are left untouched, so it can be run again
// at will. An exception from resolveNodePath ends the pass, with the items wired so far kept.
void DeviceConnection::applyConfiguredSubscriptions() {
    auto* registry = tagRegistry_.load();
    if (!registry) {
        spdlog::info("[DeviceConnection] Device '{}': no tag registry wired — no ingress.", name_);
        return;
    }
    auto records = registry->tagsForDevice(name_);
    // Entries and the binding table use normalised paths, so the records must be normalised before
    // they are compared.
    for (auto& record : records) record.tagPath = core::normaliseTagPath(record.tagPath);
    const auto bound = records.size();
    std::unordered_map<std::string, std::string> wanted;
    for (const auto& record : records) wanted.emplace(record.tagPath, record.address);

    std::vector<std::uint64_t> obsolete;
    {
        std::lock_guard lock(itemsMutex_);
        for (const auto& [id, entry] : monitoredItems_) {
            const auto it = wanted.find(entry.tagPath);
            // A tag moved from node A to node B is obsolete here because of its node. Its old item
            // is removed first, and the loop below then finds no match and subscribes to B.
            if (it == wanted.end() || it->second != entry.nodePath) obsolete.push_back(id);
        }
    }
    for (const auto id : obsolete) unsubscribe(id);

    std::size_t wired = 0;
    std::vector<std::string> failed;
    std::unordered_set<std::string> seen;
    for (const auto& record : records) {
        if (!seen.insert(record.tagPath).second) continue;  // the first record of a tag path wins
        std::uint64_t itemId = 0;
        {
            std::lock_guard lock(itemsMutex_);
            bool present = false;
            for (const auto& [id, entry] : monitoredItems_)
                if (entry.tagPath == record.tagPath && entry.nodePath == record.address) present = true;
            // An item that already fits keeps its server item and sampling rate.
            if (present) continue;
            // The number is taken under the lock, so two items cannot share it. If the node is not
            // found, the number is simply left unused.
            itemId = nextItemId_++;
        }
        const auto [provider, pathInProvider] = splitProvider(record.tagPath);
        if (subscribeBinding(itemId, provider, pathInProvider, record.address, record.tagPath)) ++wired;
        else failed.push_back(record.tagPath);
    }
    publishHeldNotifications();
    {
        std::unordered_map<std::string, std::string> unresolved;
        // Every failed path came from records, so it is a key of wanted and the lookup adds
        // nothing.
        for (const auto& path : failed) unresolved.emplace(path, wanted[path]);
        // This runs with an empty map too, so that tags which now resolve lose the forwarder that
        // refuses their writes.
        keepUnresolvedForwarding(unresolved);
    }

    if (!failed.empty()) {
        // A node the server does not have yet may appear later; meanwhile the
        // tag must not keep claiming a value nobody reads.
        if (const auto tm = tagManager())
            for (const auto& path : failed) {
                // The quality is about to change without a new reading. If the cached value
                // stayed, an equal reading later would be passed on as unchanged although the tag
                // had been marked Bad.
                forgetPublished(path);
                try {
                    // Caught per tag, so that one exception does not keep the remaining tags from
                    // being marked.
                    tm->setQuality(path, core::TagQuality::Bad);
                } catch (const std::exception& e) {
                    spdlog::error("[DeviceConnection] Device '{}': marking '{}' Bad threw: {}", name_, path, e.what());
                }
            }
        retryUnresolvedAtMs_ = wallClockMs() + timing_.unresolvedRetry.count();
    }
    // A retry that changes nothing is not worth an info line each time.
    const bool news = wired != 0 || !obsolete.empty() || failed.size() != lastFailedCount_;
    // Kept for the next pass: 3 failures followed by 3 more, with nothing wired or removed, give a
    // debug line, while a drop from 3 to 2 gives an info line.
    lastFailedCount_ = failed.size();
    if (!news && !failed.empty()) {
        spdlog::debug("[DeviceConnection] Device '{}': {} tag(s) still have no node on the server.", name_,
                      failed.size());
    } else if (wired != 0 || !failed.empty() || !obsolete.empty()) {
        spdlog::info("[DeviceConnection] Device '{}': wired {} new subscription(s), removed {} no longer bound here, {} "
                     "failed ({} tag(s) bound).",
                     name_, wired, obsolete.size(), failed.size(), bound);
    } else if (records.empty()) {
        spdlog::info("[DeviceConnection] Device '{}': no tags bound to it — no ingress wired.", name_);
    }
}

// Returns false when the node is not found. True means the entry is recorded and its creation was
// attempted, not that the server has confirmed it; that answer comes later in a callback.
bool DeviceConnection::subscribeBinding(std::uint64_t itemId, const std::string& provider,
                                        const std::string& pathInProvider, const std::string& nodePath,
                                        const std::string& tagPath) {
    const auto nodeId = resolveNodePath(nodePath);
    // Tried again every few seconds: told when it starts to fail, not at every try.
    const auto key = tagPath + " " + nodePath;
    if (!nodeId) {
        // The key joins tag and node, so a tag moved to another missing node is reported again.
        if (unresolvedNodes_.firstReport(key))
            spdlog::warn("[DeviceConnection] Device '{}': cannot subscribe — OPC-UA node '{}' (tag '{}') not found.",
                         name_, nodePath, tagPath);
        return false;
    }
    unresolvedNodes_.clear(key);
    {
        // The entry must be in the map before the two calls below, because both look it up by id
        // and give up if it is absent.
        std::lock_guard lock(itemsMutex_);
        MonitoredItemEntry entry;
        entry.provider = provider;
        entry.pathInProvider = pathInProvider;
        entry.tagPath = tagPath;
        entry.nodeId = *nodeId;
        entry.nodePath = nodePath;
        monitoredItems_.emplace(itemId, std::move(entry));
    }
    // Without an active subscription this returns at once; the callback in recreateSubscription
    // then creates the item.
    createMonitoredItem(itemId);
    registerWriteForwarding(itemId, tagPath);
    return true;
}

// A stored rate of 250 gives 250 ms; 0 gives the publishing interval, so the item is sampled once
// per publish.
double DeviceConnection::samplingIntervalFor(const MonitoredItemEntry& entry) const {
    return entry.requestedSamplingMs > 0 ? static_cast<double>(entry.requestedSamplingMs)
                                         : static_cast<double>(publishingIntervalMs_.load());
}

// Copies what it needs under itemsMutex_ and calls the client without it, because the callbacks
// take the same mutex and would deadlock if they ran inside the call.
void DeviceConnection::createMonitoredItem(std::uint64_t itemId) {
    Snapshot snapshot;
    UaMonitoredItemParams params;
    std::uint32_t subscriptionId = 0;
    {
        std::lock_guard lock(itemsMutex_);
        const auto it = monitoredItems_.find(itemId);
        if (!subscriptionActive_ || it == monitoredItems_.end()) return;
        subscriptionId = subscriptionId_;
        auto& entry = it->second;
        snapshot = {itemId, entry.provider, entry.pathInProvider, entry.tagPath, entry.nodePath};
        // The group manager is asked while no rate is stored, so a rate set by onTagRateChanged is
        // kept. An answer of 0 or less stores nothing, and the next creation asks again.
        if (entry.requestedSamplingMs < 1)
            if (auto* groups = tagGroupManager_.load())
                if (const auto rate = groups->effectiveRateMs(entry.tagPath); rate > 0) entry.requestedSamplingMs = rate;
        params.node = entry.nodeId;
        params.samplingIntervalMs = samplingIntervalFor(entry);
    }
    client_->createMonitoredItem(
        subscriptionId, params,
        [this, itemId, subscriptionId](UaStatusCode status, std::uint32_t monitoredItemId) {
            // The entry remains with created false, and the next subscription registers it again.
            if (!isGood(status)) {
                spdlog::warn("[DeviceConnection] Device '{}': monitored-item create for id {} failed ({}).", name_,
                             itemId, statusCodeName(status));
                return;
            }
            // Between request and answer the item may have been unsubscribed or the subscription
            // replaced. If the request named subscription 7 and 8 is now current, the id received
            // must not be stored in the entry.
            bool orphan = true;
            {
                std::lock_guard lock(itemsMutex_);
                const auto it = monitoredItems_.find(itemId);
                if (it != monitoredItems_.end() && subscriptionActive_ && subscriptionId_ == subscriptionId) {
                    it->second.monitoredItemId = monitoredItemId;
                    it->second.created = true;
                    orphan = false;
                }
            }
            if (orphan) {
                // No entry knows this id, so the server item has to be deleted here or it would go
                // on sending values.
                client_->deleteMonitoredItem(subscriptionId, monitoredItemId, [](UaStatusCode) {});
                return;
            }
            spdlog::debug("[DeviceConnection] MonitoredItem created (id={}, mon={}).", itemId, monitoredItemId);
        },
        [this, snapshot](std::uint32_t sub, std::uint32_t mon, const UaDataValue& value) {
            // The snapshot still names the tag and node the item was created for, even after its
            // entry is gone, and reading it needs no lock. onDataChange uses this to notice values
            // from an outdated binding.
            onDataChange(snapshot, sub, mon, value);
        });
}

// Takes the entry out of the map first and cleans up after that. A creation still under way then
// finds no entry and deletes its own server item.
void DeviceConnection::unsubscribe(std::uint64_t itemId) {
    MonitoredItemEntry entry;
    std::uint32_t subscriptionId = 0;
    bool active = false;
    {
        std::lock_guard lock(itemsMutex_);
        const auto it = monitoredItems_.find(itemId);
        if (it == monitoredItems_.end()) {
            spdlog::warn("[DeviceConnection] unsubscribe: unknown id {}", itemId);
            return;
        }
        entry = std::move(it->second);
        monitoredItems_.erase(it);
        subscriptionId = subscriptionId_;
        active = subscriptionActive_;
    }
    {
        std::lock_guard lock(bindingsMutex_);
        // A value still held for this item must not be published once the item is gone.
        heldNotifications_.erase(itemId);
    }
    // If the forwarder stayed, a tag wired again would have two of them, and one change would be
    // sent to the server twice.
    if (entry.forwarding)
        if (const auto tm = tagManager()) tm->unsubscribe(entry.forwardSubscriptionId);
    // A delete is sent when the server has confirmed the item and the subscription still lives;
    // otherwise the stored ids refer to nothing.
    if (entry.created && active) {
        client_->deleteMonitoredItem(subscriptionId, entry.monitoredItemId, [this, itemId](UaStatusCode status) {
            if (isGood(status)) spdlog::debug("[DeviceConnection] Unsubscribed from id {}", itemId);
            else if (isBad(status))
                spdlog::warn("[DeviceConnection] Problem unsubscribing from id {} ({})", itemId, statusCodeName(status));
        });
    }
}

// Returns copies, so the caller needs no lock, but the list may be out of date as soon as it is
// returned.
std::vector<DeviceConnection::ItemView> DeviceConnection::monitoredItems() const {
    std::lock_guard lock(itemsMutex_);
    std::vector<ItemView> items;
    for (const auto& [id, e] : monitoredItems_)
        items.push_back({id, e.tagPath, e.nodePath, e.created, e.requestedSamplingMs, e.monitoredItemId});
    return items;
}

bool DeviceConnection::subscriptionActive() const {
    std::lock_guard lock(itemsMutex_);
    return subscriptionActive_;
}

// ---- sampling-rate changes --------------------------------------------------------

void DeviceConnection::setTagGroupManager(core::TagGroupManager* groups) {
    // The old manager loses its listener before the id is reset, because the id has meaning just
    // for the manager that gave it out.
    auto* previous = tagGroupManager_.exchange(groups);
    if (previous && rateListenerId_ != 0) previous->removeRateListener(rateListenerId_);
    rateListenerId_ = 0;
    if (!groups) return;
    std::weak_ptr<DeviceConnection> self = weak_from_this();
    rateListenerId_ = groups->addRateListener([self](const std::string& tagPath, std::int64_t rateMs) {
        // Entries hold normalised tag paths, and onTagRateChanged compares the text exactly.
        if (const auto me = self.lock()) me->onTagRateChanged(core::normaliseTagPath(tagPath), rateMs);
    });
}

// Stores the new rate in the entry and, if the item exists on the server, has the IO thread change
// it there. Rates of 0 or less are ignored, since 0 in the entry stands for no known rate.
void DeviceConnection::onTagRateChanged(const std::string& tagPath, std::int64_t rateMs) {
    if (rateMs <= 0) return;
    std::uint64_t itemId = 0;
    std::uint32_t monitoredItemId = 0;
    std::uint32_t subscriptionId = 0;
    bool created = false;
    bool active = false;
    {
        std::lock_guard lock(itemsMutex_);
        auto it = monitoredItems_.begin();
        for (; it != monitoredItems_.end(); ++it)
            if (it->second.tagPath == tagPath) break;
        if (it == monitoredItems_.end() || it->second.requestedSamplingMs == rateMs) return;
        // The rate is stored even when the item does not exist yet; createMonitoredItem uses it
        // when it runs.
        it->second.requestedSamplingMs = rateMs;
        itemId = it->first;
        monitoredItemId = it->second.monitoredItemId;
        created = it->second.created;
        subscriptionId = subscriptionId_;
        active = subscriptionActive_;
    }
    // This is a warning and no more: the rate is still requested. With 100 ms wanted and 1000 ms
    // publishing, the values still arrive once a second.
    if (rateMs < publishingIntervalMs_.load())
        spdlog::warn("[DeviceConnection] Device '{}': tag '{}' wants {} ms but the subscription publishes every {} ms — "
                     "updates cannot arrive faster than the publishing interval.",
                     name_, tagPath, rateMs, publishingIntervalMs_.load());
    if (!created || !active) return;
    // The server call can block, so it is left to the IO thread and the thread that reported the
    // rate goes on.
    postToIoThread([this, itemId, subscriptionId, monitoredItemId, rateMs, tagPath] {
        const auto [status, revised] =
            client_->modifySamplingInterval(subscriptionId, monitoredItemId, static_cast<double>(rateMs));
        if (isBad(status)) {
            spdlog::warn("[DeviceConnection] Device '{}': could not retune '{}' to {} ms ({}).", name_, tagPath, rateMs,
                         statusCodeName(status));
            return;
        }
        // The server may choose another interval than the one asked for, so the revised one is
        // logged.
        spdlog::debug("[DeviceConnection] Device '{}': tag '{}' (item {}) now samples at {} ms.", name_, tagPath, itemId,
                      revised);
    });
}

// ---- data-change ingestion ----------------------------------------------------------

void DeviceConnection::onDataChange(const Snapshot& s, std::uint32_t subscriptionId, std::uint32_t monitoredItemId,
                                    const UaDataValue& value) {
    // describeVariant builds text, and this check saves that work for each data change while debug
    // logging is off.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("[DeviceConnection] Data change sub={} mon={} value={} status={}", subscriptionId,
                      monitoredItemId, describeVariant(value.value), statusCodeName(value.status));
    const auto converted = convertDataValue(value);
    // There are three outcomes: a converted value clears the tag's mark, an unconvertible one
    // warns the first time, and a value that is neither goes on without a warning and is published
    // as Bad.
    if (converted.converted) {
        clearUnconvertible(s.tagPath);
    } else if (converted.unconvertible && markUnconvertible(s.tagPath)) {
        spdlog::warn("[DeviceConnection] Device '{}': data change for '{}' carried an unconvertible OPC-UA value ({}) — "
                     "publishing Bad quality. Logged once until the node converts again.",
                     name_, s.tagPath, describeVariant(value.value));
    }
    // This is the local time of arrival, taken before the lock so that waiting for a binding
    // change does not shift it.
    const auto timestamp = wallClockNowNs();
    // The lock is held through publish. If it were released after the check, the tag could be
    // bound to another node in between and receive a value from the old one.
    std::unique_lock lock(bindingsMutex_);
    if (isCurrentBinding(s.tagPath, s.nodePath)) {
        // An older value held for this item is dropped, or publishHeldNotifications would later
        // put it over the newer one.
        heldNotifications_.erase(s.itemId);
        publish(s.tagPath, converted, timestamp);
        return;
    }
    // One value is held per item: if 10, 11 and 12 arrive while the binding does not match, 12
    // remains.
    heldNotifications_[s.itemId] = HeldNotification{s.tagPath, s.nodePath, converted, timestamp};
    lock.unlock();
    spdlog::debug("[DeviceConnection] Device '{}': holding a data-change notification for '{}' from '{}' — not its "
                  "current binding here.",
                  name_, s.tagPath, s.nodePath);
}

// Both callers hold bindingsMutex_ while this runs. Exceptions from the tag manager are caught
// here, so they reach neither the client's callback nor the loop over held values.
void DeviceConnection::publish(const std::string& tagPath, const ConvertedValue& converted, core::TimePoint timestamp) {
    const auto tm = tagManager();
    if (!tm) return;
    try {
        // publishedUnchanged also records a new value when it returns false, so it is called once
        // per reading, and not for values that failed to convert.
        if (converted.converted && publishedUnchanged(tagPath, converted)) {
            tm->ingestUnchangedReading(tagPath, core::TagSample{converted.value, converted.quality, timestamp});
        } else if (converted.converted) {
            tm->ingestReading(tagPath, core::TagSample{converted.value, converted.quality, timestamp});
        } else {
            // Nothing usable came: the tag keeps its last value, marked Bad.
            forgetPublished(tagPath);
            tm->setQuality(tagPath, core::TagQuality::Bad);
        }
    } catch (const std::exception& e) {
        spdlog::error("[DeviceConnection] Device '{}': ingestTag('{}') threw: {}", name_, tagPath, e.what());
    }
}

bool DeviceConnection::publishedUnchanged(const std::string& tagPath, const ConvertedValue& converted) {
    std::lock_guard lock(publishedMutex_);
    auto [it, added] = lastPublished_.try_emplace(tagPath, converted.value, converted.quality);
    if (added) return false;
    // Exact comparison: a NaN never counts as unchanged.
    const bool same = it->second.second == converted.quality && it->second.first.index() == converted.value.index() &&
                      std::visit(
                          [&](const auto& last) {
                              using T = std::decay_t<decltype(last)>;
                              // The index comparison has already shown that both hold the same
                              // type, so std::get cannot throw.
                              return last == std::get<T>(converted.value);
                          },
                          it->second.first);
    if (!same) it->second = {converted.value, converted.quality};
    return same;
}

// Makes the next converted reading of the tag go through ingestReading whatever its value. It is
// needed wherever the tag's quality or value is changed by something other than a published
// reading.
void DeviceConnection::forgetPublished(const std::string& tagPath) {
    std::lock_guard lock(publishedMutex_);
    lastPublished_.erase(tagPath);
}

void DeviceConnection::forgetAllPublished() {
    std::lock_guard lock(publishedMutex_);
    lastPublished_.clear();
}

// Settles the held values after a binding change: those whose item is gone are dropped, those that
// now match are published, and the others stay. The items are copied first so that the two mutexes
// are not nested.
void DeviceConnection::publishHeldNotifications() {
    std::unordered_map<std::uint64_t, std::string> items;
    {
        std::lock_guard lock(itemsMutex_);
        items.reserve(monitoredItems_.size());
        for (const auto& [id, entry] : monitoredItems_) items.emplace(id, entry.nodePath);
    }
    std::size_t published = 0;
    {
        std::lock_guard lock(bindingsMutex_);
        for (auto it = heldNotifications_.begin(); it != heldNotifications_.end();) {
            const auto item = items.find(it->first);
            if (item == items.end() || item->second != it->second.nodePath) {
                it = heldNotifications_.erase(it);
            } else if (isCurrentBinding(it->second.tagPath, it->second.nodePath)) {
                // The original arrival time goes with the value, so the delay does not make it
                // look newer.
                publish(it->second.tagPath, it->second.converted, it->second.timestamp);
                ++published;
                it = heldNotifications_.erase(it);
            } else {
                // The item still exists but the table does not name its binding, so the value
                // waits for a later pass.
                ++it;
            }
        }
    }
    if (published != 0)
        spdlog::debug("[DeviceConnection] Device '{}': published {} notification(s) held across a binding change.",
                      name_, published);
}

// Returns true the first time a tag is marked and false until clearUnconvertible removes it, which
// is what limits the warning in onDataChange to one per spell.
bool DeviceConnection::markUnconvertible(const std::string& tagPath) {
    std::lock_guard lock(unconvertibleMutex_);
    const bool inserted = unconvertibleTags_.insert(tagPath).second;
    unconvertibleCount_ = unconvertibleTags_.size();
    return inserted;
}

void DeviceConnection::clearUnconvertible(const std::string& tagPath) {
    // This runs for each converted data change. The separate count lets the usual case, with no
    // tag marked, return without taking the mutex.
    if (unconvertibleCount_.load() == 0) return;
    std::lock_guard lock(unconvertibleMutex_);
    unconvertibleTags_.erase(tagPath);
    unconvertibleCount_ = unconvertibleTags_.size();
}

}  // namespace arvane::drivers
