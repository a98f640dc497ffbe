/*
 * Keeps a provider's tags, decides where their history goes and reports changes to two listeners.
 * A write finds the tag in store_, commits to it, and the commit hands the change to notify, which
 * adds the routing and calls the change listener; a persistent tag also queues a row in
 * persistence_. Changes to routing or recording interval go through announceRouting to the routing
 * listener instead. The path sets, routing maps, folders and listener pointers are shared under
 * lock_, which is released before a listener is called. Tags must be registered as persistent
 * before loadPersisted can restore them.
 */
#include "core/tags/InternalProvider.h"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/base/Clock.h"
#include "core/base/ValueText.h"
#include "core/tags/MemoryTagStore.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagStore.h"

namespace arvane::core {

namespace {

// Notes a provider keeps with a queued change.
constexpr std::uint8_t kRawRoute = 2;  // carries the routing entry without the HistoryEnabled test

// CanRead decides whether a tag is listed at all, so changing it changes the
// tree's shape as callers see it.
bool touchesCanRead(const std::string& name) { return upperAscii(name) == "CANREAD"; }

// Only a stored boolean false switches history off: a missing property, or one holding another
// type, counts as enabled. The index test comes first because std::get throws on a different
// alternative.
bool historyDisabled(const std::optional<TagValue>& flag) {
    return flag && flag->index() == 0 && !std::get<bool>(*flag);
}

}  // namespace

InternalProvider::InternalProvider(std::string name, const std::string& memoryStorePath)
    : name_(std::move(name)),
      canonicalName_(upperAscii(name_)),
      store_(std::make_unique<TagStore>()),
      persistence_(std::make_unique<PersistenceStore>(memoryStorePath)) {}

// Defined here, where TagStore and PersistenceStore are complete types, as the unique_ptr members
// need in order to delete them.
InternalProvider::~InternalProvider() = default;

// An empty function is stored as a null pointer, so one pointer test tells whether anyone listens.
// The swap leaves the old listener in `next`, which is destroyed after the lock because it was
// declared before it; whatever its destructor does therefore happens outside lock_. A notify that
// already copied the old pointer may still call it after this returns.
void InternalProvider::setChangeListener(TagChangeListener listener) {
    auto next = listener ? std::make_shared<const TagChangeListener>(std::move(listener)) : nullptr;
    std::unique_lock lk(lock_);
    changeListener_.swap(next);
}

// Routes that already exist are not announced to the new listener; replayHistoryRouting does that.
void InternalProvider::setHistoryRoutingListener(HistoryRoutingListener listener) {
    auto next = listener ? std::make_shared<const HistoryRoutingListener>(std::move(listener)) : nullptr;
    std::unique_lock lk(lock_);
    routingListener_.swap(next);
}

// Turns a routing entry into the connection that applies now: with route "Hist" the result is
// "Hist", but empty while HistoryEnabled is false. The entry itself is kept, so setting the
// property back to true restores the route. An empty route returns before the property is looked
// up.
std::string InternalProvider::effectiveConnection(const std::string& path, const std::string& route) const {
    if (route.empty()) return {};
    if (historyDisabled(store_->getProperty(path, "HistoryEnabled"))) return {};
    return route;
}

bool InternalProvider::isPersistent(const std::string& path) const {
    std::shared_lock lk(lock_);
    return persistentPaths_.count(path) != 0;
}

TagWriteResult InternalProvider::writeTag(const std::string& path, const TagSample& sample) {
    return writeTagFrom(path, sample, WriteContext{});
}

// Answers NoSuchTag for an unknown path, Stored for a tag without persistence, and Saved or
// NotSaved for a persistent one, depending on its row.
TagWriteResult InternalProvider::writeTagFrom(const std::string& path, const TagSample& sample,
                                              const WriteContext& context) {
    const auto tag = store_->find(path);
    if (!tag) {
        spdlog::warn("[TagStore] Attempted to write to non-existent tag: {}", path);
        return TagWriteResult::NoSuchTag;
    }
    const auto deliver = [&](const Tag::Pending& change) { notify(*tag, change); };
    // A tag that is not persistent finishes here and never waits for the file.
    if (!isPersistent(path)) {
        tag->commit(sample, Tag::Store::Sample, ChangeKind::Plain, 0, context, deliver);
        spdlog::debug("[TagStore] Updated value for: {}", path);
        return TagWriteResult::Stored;
    }
    // The row is queued while the tag's lock still orders the stores, so the
    // file ends up holding the last stored value; the caller is answered only
    // once its row is committed.
    PersistenceStore::RowTicket row;
    try {
        tag->commit(sample, Tag::Store::Sample, ChangeKind::Plain, 0, context, deliver,
                    [&](const Tag::Pending& change) { row = persistence_->queueRow(path, change.sample); });
    } catch (...) {
        // The row may already be queued when commit throws, so its outcome is awaited before the
        // exception goes on; the caller is not left with a row still on its way.
        persistence_->awaitRow(row);
        throw;
    }
    spdlog::debug("[TagStore] Updated value for: {}", path);
    // NotSaved speaks of the row alone: the commit has already been made, so the value in memory
    // is not rolled back.
    return persistence_->awaitRow(row) ? TagWriteResult::Saved : TagWriteResult::NotSaved;
}

// Runs for each change of one tag in the order the changes were stored (the
// tag's delivery queue guarantees that), so subscribers never see an older
// value last.
void InternalProvider::notify(const Tag& tag, const Tag::Pending& change) {
    const std::string& path = tag.path();
    std::string route;
    std::shared_ptr<const TagChangeListener> listener;
    {
        std::shared_lock lk(lock_);
        // Route and listener are copied under one shared lock, and the lock is gone before the
        // listener runs, so a listener may call back into the provider, even to change routes.
        if (const auto it = historyRoutes_.find(path); it != historyRoutes_.end()) route = it->second;
        listener = changeListener_;
    }
    // The property is looked up only for a routed change without the raw flag. With flags 0 a
    // false HistoryEnabled empties the route; with flags 2 the entry goes out as it stands.
    if (!route.empty() && !(change.flags & kRawRoute) && historyDisabled(tag.property("HistoryEnabled"))) {
        route.clear();
    }
    if (!listener) return;
    TagChangeEvent event;
    // The 2 is for the brackets: provider "PLANT" and path "Area1/Pump3" need 5 + 11 + 2 = 18
    // characters for "[PLANT]Area1/Pump3".
    event.fullPath.reserve(canonicalName_.size() + path.size() + 2);
    event.fullPath += '[';
    event.fullPath += canonicalName_;
    event.fullPath += ']';
    event.fullPath += path;
    event.path = path;
    event.provider = canonicalName_;
    event.value = change.sample.value;
    event.quality = change.sample.quality;
    event.timestamp = change.sample.timestamp;
    event.historyConnection = std::move(route);
    // The flags follow the kind given to commit, not a comparison of values: the Bad samples of
    // markAllBad are committed as Plain and so are not marked qualityOnly.
    event.qualityOnly = change.kind == ChangeKind::Quality;
    event.commanded = change.kind == ChangeKind::Command;
    event.origin = change.context.origin;
    event.deviceWrite = change.context.deviceWrite;
    (*listener)(event);
}

void InternalProvider::writeTagQuality(const std::string& path, TagQuality quality) {
    const auto tag = store_->find(path);
    if (!tag) {
        spdlog::debug("[InternalProvider] writeTagQuality on unknown tag '{}' — ignored.", path);
        return;
    }
    // Only quality and timestamp are filled in. The value is just the default, so the sample has
    // to be committed with a quality mode and not as a whole sample.
    TagSample sample;
    sample.quality = quality;
    sample.timestamp = wallClockNow();
    tag->commit(sample, Tag::Store::QualityIfChanged, ChangeKind::Quality, 0,
                [&](const Tag::Pending& change) { notify(*tag, change); });
}

void InternalProvider::commandWriteTag(const std::string& path, const TagSample& sample) {
    commandWriteTagFrom(path, sample, WriteContext{});
}

// Sends a requested value to the listener as a commanded event without storing it: the commit is
// told to store nothing, and no row is queued even for a persistent tag. An unknown path is only
// logged, since there is no result to return.
void InternalProvider::commandWriteTagFrom(const std::string& path, const TagSample& sample,
                                           const WriteContext& context) {
    const auto tag = store_->find(path);
    if (!tag) {
        spdlog::debug("[InternalProvider] commandWriteTag on unknown tag '{}' — ignored.", path);
        return;
    }
    tag->commit(sample, Tag::Store::Nothing, ChangeKind::Command, 0, context,
                [&](const Tag::Pending& change) { notify(*tag, change); });
}

void InternalProvider::markAllBad() {
    for (const auto& path : store_->allPaths()) {
        const auto tag = store_->find(path);
        // The paths were listed beforehand, so a tag may have been removed by the time its turn
        // comes.
        if (!tag) continue;
        TagSample sample;
        sample.quality = TagQuality::Bad;
        sample.timestamp = wallClockNow();
        // The raw flag keeps the routing entry on the event even where HistoryEnabled is false. No
        // row is queued, so the persisted values stay as they were.
        tag->commit(sample, Tag::Store::Quality, ChangeKind::Plain, kRawRoute,
                    [&](const Tag::Pending& change) { notify(*tag, change); });
    }
}

void InternalProvider::markOffline() {
    // Cleared before the Bad samples go out, so a listener that asks isLoaded during them already
    // gets false.
    loaded_.store(false);
    markAllBad();
}

bool InternalProvider::loadPersisted() {
    loaded_.store(true);
    // One copy is taken for the whole pass, so lock_ is not held while rows are read and applied.
    const auto persistent = persistentPathsCopy();
    for (const auto& row : persistence_->loadAll()) {
        // Only rows of tags declared persistent are applied: a row left behind
        // by a tag that is no longer a memory tag must not overwrite it.
        if (persistent.count(row.path) == 0) continue;
        // Stored directly on the tag without notify, so restoring raises no change events. A
        // persistent path without a tag is skipped.
        if (const auto tag = store_->find(row.path)) tag->store(TagSample{row.value, row.quality, row.timestamp});
    }
    const auto folders = persistence_->loadFolders();
    {
        std::unique_lock lk(lock_);
        // Merged into the set: folders already known stay, even when the file does not list them.
        folders_.insert(folders.begin(), folders.end());
    }
    structureChanged();
    return true;
}

std::optional<TagSample> InternalProvider::readTag(const std::string& path) const { return store_->getTag(path); }

void InternalProvider::noteLiveRead(const std::string& path) { store_->noteLiveRead(path, wallClockNow()); }

std::optional<TimePoint> InternalProvider::lastTagReadAt(const std::string& path) const {
    return store_->lastLiveReadAt(path);
}

bool InternalProvider::setProperty(const std::string& path, const std::string& name, const TagValue& value) {
    bool changed = false;
    {
        std::shared_lock lk(lock_);
        changed = store_->setProperty(path, name, value);
    }
    // Done after the property is stored and only on a real change. The name is compared in upper
    // case, so "CanRead" and "canread" both count.
    if (changed && touchesCanRead(name)) structureChanged();
    return changed;
}

std::optional<TagValue> InternalProvider::getProperty(const std::string& path, const std::string& name) const {
    std::shared_lock lk(lock_);
    return store_->getProperty(path, name);
}

void InternalProvider::getProperties(const std::string& path, std::span<const std::string> names,
                                     std::span<std::optional<TagValue>> out) const {
    std::shared_lock lk(lock_);
    store_->getProperties(path, names, out);
}

bool InternalProvider::removeProperty(const std::string& path, const std::string& name) {
    bool changed = false;
    {
        std::shared_lock lk(lock_);
        changed = store_->removeProperty(path, name);
    }
    if (changed && touchesCanRead(name)) structureChanged();
    return changed;
}

bool InternalProvider::applyPropertyChanges(const std::string& path, const std::vector<PropertyChange>& changes) {
    bool changed = false;
    {
        std::shared_lock lk(lock_);
        changed = store_->applyPropertyChanges(path, changes);
    }
    // One step covers the whole batch. The test looks at the names asked for, so a batch that
    // names CanRead but changed only another property also moves the count, at the cost of one
    // index rebuild.
    if (changed &&
        std::any_of(changes.begin(), changes.end(), [](const PropertyChange& c) { return touchesCanRead(c.name); }))
        structureChanged();
    return changed;
}

PropertyList InternalProvider::properties(const std::string& path) const {
    std::shared_lock lk(lock_);
    return store_->properties(path);
}

std::optional<SampleWithProperties> InternalProvider::readTagWithProperties(const std::string& path) const {
    // Under the lock the properties are read under, as properties() reads them.
    std::shared_lock lk(lock_);
    return store_->sampleWithProperties(path);
}

std::optional<ScalingConfig> InternalProvider::scalingConfig(const std::string& path) const {
    return store_->scalingConfig(path);
}

ScalingConfig InternalProvider::scaleIncoming(const std::string& path, TagSample& sample) {
    auto cfg = store_->scaleIncoming(path, sample);
    // An unknown path yields a default configuration, so the caller needs no separate check.
    return cfg ? std::move(*cfg) : ScalingConfig{};
}

std::optional<UnscaledValue> InternalProvider::unscaleForWrite(const std::string& path, const TagValue& value) const {
    auto result = store_->unscaleForWrite(path, value);
    if (!result) return std::nullopt;
    return std::move(*result);
}

std::vector<TagSnapshotEntry> InternalProvider::snapshot() const { return store_->snapshot(); }

std::vector<std::string> InternalProvider::listFolders() const {
    std::shared_lock lk(lock_);
    return std::vector<std::string>(folders_.begin(), folders_.end());
}

bool InternalProvider::hasTag(const std::string& path) const { return store_->contains(path); }

// A new tag takes the initial value. An existing one with the same value type follows `mode`, and
// one whose type changed is reset whatever the mode, since the old value would no longer fit.
// Values are set through the store and not through notify, so registering raises no change event;
// only a changed route is announced.
bool InternalProvider::registerTag(const std::string& path, const TagSample& initial, bool persistent,
                                   const std::string& historyConnection, RegistrationMode mode) {
    // One allocation for the tag and its count: a project of many tags
    // keeps no separate control block for each.
    auto fresh = std::make_shared<Tag>(path, historyConnection);
    const bool created = store_->addTag(fresh);
    if (created) {
        store_->updateValue(path, initial);
    } else if (const auto current = store_->getTag(path); current && current->value.index() == initial.value.index()) {
        // The alternatives match here, as when a live double is registered again with a double, so
        // keeping the live value is possible.
        switch (mode) {
            case RegistrationMode::BindingChanged:
                store_->updateValue(path, initial);
                spdlog::info(
                    "[InternalProvider] '{}' re-registered with a changed device/address binding — reset to "
                    "placeholder pending the first read from the new source",
                    path);
                break;
            case RegistrationMode::ApplyConfiguredValue:
                store_->updateValue(path, initial);
                spdlog::info("[InternalProvider] '{}' re-registered with a changed configured value — applied live",
                             path);
                break;
            // Takes KeepLive and also any number from the int overload that names no enumerator.
            default:
                spdlog::info(
                    "[InternalProvider] '{}' re-registered while already live — value/quality left untouched, "
                    "metadata refreshed",
                    path);
                break;
        }
    } else {
        // Also reached when the tag was removed between addTag and getTag, as there is then no
        // current value to compare with.
        store_->updateValue(path, initial);
        spdlog::warn(
            "[InternalProvider] '{}' re-registered with a changed data type — value reset instead of keeping the "
            "old-typed value live",
            path);
    }
    std::string previous;
    {
        std::unique_lock lk(lock_);
        // Passing false does not take out an entry made earlier; removeTag does.
        if (persistent) persistentPaths_.insert(path);
        previous = setRouteLocked(path, historyConnection);
    }
    // From no route to "Hist" is announced as opened, from "Hist" to none as not opened, and
    // "Hist" to "Hist" not at all. It must run after the lock is released, because it calls the
    // listener.
    if (previous != historyConnection) announceRouting(path, !historyConnection.empty());
    if (created) structureChanged();
    return created;
}

// Only tags with a history connection have an entry: a project of many
// unhistorized tags keeps no entry, and no copy of the path, for each.
std::string InternalProvider::setRouteLocked(const std::string& path, const std::string& connection) {
    std::string previous;
    const auto it = historyRoutes_.find(path);
    if (it != historyRoutes_.end()) {
        // The swap takes the old connection without a copy and leaves the entry empty, so the
        // entry has to be erased or refilled right away. With no entry and an empty connection
        // nothing is done, and the result is empty.
        previous.swap(it->second);
        if (connection.empty()) {
            historyRoutes_.erase(it);
        } else {
            it->second = connection;
        }
    } else if (!connection.empty()) {
        historyRoutes_.emplace(path, connection);
    }
    return previous;
}

// The store goes first: if it has no such tag, nothing else is touched. Routes and intervals are
// erased before the announcement, which reads them again and so reports an empty connection and
// interval 0.
bool InternalProvider::removeTag(const std::string& path) {
    if (!store_->removeTag(path)) return false;
    {
        std::unique_lock lk(lock_);
        persistentPaths_.erase(path);
        historyRoutes_.erase(path);
        historyIntervals_.erase(path);
    }
    persistence_->removeTag(path);
    announceRouting(path, false);
    structureChanged();
    return true;
}

bool InternalProvider::setHistoryConnection(const std::string& path, const std::string& connection) {
    std::string previous;
    {
        std::unique_lock lk(lock_);
        // Checked under the exclusive lock because removeTag drops the tag from the store before
        // it clears the maps under the same lock. Either the tag is seen to be gone, or the entry
        // written here is cleared by that removal; no route outlives its tag.
        if (!store_->contains(path)) return false;
        previous = setRouteLocked(path, connection);
    }
    if (previous != connection) announceRouting(path, !connection.empty());
    return true;
}

bool InternalProvider::setHistoryMaxInterval(const std::string& path, std::int64_t seconds) {
    // Zero stands for no interval and is kept as a missing entry, so a negative number clears the
    // setting just as 0 does.
    if (seconds < 0) seconds = 0;
    {
        std::unique_lock lk(lock_);
        if (!store_->contains(path)) return false;
        const auto it = historyIntervals_.find(path);
        // An unchanged setting succeeds without an announcement: 60 over a stored 60, or 0 where
        // there is no entry.
        if ((it != historyIntervals_.end() && it->second == seconds) ||
            (it == historyIntervals_.end() && seconds == 0)) {
            return true;
        }
        if (seconds > 0) {
            historyIntervals_[path] = seconds;
        } else {
            // The iterator is valid here: a missing entry with 0 seconds has already returned
            // above.
            historyIntervals_.erase(it);
        }
    }
    // A new interval opens no route, hence false.
    announceRouting(path, false);
    return true;
}

// Reads route and interval afresh instead of taking them from the caller, so when two changes
// overlap the listener is told the state at the time of the announcement. Without a listener it
// returns before building anything.
void InternalProvider::announceRouting(const std::string& path, bool opened) {
    std::shared_ptr<const HistoryRoutingListener> listener;
    std::string route;
    std::int64_t interval = 0;
    {
        std::shared_lock lk(lock_);
        if (!routingListener_) return;
        listener = routingListener_;
        if (const auto it = historyRoutes_.find(path); it != historyRoutes_.end()) route = it->second;
        if (const auto it = historyIntervals_.find(path); it != historyIntervals_.end()) interval = it->second;
    }
    HistoryRoutingChange change;
    change.fullPath = composeTagPath(canonicalName_, path);
    change.historyConnection = effectiveConnection(path, route);
    change.maxIntervalSec = interval;
    // A route opened while HistoryEnabled is false has an empty effective connection and is
    // therefore not reported as opened.
    change.routeOpened = opened && !change.historyConnection.empty();
    // Empty once the tag has been removed.
    change.current = store_->getTag(path);
    (*listener)(change);
}

void InternalProvider::replayHistoryRouting() {
    std::vector<std::string> routed;
    {
        std::shared_lock lk(lock_);
        if (!routingListener_) return;
        for (const auto& [path, route] : historyRoutes_) {
            if (!route.empty()) routed.push_back(path);
        }
    }
    // Announced from a copied list because the listener must not run under lock_. A route closed
    // since the copy goes out with an empty connection and routeOpened false.
    for (const auto& path : routed) announceRouting(path, true);
}

// Empty only for an unknown tag; a tag without active history still gives its sample, with an
// empty connection. Sample and route are read one after the other, so a change in between can show
// in one and not in the other.
std::optional<HistorySample> InternalProvider::historySample(const std::string& path) const {
    auto sample = store_->getTag(path);
    if (!sample) return std::nullopt;
    std::string route;
    {
        std::shared_lock lk(lock_);
        if (const auto it = historyRoutes_.find(path); it != historyRoutes_.end()) route = it->second;
    }
    return HistorySample{std::move(*sample), effectiveConnection(path, route)};
}

std::unordered_set<std::string> InternalProvider::persistentPathsCopy() const {
    std::shared_lock lk(lock_);
    return persistentPaths_;
}

}  // namespace arvane::core
