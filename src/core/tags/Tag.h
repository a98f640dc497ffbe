#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tags/ChangeOrigin.h"
#include "core/tags/Scaling.h"
#include "core/tags/TagSample.h"

namespace arvane::core {


// One tag as its provider's tag store keeps it. Every field is reached through
// the operations below, each under the tag's own lock.
class Tag {
public:
    static constexpr std::uint8_t kNoRawType = 255;

    Tag(std::string path, std::string historyConnection);
    virtual ~Tag() = default;
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    const std::string& path() const noexcept { return path_; }
    const std::string& historyConnection() const noexcept;

    TagValue value() const;
    void setValue(TagValue v);  // also sets quality Good
    TagQuality quality() const;
    void setQuality(TagQuality q);
    TimePoint timestamp() const;
    void setTimestamp(TimePoint t);
    TagSample sample() const;
    // Stores the whole sample without raising a change.
    void store(const TagSample& sample);

    std::optional<TagValue> property(const std::string& name) const;
    void properties(std::span<const std::string> names, std::span<std::optional<TagValue>> out) const;
    void setProperty(const std::string& name, TagValue v);
    bool removeProperty(const std::string& name);
    void applyPropertyChanges(const std::vector<PropertyChange>& changes);
    PropertyList properties() const;

    ScalingConfig scalingConfig() const;
    ScalingConfig scaleIncoming(TagSample& sample);
    std::optional<UnscaledValue> unscaleForWrite(const TagValue& v) const;
    std::uint8_t lastRawType() const noexcept { return lastRawType_.load(std::memory_order_relaxed); }

    std::optional<TimePoint> lastLiveRead() const noexcept;
    void noteLiveRead(TimePoint t) noexcept { lastLiveRead_.store(t, std::memory_order_relaxed); }

    // Ordered change delivery. `commit` stores the change (a Plain change the
    // whole sample, a Quality change only the quality over the current value,
    // a Command change nothing) and queues it; the caller that finds no
    // delivery running drains the queue in order through `deliver`, so each
    // tag's changes reach subscribers in the order they were stored, without
    // holding any lock while subscribers run.
    enum class Store : std::uint8_t {
        Sample,            // the whole sample
        QualityIfChanged,  // the quality (and time) over the current value, unless equal
        Quality,           // the quality (and time) over the current value
        Nothing,           // publish only
    };
    struct Pending {
        TagSample sample;
        ChangeKind kind = ChangeKind::Plain;
        std::uint8_t flags = 0;  // the provider's own notes for this change
        WriteContext context;    // origin and device-write completion, held until delivered
    };
    // Returns false (nothing stored or queued) when a QualityIfChanged finds
    // the quality already set. Exceptions from `deliver` reach the caller
    // after the queue is drained.
    template <class Deliver>
    bool commit(const TagSample& sample, Store store, ChangeKind kind, std::uint8_t flags, Deliver&& deliver) {
        return commit(sample, store, kind, flags, WriteContext{}, std::forward<Deliver>(deliver));
    }
    template <class Deliver>
    bool commit(const TagSample& sample, Store store, ChangeKind kind, std::uint8_t flags, WriteContext context,
                Deliver&& deliver) {
        return commit(sample, store, kind, flags, std::move(context), std::forward<Deliver>(deliver),
                      [](const Pending&) {});
    }
    // As above; `staged` also sees the change while the tag's lock is still
    // held, so work it queues elsewhere is queued in the order of the stores.
    template <class Deliver, class Staged>
    bool commit(const TagSample& sample, Store store, ChangeKind kind, std::uint8_t flags, WriteContext context,
                Deliver&& deliver, Staged&& staged);

private:
    struct StagedHook {
        void* context = nullptr;
        void (*call)(void* context, const Pending& change) = nullptr;
    };
    void refreshScaling();
    // Stores `change` as `store` says and shows it to `hook`; then either
    // queues it (another thread is delivering this tag) or makes the caller
    // the deliverer, leaving the change in place for it.
    bool stage(Pending& change, Store store, bool& deliverer, StagedHook hook);
    bool nextPending(Pending& out);

    const std::string path_;
    // Most tags have no history connection: none is kept for them.
    const std::unique_ptr<const std::string> historyConnection_;
    mutable std::shared_mutex lock_;
    TagValue value_{false};
    TimePoint timestamp_;
    // The one-byte members side by side, so a tag's record wastes no padding.
    TagQuality quality_ = TagQuality::Bad;
    std::atomic<std::uint8_t> lastRawType_{kNoRawType};
    bool delivering_ = false;
    // A tag holds a handful of properties at most: a list looked through in
    // order costs a fraction of a hash map's nodes and buckets for each tag.
    PropertyList properties_;
    PropertyList::iterator findProperty(std::string_view name);
    PropertyList::const_iterator findProperty(std::string_view name) const;
    void putProperty(const std::string& name, TagValue v);
    bool dropProperty(std::string_view name);
    // Scaling and its filter's state, only for a tag whose scaling settings
    // differ from the defaults (scaling off): most tags have none, and a
    // project of many tags keeps no copy of the defaults for each.
    struct Scaled {
        ScalingConfig config;
        FilterState filter;
    };
    std::unique_ptr<Scaled> scaling_;
    std::atomic<TimePoint> lastLiveRead_{0};
    std::thread::id deliverer_;
    // Changes stored while another thread delivers this tag's: nearly always
    // empty. A list costs nothing until used, where a deque holds more than
    // half a kilobyte per tag from its construction on. Each holds its sample,
    // texts included, so writers faster than the subscribers wait for room
    // rather than queue without end.
    std::list<Pending> pending_;
    static constexpr std::size_t kMostPendingChanges = 64;
    // Made by the first writer that has to wait for room, and kept: a
    // condition variable over a shared mutex holds a mutex of its own on the
    // heap, over a hundred bytes a tag that nearly no tag ever needs. Made,
    // read and waited on under lock_.
    std::unique_ptr<std::condition_variable_any> drained_;
};

template <class Deliver, class Staged>
bool Tag::commit(const TagSample& sample, Store store, ChangeKind kind, std::uint8_t flags, WriteContext context,
                 Deliver&& deliver, Staged&& staged) {
    Pending current{sample, kind, flags, std::move(context)};
    bool deliverer = false;
    const StagedHook hook{const_cast<void*>(static_cast<const void*>(&staged)), [](void* context, const Pending& change) {
                              (*static_cast<std::remove_reference_t<Staged>*>(context))(change);
                          }};
    if (!stage(current, store, deliverer, hook)) return false;
    if (!deliverer) return true;
    std::exception_ptr failure;
    do {
        try {
            deliver(current);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    } while (nextPending(current));
    if (failure) std::rethrow_exception(failure);
    return true;
}

}  // namespace arvane::core
