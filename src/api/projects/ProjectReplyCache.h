#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace arvane::api {

// Serialised project replies, kept per document snapshot, project and kind of
// caller (what the caller may see decides what is stripped), so that browsers
// loading an unchanged project cost a lookup rather than a copy, a strip and
// a dump of the whole project each. A reply is only ever served for the very
// snapshot it was built from: a save makes a new snapshot, which misses. While
// one caller builds a reply, others asking for the same one wait for it
// rather than building it again. Bounded in entries and in bytes; a reply
// larger than the whole bound is built for each request and not kept.
class ProjectReplyCache final {
public:
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::size_t kMaxBytes = 256u * 1024 * 1024;

    using Body = std::shared_ptr<const std::string>;
    using Build = std::function<std::string()>;

    explicit ProjectReplyCache(std::size_t maxBytes = kMaxBytes) : maxBytes_(maxBytes) {}

    // The reply for `project` as `callerKind` sees it in `document`, built by
    // `build` when none is kept. Rethrows what `build` throws (to every
    // caller waiting for that build); nothing is kept then.
    Body get(const std::shared_ptr<const nlohmann::json>& document, const std::string& project,
             std::uint32_t callerKind, const Build& build);
    void clear();

    std::size_t keptBytes() const;

private:
    using Key = std::pair<std::string, std::uint32_t>;
    struct Entry {
        std::weak_ptr<const nlohmann::json> document;
        std::shared_future<Body> body;
        std::size_t bytes = 0;
        std::uint64_t id = 0;
    };
    // Drops entries of other snapshots, then any others while over a bound.
    void trimLocked(const std::shared_ptr<const nlohmann::json>& document, const Key& keep);

    const std::size_t maxBytes_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t nextId_ = 1;
};

}  // namespace arvane::api
