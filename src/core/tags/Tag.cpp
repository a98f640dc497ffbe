/*
 * Keeps one tag's value, quality, time and properties behind a reader-writer lock, and turns
 * concurrent writes into one ordered stream of changes. Property edits rebuild the cached scaling
 * settings under the same lock, and scaling in both directions works from that cache instead of
 * the property list. A change enters through stage, which stores it and either queues it or makes
 * the calling thread the deliverer. The deliverer must then call nextPending after each delivery
 * until it returns false; stopping earlier would leave delivering_ set, and later changes from
 * other threads would only queue.
 */
#include "core/tags/Tag.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/base/Clock.h"

namespace arvane::core {

namespace {

// NaN differs from everything, itself included, so a setting that is NaN counts as changed and
// never as a default.
bool differs(double a, double b) noexcept { return std::isnan(a) || std::isnan(b) || a != b; }

// Leaves out the deadband and error members: editing only a deadband keeps the filter's running
// state.
bool scaleParametersChanged(const ScalingConfig& a, const ScalingConfig& b) noexcept {
    return a.scaleMode != b.scaleMode || a.clampMode != b.clampMode || differs(a.rawLow, b.rawLow) ||
           differs(a.rawSpan, b.rawSpan) || differs(a.scaledLow, b.scaledLow) ||
           differs(a.scaledSpan, b.scaledSpan) || differs(a.scaleFactor, b.scaleFactor);
}

// Every member as a default-constructed configuration has it.
bool isDefaultScaling(const ScalingConfig& c) noexcept {
    // The error members count too, so a configuration that only reports a bad setting is still
    // kept and stays visible through scalingConfig.
    const ScalingConfig d;
    return c.scaleMode == d.scaleMode && c.clampMode == d.clampMode && !differs(c.rawLow, d.rawLow) &&
           !differs(c.rawSpan, d.rawSpan) && !differs(c.scaledLow, d.scaledLow) &&
           !differs(c.scaledSpan, d.scaledSpan) && !differs(c.scaleFactor, d.scaleFactor) &&
           c.deadbandMode == d.deadbandMode && !differs(c.deadband, d.deadband) &&
           !differs(c.deadbandRange, d.deadbandRange) && c.errorCode == d.errorCode && c.errorKey == d.errorKey;
}

}  // namespace

Tag::Tag(std::string path, std::string historyConnection)
    : path_(std::move(path)),
      historyConnection_(historyConnection.empty() ? nullptr
                                                   : std::make_unique<const std::string>(std::move(historyConnection))),
      timestamp_(wallClockNow()) {}

// The static empty string gives the returned reference something to refer to when no connection is
// held.
const std::string& Tag::historyConnection() const noexcept {
    static const std::string none;
    return historyConnection_ ? *historyConnection_ : none;
}

TagValue Tag::value() const {
    std::shared_lock lk(lock_);
    return value_;
}

// Value and quality change under one lock, so no reader sees the new value with the old quality.
// The timestamp stays as it was.
void Tag::setValue(TagValue v) {
    std::unique_lock lk(lock_);
    value_ = std::move(v);
    quality_ = TagQuality::Good;
}

TagQuality Tag::quality() const {
    std::shared_lock lk(lock_);
    return quality_;
}

void Tag::setQuality(TagQuality q) {
    std::unique_lock lk(lock_);
    quality_ = q;
}

TimePoint Tag::timestamp() const {
    std::shared_lock lk(lock_);
    return timestamp_;
}

void Tag::setTimestamp(TimePoint t) {
    std::unique_lock lk(lock_);
    timestamp_ = t;
}

TagSample Tag::sample() const {
    std::shared_lock lk(lock_);
    return TagSample{value_, quality_, timestamp_};
}

void Tag::store(const TagSample& sample) {
    std::unique_lock lk(lock_);
    value_ = sample.value;
    quality_ = sample.quality;
    timestamp_ = sample.timestamp;
}

// Takes no lock itself: the caller holds lock_ for as long as it uses the iterator.
PropertyList::iterator Tag::findProperty(std::string_view name) {
    return std::find_if(properties_.begin(), properties_.end(), [&](const auto& p) { return p.first == name; });
}

PropertyList::const_iterator Tag::findProperty(std::string_view name) const {
    return std::find_if(properties_.begin(), properties_.end(), [&](const auto& p) { return p.first == name; });
}

// Needs lock_ held exclusively. Replacing in place keeps names unique, which findProperty relies
// on as it stops at the first match.
void Tag::putProperty(const std::string& name, TagValue v) {
    if (const auto it = findProperty(name); it != properties_.end()) {
        it->second = std::move(v);
        return;
    }
    // Grown one at a time: most tags never hold more than a few.
    properties_.reserve(properties_.size() + 1);
    properties_.emplace_back(name, std::move(v));
}

bool Tag::dropProperty(std::string_view name) {
    const auto it = findProperty(name);
    if (it == properties_.end()) return false;
    properties_.erase(it);
    return true;
}

std::optional<TagValue> Tag::property(const std::string& name) const {
    std::shared_lock lk(lock_);
    const auto it = findProperty(name);
    if (it == properties_.end()) return std::nullopt;
    return it->second;
}

// One lock covers the whole lookup, so the results belong to the same moment. An absent name
// empties its slot; slots beyond the shorter of the two spans are left untouched.
void Tag::properties(std::span<const std::string> names, std::span<std::optional<TagValue>> out) const {
    std::shared_lock lk(lock_);
    for (std::size_t i = 0; i < names.size() && i < out.size(); ++i) {
        const auto it = findProperty(names[i]);
        out[i] = it == properties_.end() ? std::nullopt : std::optional<TagValue>(it->second);
    }
}

void Tag::setProperty(const std::string& name, TagValue v) {
    std::unique_lock lk(lock_);
    putProperty(name, std::move(v));
    if (isScalingKey(name)) refreshScaling();
}

bool Tag::removeProperty(const std::string& name) {
    std::unique_lock lk(lock_);
    if (!dropProperty(name)) return false;
    if (isScalingKey(name)) refreshScaling();
    return true;
}

// Readers see either none or all of the batch. Changes apply in order, so the last one for a
// repeated name wins, and scaling is refreshed once at the end, so a half-applied set of settings
// neither becomes the configuration nor resets the filter.
void Tag::applyPropertyChanges(const std::vector<PropertyChange>& changes) {
    if (changes.empty()) return;
    std::unique_lock lk(lock_);
    bool scaling = false;
    for (const auto& change : changes) {
        if (change.value) {
            putProperty(change.name, *change.value);
        } else {
            dropProperty(change.name);
        }
        scaling = scaling || isScalingKey(change.name);
    }
    if (scaling) refreshScaling();
}

PropertyList Tag::properties() const {
    std::shared_lock lk(lock_);
    return properties_;
}

ScalingConfig Tag::scalingConfig() const {
    std::shared_lock lk(lock_);
    return scaling_ ? scaling_->config : ScalingConfig{};
}

// Needs lock_ held exclusively, after the property list has been changed.
void Tag::refreshScaling() {
    const TagPropertyMap held(properties_.begin(), properties_.end());
    ScalingConfig next = readScalingConfig(held);
    if (isDefaultScaling(next)) {
        // Scaling off: the filter's state goes too, as it would with any
        // change of the scale parameters.
        scaling_.reset();
        return;
    }
    if (!scaling_) {
        scaling_ = std::make_unique<Scaled>();
    } else if (scaleParametersChanged(next, scaling_->config)) {
        scaling_->filter = FilterState{};
    }
    // Replaced only after the comparison above, which needs the old settings.
    scaling_->config = std::move(next);
}

// Returns the settings that were applied to the sample, so the caller can go on with the same ones
// even if a property changes meanwhile.
ScalingConfig Tag::scaleIncoming(TagSample& sample) {
    // Taken before scaling replaces the value, because unscaleForWrite needs the type the raw
    // value arrived in.
    lastRawType_.store(static_cast<std::uint8_t>(sample.value.index()), std::memory_order_relaxed);
    ScalingConfig cfg;
    {
        std::shared_lock lk(lock_);
        if (!scaling_) return ScalingConfig{};
        // Settings can exist with scaling off, for example when only a deadband is set; the value
        // then passes unchanged.
        if (scaling_->config.scaleMode == ScaleOff) return scaling_->config;
        cfg = scaling_->config;
    }
    const bool bypass = sample.quality != TagQuality::Good;
    if (cfg.scaleMode != ScaleExponentialFilter) {
        // Only the exponential filter carries state between samples, so other modes get a
        // throwaway one and run without the lock.
        FilterState fresh;
        sample.value = applyScaling(cfg, sample.value, bypass, fresh);
        return cfg;
    }
    // The filter's state is modified, which needs the exclusive lock. A shared lock can't be
    // upgraded, so the settings may have changed in the gap and are read again.
    std::unique_lock lk(lock_);
    if (!scaling_) return ScalingConfig{};
    cfg = scaling_->config;
    if (cfg.scaleMode != ScaleOff) sample.value = applyScaling(cfg, sample.value, bypass, scaling_->filter);
    return cfg;
}

// Until a first sample has gone through scaleIncoming the raw type is unknown and passed as empty.
std::optional<UnscaledValue> Tag::unscaleForWrite(const TagValue& v) const {
    ScalingConfig cfg = scalingConfig();
    const auto raw = lastRawType_.load(std::memory_order_relaxed);
    return unscaleValue(cfg, v, raw == kNoRawType ? std::nullopt : std::optional<std::size_t>(raw));
}

std::optional<TimePoint> Tag::lastLiveRead() const noexcept {
    const auto t = lastLiveRead_.load(std::memory_order_relaxed);
    // Zero stands for "no live read yet".
    if (t == 0) return std::nullopt;
    return t;
}

bool Tag::stage(Pending& change, Store store, bool& deliverer, StagedHook hook) {
    std::unique_lock lk(lock_);
    // Before the store, so the stored order stays the delivered order. The
    // deliverer itself (a subscriber writing the tag it hears) never waits,
    // and no writer waits long: two deliverers writing each other's tags
    // would otherwise wait for each other.
    const auto self = std::this_thread::get_id();
    // Room exists when nobody is delivering, when this thread is the deliverer, or when fewer than
    // 64 changes wait.
    const auto room = [&] { return !delivering_ || deliverer_ == self || pending_.size() < kMostPendingChanges; };
    if (!room()) {
        if (!drained_) drained_ = std::make_unique<std::condition_variable_any>();
        // Waiting releases lock_, so the tag may change meanwhile; the quality comparison below
        // therefore comes after it. The result is ignored: after one second the change is stored
        // and queued anyway, so the queue can grow past 64.
        drained_->wait_for(lk, std::chrono::seconds(1), room);
    }
    switch (store) {
        case Store::Sample:
            value_ = change.sample.value;
            quality_ = change.sample.quality;
            timestamp_ = change.sample.timestamp;
            break;
        case Store::QualityIfChanged:
        case Store::Quality:
            // Reading the current value and storing it with the new quality is
            // one step, so a value written meanwhile is never rolled back.
            if (store == Store::QualityIfChanged && quality_ == change.sample.quality) return false;
            quality_ = change.sample.quality;
            timestamp_ = change.sample.timestamp;
            // The caller's own value is replaced, so hook and subscribers see the value the tag
            // really holds.
            change.sample.value = value_;
            break;
        case Store::Nothing: break;
    }
    // Runs with lock_ held exclusively, so the hook must not call operations of this tag that take
    // the lock.
    hook.call(hook.context, change);
    // Also taken when a subscriber writes the tag it is hearing: its change is queued and
    // delivered by the loop already running further up its stack, not nested inside the current
    // delivery.
    if (delivering_) {
        pending_.push_back(std::move(change));
        deliverer = false;
    } else {
        delivering_ = true;
        deliverer_ = self;
        deliverer = true;
    }
    return true;
}

bool Tag::nextPending(Pending& out) {
    std::unique_lock lk(lock_);
    // A writer that makes the variable after the unlock below has looked at
    // the state as this call leaves it, so it needs no wake-up.
    std::condition_variable_any* const drained = drained_.get();
    // Finding the queue empty and giving up delivery happen under one lock. Otherwise a writer
    // could queue a change in between, and it would lie there with nobody delivering it.
    if (pending_.empty()) {
        delivering_ = false;
        deliverer_ = {};
        lk.unlock();
        if (drained != nullptr) drained->notify_all();
        return false;
    }
    out = std::move(pending_.front());
    pending_.pop_front();
    // True only when this removal takes the queue from 64 to 63, the point where room appears.
    // Going from 66 to 65 leaves it full, so waking writers would be useless.
    const bool room = pending_.size() + 1 == kMostPendingChanges;
    lk.unlock();
    if (room && drained != nullptr) drained->notify_all();
    return true;
}

}  // namespace arvane::core
