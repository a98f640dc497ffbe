#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/auth/Capability.h"
#include "core/tags/TagSample.h"
#include "services/Caller.h"
#include "services/TagAddress.h"
#include "services/TagBrowse.h"
#include "services/TagWritePipeline.h"

namespace arvane::core {
class TagManager;
class TagGroupManager;
}  // namespace arvane::core

namespace arvane::api {
class AuthManager;
class AuditLogger;
}  // namespace arvane::api

namespace arvane::services {

class TagAccessPolicy;
class IdempotencyStore;

// How a tag operation ended, for every door alike; each door says it in its
// own terms (an HTTP status, a WebSocket error, a script exception).
enum class Outcome {
    Ok,
    Replayed,        // an earlier identical keyed write; its recorded reply stands
    SignInRequired,  // nobody signed in, and the target is not open to anonymous callers
    Forbidden,       // signed in, without the capability the target needs
    NotFound,
    Invalid,         // the request itself is wrong (value type, range, query)
    Conflict,        // a keyed write with the same key is still running
    Throttled,
    Unavailable,     // a service the operation needs is not running
    Failed,          // every check passed and the operation still failed
};

std::string_view outcomeName(Outcome outcome) noexcept;

struct TagServiceDeps {
    core::TagManager* tags = nullptr;
    const api::AuthManager* auth = nullptr;
    api::AuditLogger* audit = nullptr;
    core::TagGroupManager* groups = nullptr;
    // UDT instances as (instance path, type) pairs; empty when UDTs are not running.
    std::function<std::vector<tag_query_detail::UdtInstancePair>()> udtInstances;
};

// The tag operations every caller shares: who may read, write, browse and
// search which tag is decided here and nowhere else, and every value write
// runs the one write pipeline. Results are domain outcomes with a reason.
class TagService final {
public:
    TagService(TagServiceDeps deps, TagAccessPolicy& policy, IdempotencyStore& idempotency);

    struct Access {
        Outcome outcome = Outcome::Ok;
        bool anonymous = false;  // admitted without signing in
    };
    Access admitRead(const Caller& caller, const TagAddress& path) const;
    Access admitWrite(const Caller& caller, const TagAddress& path) const;
    Access admitBrowse(const Caller& caller) const;
    // Whole-tree listings, the provider list, the member schema, path checks:
    // signed-in runtime clients only.
    Access admitRuntime(const Caller& caller) const;

    struct Reading {
        Outcome outcome = Outcome::Ok;
        std::string reason;
        std::string path;    // the tag's own path
        std::string member;  // empty: the whole tag
        bool custom = false;
        std::optional<core::TagSample> sample;      // whole tag
        core::PropertyList members;                 // whole tag: what this caller may see
        std::optional<core::TagValue> memberValue;  // member read; empty when unset
    };
    Reading read(const Caller& caller, const TagAddress& path) const;

    struct WriteResult {
        Outcome outcome = Outcome::Ok;
        std::string reason;
        WriteOutcome detail;  // the pipeline's outcome, for refusals carrying a code
        bool fromPipeline = false;
        // On success (and replay): the reply record as JSON text, and its status.
        std::string replyText;
        int replyStatus = 200;
    };
    // `idempotencyKey` is the caller's own key ("Idempotency-Key"); empty for none.
    // Returns once the write's audit row is committed.
    WriteResult write(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                      std::string_view idempotencyKey = {});
    // The same without waiting: `done` runs once the write's audit row is
    // committed, on the audit writer thread, or at once on this thread when
    // the write leaves no row. It must not block. The stores this service
    // refers to must outlive the call, not the service object itself.
    void writeAsync(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                    std::string_view idempotencyKey, std::function<void(WriteResult)> done);

    struct Listing {
        Outcome outcome = Outcome::Ok;
        std::string reason;
        bool anonymous = false;
        bool truncated = false;
        std::vector<tag_query_detail::BrowseEntry> entries;
    };
    Listing browse(const Caller& caller, const std::string& path) const;
    Listing search(const Caller& caller, const std::string& query) const;

    WriteServices writeServices() const;
    const TagServiceDeps& deps() const noexcept { return deps_; }

private:
    Listing admitListing(const Caller& caller) const;
    bool holds(const Caller& caller, api::Capability capability) const;

    TagServiceDeps deps_;
    TagAccessPolicy& policy_;
    IdempotencyStore& idempotency_;
};

}  // namespace arvane::services
