#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/auth/Capability.h"
#include "core/tags/TagPropertySchema.h"
#include "core/tags/TagSample.h"
#include "services/Caller.h"
#include "services/Outcome.h"
#include "services/TagAddress.h"
#include "services/TagBrowse.h"
#include "services/TagTreeIndex.h"
#include "services/WriteOutcome.h"

namespace arvane::core {
class TagManager;
class TagGroupManager;
}  // namespace arvane::core

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::services {

class TagAccessPolicy;
class IdempotencyStore;
class TagTreeIndex;

struct WriteServices;

struct TagServiceDeps {
    core::TagManager* tags = nullptr;
    const security::auth::AuthManager* auth = nullptr;
    security::AuditLogger* audit = nullptr;
    core::TagGroupManager* groups = nullptr;
    // UDT instances as (instance path, type) pairs; empty when UDTs are not running.
    std::function<std::vector<tag_query_detail::UdtInstancePair>()> udtInstances;
};

// The tag operations every caller shares: who may read, write, browse and
// search which tag is decided here and nowhere else, and every value write
// runs the one write pipeline. Results are domain outcomes with a reason.
// One instance per gateway, made by the bootstrap over the one access policy
// and the one store of keyed writes, and handed to every door.
class TagService final {
public:
    TagService(TagAccessPolicy& policy, IdempotencyStore& idempotency);
    TagService(TagServiceDeps deps, TagAccessPolicy& policy, IdempotencyStore& idempotency);
    ~TagService();
    TagService(const TagService&) = delete;
    TagService& operator=(const TagService&) = delete;

    // The services behind it, as the gateway brings them up; a missing one
    // makes the operations that need it answer Unavailable. Call before the
    // doors open, or with no call in flight that may use what goes.
    void attach(TagServiceDeps deps);

    struct Access {
        Outcome outcome = Outcome::Ok;
        bool anonymous = false;  // admitted without signing in
    };
    Access admitRead(const Caller& caller, const TagAddress& path) const;
    Access admitWrite(const Caller& caller, const TagAddress& path) const;
    // Whether writing the tag takes AdminTagWrite (a door that serves no such
    // writes refuses them outright).
    bool isAdminWriteTag(const std::string& path) const;
    Access admitBrowse(const Caller& caller) const;
    // Whole-tree listings, the provider list, the member schema, path checks:
    // signed-in runtime clients only.
    Access admitRuntime(const Caller& caller) const;
    // The recorded history of one tag: HistoryRead, or for a caller who has
    // not signed in a tag that is public to read. A tag whose CanRead is false
    // has no history to show anybody (NotFound); a tag no longer running
    // keeps its history for signed-in readers.
    Access admitHistory(const Caller& caller, const std::string& path) const;
    // Whether the caller holds a capability: the gateway holds every one; an
    // anonymous caller only RuntimeAccess, and that only with anonymous
    // runtime access on.
    bool allows(const Caller& caller, security::auth::Capability capability) const;

    // Whether the caller may know of this tag at all: its CanRead is not
    // false, and the caller may read it (a path no tag has any more, such as
    // an alarm's or a history's, by the policy alone). Lists (alarms, history,
    // subscriptions, address spaces) keep only what this lets through.
    bool visible(const Caller& caller, const std::string& path) const;
    using VisibleTag = std::function<bool(const std::string& path)>;
    // The same as a filter over many paths, for one caller; the service must
    // outlive it.
    VisibleTag visibility(const Caller& caller) const;

    // What one caller may do with one tag, as an OPC UA access level says it.
    struct AccessLevel {
        bool read = false;   // visible and readable
        bool write = false;  // a plain value write would pass access and the tag's own blocks
    };
    AccessLevel accessLevel(const Caller& caller, const std::string& path) const;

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
        // The pipeline's outcome: for a refusal its code and fields; on
        // success (and replay) the value written, whether it is pending on
        // the device and whether it was saved.
        WriteOutcome detail;
        bool fromPipeline = false;  // the pipeline decided (detail holds its code), not the service's own checks
        std::string path;           // the tag written, in its canonical spelling
    };
    // The longest a writer that waits for its answer (write, writeSigned)
    // waits: for a device that answers each write (an OPC UA server) or for
    // the audit row's commit. Past it the write answers Deadline (E_ANSWER_TIMEOUT);
    // the outcome, when it comes, still puts the tag right and is audited.
    static constexpr std::chrono::seconds kAnswerWait{10};

    // `idempotencyKey` is the caller's own key ("Idempotency-Key"); empty for none.
    // Returns once the write's audit row is committed, or once a device that
    // answers writes has answered, and at the latest at `answerBy` (when
    // given and sooner than kAnswerWait from now).
    WriteResult write(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                      std::string_view idempotencyKey = {},
                      std::optional<std::chrono::steady_clock::time_point> answerBy = std::nullopt);
    // The same without waiting: `done` runs once the write's audit row is
    // committed, on the audit writer's or completion thread, or at once on
    // this thread when the write leaves no row. It must not block.
    void writeAsync(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                    std::string_view idempotencyKey, std::function<void(WriteResult)> done);
    // The same for a door that reads the value only once its caller is
    // admitted, so that a caller who may not write is refused before a body
    // is read: `readValue` runs after admission and gives the value, or none
    // with the reason (answered Invalid). A refusal of access is answered at
    // once on this thread, its audit row queued without waiting for it, as
    // such a door may be asked before the body has come.
    using ValueReader = std::function<std::optional<core::TagValue>(std::string& reason)>;
    void writeAsync(const Caller& caller, const TagAddress& path, const ValueReader& readValue,
                    std::string_view idempotencyKey, std::function<void(WriteResult)> done);
    // Records a value write refused for want of access (TAG_WRITE_FORBIDDEN;
    // TAG_WRITE_DENIED for an anonymous OPC UA session), then runs `then` once
    // the row is committed, or at once without an audit trail. With no `then`
    // the row is queued and the caller goes on at once (a REST refusal, which
    // may be answered before the body is read); such rows are bounded.
    void auditWriteRefusal(const Caller& caller, const TagAddress& path, std::function<void()> then = {}) const;

    // A signed write (Caller::signedBy): `beforeWrite` sees the prepared write
    // and may stop it (false) once the signature record could not be stored;
    // `onWriteFailed` hears a write that failed after it was recorded.
    struct SignedWriteHooks {
        std::function<bool(const WriteOutcome&)> beforeWrite;
        std::function<void(const std::string&)> onWriteFailed;
    };
    WriteResult writeSigned(const Caller& signer, const TagAddress& path, const core::TagValue& value,
                            SignedWriteHooks hooks);

    // A member (property) write: the member's own capability (DesignerAccess,
    // or KordoConfig for the security members), then the runtime change, then
    // `persist` (true when the project file holds it), then the audit row.
    struct MemberWrite {
        Outcome outcome = Outcome::Ok;
        std::string reason;
        std::string member;  // the schema's spelling
        bool persisted = false;
    };
    // `custom`: the member is the tag's own, not one of the schema.
    MemberWrite admitMember(const Caller& caller, const std::string& member, bool custom) const;
    MemberWrite writeMember(const Caller& caller, const std::string& tag, const std::string& member, bool custom,
                            const core::TagValue& value, const std::function<bool()>& persist = {});
    // The capability a member write needs, or nothing when the member is
    // derived from the tag and cannot be written at all.
    static std::optional<security::auth::Capability> memberWriteCapability(const std::string& member, bool custom);

    struct Listing {
        Outcome outcome = Outcome::Ok;
        std::string reason;
        bool anonymous = false;
        bool truncated = false;
        std::vector<tag_query_detail::BrowseEntry> entries;
    };
    Listing browse(const Caller& caller, const std::string& path) const;
    Listing search(const Caller& caller, const std::string& query) const;
    // The same answers, the same admission and the same filtering by the
    // caller's rights, from an index of the tree's shape kept between calls
    // (rebuilt when the tag manager's structure count moves) instead of a
    // snapshot of every tag per call. For doors that browse and search often
    // (the AI tools).
    Listing browseIndexed(const Caller& caller, const std::string& path) const;
    Listing searchIndexed(const Caller& caller, const std::string& query) const;

    // The whole tree as this caller may see it: tags it may read (CanRead
    // respected), folders and providers. Refused like admitRuntime for
    // anyone but signed-in runtime clients and the gateway.
    struct Tree {
        Outcome outcome = Outcome::Ok;
        std::vector<core::TagSnapshot> tags;
        std::vector<std::string> folders;
        std::vector<std::string> providers;
    };
    Tree tree(const Caller& caller) const;
    // Moves on every change to the tree's shape (tags and folders made,
    // removed or renamed, CanRead changed, providers registered), so a door
    // that mirrors the tree walks it again only then; 0 without a tag manager.
    std::uint64_t structureVersion() const;
    // The same tree's shape (paths of tags and folders, no values) from the
    // index kept between calls, for doors that match paths loosely and
    // often. Refused like tree().
    struct IndexedTree {
        Outcome outcome = Outcome::Ok;
        std::shared_ptr<const TagTreeIndex::Shape> shape;
    };
    IndexedTree treeIndexed(const Caller& caller) const;

    // True when the tag exists and its CanRead is false: it is served to
    // nobody, its alarms and history included.
    bool hidden(const std::string& path) const;
    // The present sample, for a door that admitted its caller already (a
    // subscription being fed, an event being sent on).
    std::optional<core::TagSample> current(const std::string& path) const;
    // A whole tag's present sample for a door that samples it for one caller
    // many times a second (a monitored item): the same admission and the same
    // CanRead as read() decides on every call, without resolving members or
    // copying properties. NotFound for no such tag and for one whose CanRead
    // is false.
    struct Sampled {
        Outcome outcome = Outcome::Ok;
        std::optional<core::TagSample> sample;
    };
    Sampled sample(const Caller& caller, const std::string& path) const;

    // The tag tree's shape, for doors that lay it out (address spaces, path
    // checks): whether a tag exists, and how an address splits into tag and member.
    bool exists(const std::string& path) const;
    core::TagMemberRef resolve(const std::string& address) const;
    // A tag's properties as the gateway itself sees them, for checks a door
    // makes of a value before handing it here.
    core::PropertyList properties(const std::string& path) const;
    std::optional<core::TagValue> property(const std::string& path, const std::string& name) const;
    bool requiresWitness(const std::string& path) const;
    // Whether `value` would pass the write's conversion and limits against
    // the tag as it stands now: Ok with the converted value, NotFound for a
    // missing tag, Invalid or OutOfRange with the pipeline's code otherwise.
    // Writes nothing.
    WriteOutcome checkWriteValue(const std::string& path, const core::TagValue& value) const;

private:
    // A write whose caller is admitted: the tag, the keyed-write store, then the pipeline.
    void writeAdmitted(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                       std::string_view idempotencyKey, std::function<void(WriteResult)> done);
    Listing admitListing(const Caller& caller) const;
    WriteServices writeServices() const;

    std::atomic<core::TagManager*> tags_{nullptr};
    std::atomic<const security::auth::AuthManager*> auth_{nullptr};
    std::atomic<security::AuditLogger*> audit_{nullptr};
    // Refusal rows queued without a waiting caller and not yet committed, and
    // whether rows are being dropped for want of room (said once a spell);
    // shared with their completions, which may outlive this service.
    struct UnwaitedRefusals {
        std::atomic<int> pending{0};
        std::atomic<bool> dropping{false};
    };
    std::shared_ptr<UnwaitedRefusals> unwaitedRefusals_ = std::make_shared<UnwaitedRefusals>();
    std::atomic<core::TagGroupManager*> groups_{nullptr};
    mutable std::mutex udtMutex_;
    std::function<std::vector<tag_query_detail::UdtInstancePair>()> udtInstances_;
    TagAccessPolicy& policy_;
    IdempotencyStore& idempotency_;
    std::unique_ptr<TagTreeIndex> index_;
};

}  // namespace arvane::services
