/*
 * Decides what a caller may do with tags and carries out the reads, writes, listings and searches
 * that pass. The admit methods turn a caller and an address into an outcome; tags whose CanRead is
 * false are then answered as not found. A plain write goes from admission through the idempotency
 * store to the write pipeline, and its answer reaches a callback, on which the blocking form
 * waits. Signed writes and member writes take their own roads. The managers are pointers stored by
 * attach and loaded again by the methods that need them, which must cope with null. Look-ups
 * without a caller argument check no access rights.
 */
#include "services/TagService.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "security/auth/AuthManager.h"
#include "core/base/TagValue.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPropertySchema.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagPropertyView.h"
#include "services/TagTreeIndex.h"
#include "services/TagWritePipeline.h"
#include "core/tags/TagPath.h"
#include "security/AuditLogger.h"

namespace arvane::services {

namespace {

constexpr const char* kTagManagerMissing = "TagManager not set";

// Sources without a case of their own, REST among them, count as a user's change.
core::ChangeOrigin changeOriginOf(CallerSource source) {
    switch (source) {
        case CallerSource::Script: return core::ChangeOrigin::Script;
        case CallerSource::OpcUa: return core::ChangeOrigin::OpcUa;
        case CallerSource::Mcp: return core::ChangeOrigin::Mcp;
        // Alarm pipelines are the gateway's own automation, as scripts are.
        case CallerSource::Notification: return core::ChangeOrigin::Script;
        default: return core::ChangeOrigin::User;
    }
}

}  // namespace

TagService::TagService(TagAccessPolicy& policy, IdempotencyStore& idempotency)
    : policy_(policy), idempotency_(idempotency), index_(std::make_unique<TagTreeIndex>()) {}

// Same as the other constructor followed by attach, so managers can be given at once or later.
TagService::TagService(TagServiceDeps deps, TagAccessPolicy& policy, IdempotencyStore& idempotency)
    : policy_(policy), idempotency_(idempotency), index_(std::make_unique<TagTreeIndex>()) {
    attach(std::move(deps));
}

// Defined here, where TagTreeIndex is a complete type, as deleting it through the unique_ptr
// requires.
TagService::~TagService() = default;

void TagService::attach(TagServiceDeps deps) {
    tags_.store(deps.tags);
    auth_.store(deps.auth);
    audit_.store(deps.audit);
    groups_.store(deps.groups);
    // This is the index's own reset, not the unique_ptr's: the object stays, so index_ can still
    // be dereferenced afterwards.
    index_->reset();
    // The instance source is a std::function, which cannot be swapped atomically like the
    // pointers; instancesOf copies it under this same mutex.
    std::lock_guard lock(udtMutex_);
    udtInstances_ = std::move(deps.udtInstances);
}

// The first rule that fits decides. The gateway holds everything; a caller not signed in can hold
// RuntimeAccess at most, and that by policy. Grants carried by the caller replace the
// AuthManager's answer, so an empty set of grants refuses every capability. Without grants and
// without an AuthManager the answer is no.
bool TagService::allows(const Caller& caller, security::auth::Capability capability) const {
    if (caller.gateway) return true;
    if (!caller.signedIn) return capability == security::auth::Capability::RuntimeAccess && policy_.anonymousRuntimeEnabled();
    if (caller.grants) return caller.grants->count(capability) != 0;
    const auto* auth = auth_.load();
    return auth != nullptr && auth->hasCapability(caller.identity, capability);
}

// A capability the target needs: nobody signed in must sign in first; a
// signed-in caller without it is refused.
static TagService::Access needs(bool held, const Caller& caller) {
    // The default Access means admitted and not anonymous, which is how the callers read it.
    if (held) return {};
    return {caller.anonymousCaller() ? Outcome::SignInRequired : Outcome::Forbidden, false};
}

// Anonymous runtime access is for the runtime clients; a REST caller without
// a token reads whole tags the lists open, and no member.
static bool anonymouslyReadable(const TagAccessPolicy& policy, CallerSource source, std::string_view path) {
    return source == CallerSource::Rest ? policy.isPublicReadableTag(path) : policy.isAnonymousReadable(path);
}

// For an anonymous caller the open lists alone decide. The flag set to true travels with the
// result, so that read can later withhold configuration-only properties from a caller let in this
// way.
TagService::Access TagService::admitRead(const Caller& caller, const TagAddress& path) const {
    if (caller.anonymousCaller()) {
        if (anonymouslyReadable(policy_, caller.source, path.given())) return {Outcome::Ok, true};
        return {Outcome::SignInRequired, false};
    }
    return needs(allows(caller, security::auth::Capability::RuntimeAccess), caller);
}

TagService::Access TagService::admitWrite(const Caller& caller, const TagAddress& path) const {
    // Admin-write tags need AdminTagWrite on every road; otherwise a caller
    // who has not signed in may write what is public-writable, and a signed-in
    // caller needs TagWrite.
    if (policy_.isAdminWriteTag(path.normalised())) return needs(allows(caller, security::auth::Capability::AdminTagWrite), caller);
    // The admin-write test comes first on purpose: a tag that is both admin-write and
    // public-writable still needs AdminTagWrite.
    if (caller.anonymousCaller() && policy_.isPublicWritable(path.normalised())) return {Outcome::Ok, true};
    return needs(!caller.anonymousCaller() && allows(caller, security::auth::Capability::TagWrite), caller);
}

bool TagService::isAdminWriteTag(const std::string& path) const { return policy_.isAdminWriteTag(path); }

// An anonymous caller gets in when either policy setting is open, but this admits to listing as
// such. Which tags then appear is decided per tag by the visibility filter in the browse and
// search methods.
TagService::Access TagService::admitBrowse(const Caller& caller) const {
    if (caller.anonymousCaller() && (policy_.defaultTagAccessOpen() || policy_.anonymousRuntimeEnabled()))
        return {Outcome::Ok, true};
    return needs(!caller.anonymousCaller() && allows(caller, security::auth::Capability::RuntimeAccess), caller);
}

// The explicit anonymous test matters: allows can grant RuntimeAccess to somebody not signed in
// when the policy opens the runtime. The trees behind this check are not filtered by the open
// lists, so such a caller must be turned away here.
TagService::Access TagService::admitRuntime(const Caller& caller) const {
    return needs(!caller.anonymousCaller() && allows(caller, security::auth::Capability::RuntimeAccess), caller);
}

// The CanRead test precedes the access rules, so an unreadable tag is not found even for holders
// of HistoryRead. An empty path names no tag: it skips that test, needs HistoryRead from a
// signed-in caller and asks an anonymous one to sign in.
TagService::Access TagService::admitHistory(const Caller& caller, const std::string& path) const {
    const auto* tm = tags_.load();
    if (tm != nullptr && !path.empty() && tm->tagExists(path) && !tag_query_detail::canReadTag(*tm, path))
        return {Outcome::NotFound, false};
    if (caller.anonymousCaller()) {
        if (!path.empty() && anonymouslyReadable(policy_, caller.source, path)) return {Outcome::Ok, true};
        return {Outcome::SignInRequired, false};
    }
    return needs(allows(caller, security::auth::Capability::HistoryRead), caller);
}

// A path that names no tag is not refused for that; the caller's access alone decides then.
bool TagService::visible(const Caller& caller, const std::string& path) const {
    const auto* tm = tags_.load();
    if (tm != nullptr && tm->tagExists(path) && !tag_query_detail::canReadTag(*tm, path)) return false;
    return admitRead(caller, TagAddress(path)).outcome == Outcome::Ok;
}

// The caller is copied into the predicate, so it may outlive the argument, but it holds this and
// must not outlive the service.
TagService::VisibleTag TagService::visibility(const Caller& caller) const {
    return [this, caller](const std::string& path) { return visible(caller, path); };
}

// Rights are built up from none: each early return hands back what has been established so far. A
// readable system tag thus ends as read without write, and a tag that may not be read is never
// reported as writable, even if admitWrite would pass.
TagService::AccessLevel TagService::accessLevel(const Caller& caller, const std::string& path) const {
    AccessLevel level;
    const auto* tm = tags_.load();
    if (tm == nullptr || !tm->tagExists(path)) return level;
    level.read = visible(caller, path);
    if (!level.read) return level;
    const TagAddress address(path);
    if (core::isSystemTagPath(address.normalised())) return level;
    if (admitWrite(caller, address).outcome != Outcome::Ok) return level;
    // Access rights are settled by now; this asks for the tag's own obstacles, which hold whoever
    // the caller is.
    const core::TagWriteChecks checks = tm->writeChecks(address.normalised());
    if (checks.block != core::WriteBlock::None) return level;
    // Only the e-signature flow writes a tag that needs a signature.
    if (!caller.signature && checks.requiresSignature) return level;
    level.write = true;
    return level;
}

// Tags are filtered by CanRead, but folders and providers are passed on as listed, so a folder
// whose tags are all unreadable still appears.
TagService::Tree TagService::tree(const Caller& caller) const {
    Tree t;
    t.outcome = admitRuntime(caller).outcome;
    if (t.outcome != Outcome::Ok) return t;
    const auto* tm = tags_.load();
    if (tm == nullptr) {
        t.outcome = Outcome::Unavailable;
        return t;
    }
    for (auto& tag : tm->snapshotTags())
        if (tag_query_detail::canReadTag(*tm, tag.path)) t.tags.push_back(std::move(tag));
    t.folders = tm->listFolders();
    t.providers = tm->providerNames();
    return t;
}

// Zero is the answer while no tag manager is attached.
std::uint64_t TagService::structureVersion() const {
    const auto* tm = tags_.load();
    return tm == nullptr ? 0 : tm->structureVersion();
}

// Admission is the same as for tree, but the result is the index's shape instead of lists gathered
// anew for this call.
TagService::IndexedTree TagService::treeIndexed(const Caller& caller) const {
    IndexedTree t;
    t.outcome = admitRuntime(caller).outcome;
    if (t.outcome != Outcome::Ok) return t;
    const auto* tm = tags_.load();
    if (tm == nullptr) {
        t.outcome = Outcome::Unavailable;
        return t;
    }
    t.shape = index_->shape(*tm);
    return t;
}

// False for a tag that does not exist as well, so a false answer does not prove that the tag is
// there.
bool TagService::hidden(const std::string& path) const {
    const auto* tm = tags_.load();
    return tm != nullptr && tm->tagExists(path) && !tag_query_detail::canReadTag(*tm, path);
}

// Returns the sample without looking at CanRead or at any caller; whoever passes it on has to
// settle that first.
std::optional<core::TagSample> TagService::current(const std::string& path) const {
    const auto* tm = tags_.load();
    if (tm == nullptr || !tm->tagExists(path)) return std::nullopt;
    return tm->readTag(path);
}

TagService::Sampled TagService::sample(const Caller& caller, const std::string& path) const {
    Sampled s;
    s.outcome = admitRead(caller, TagAddress(path)).outcome;
    if (s.outcome != Outcome::Ok) return s;
    const auto* tm = tags_.load();
    if (tm == nullptr) {
        s.outcome = Outcome::Unavailable;
        return s;
    }
    try {
        s.sample = tm->readTag(path);
    } catch (const std::invalid_argument&) {
        s.sample.reset();
    }
    // The value was read before CanRead was looked at, so it is cleared here: a NotFound answer
    // must not carry the sample of an unreadable tag.
    if (!s.sample || !tag_query_detail::canReadTag(*tm, path)) {
        s.sample.reset();
        s.outcome = Outcome::NotFound;
    }
    return s;
}

bool TagService::exists(const std::string& path) const {
    const auto* tm = tags_.load();
    return tm != nullptr && tm->tagExists(path);
}

// Splits an address into tag and member by asking the manager which tags and custom properties
// exist. Without a manager the default reference comes back.
core::TagMemberRef TagService::resolve(const std::string& address) const {
    const auto* tm = tags_.load();
    if (tm == nullptr) return {};
    return core::resolveTagMemberPath(
        address, [tm](const std::string& p) { return tm->tagExists(p); },
        [tm](const std::string& p, const std::string& m) { return tm->hasCustomProperty(p, m); });
}

// The raw list, configuration-only and live properties included; what a client is shown goes
// through visibleTagProperties.
core::PropertyList TagService::properties(const std::string& path) const {
    const auto* tm = tags_.load();
    return tm != nullptr ? tm->getTagProperties(path) : core::PropertyList{};
}

std::optional<core::TagValue> TagService::property(const std::string& path, const std::string& name) const {
    const auto* tm = tags_.load();
    if (tm == nullptr || !tm->tagExists(path)) return std::nullopt;
    return tm->getTagProperty(path, name);
}

// A trial run of a write's value step: it coerces the value and reports what would be stored or
// why it is refused, and changes nothing. An Ok outcome says nothing about the caller's rights or
// the tag's write blocks.
WriteOutcome TagService::checkWriteValue(const std::string& path, const core::TagValue& value) const {
    WriteOutcome outcome;
    const auto sample = current(path);
    if (!sample) {
        outcome.outcome = Outcome::NotFound;
        outcome.code = "E_NOT_FOUND";
        outcome.message = "Tag not found: " + path;
        return outcome;
    }
    // A limit that is absent, held as text or not numeric counts as no limit at all: EngHigh
    // stored as the string "100" does not bound the value.
    const auto limit = [this, &path](const char* name) -> std::optional<double> {
        const auto v = property(path, name);
        if (!v || std::holds_alternative<std::string>(*v)) return std::nullopt;
        const NumericView n = numericView(*v);
        return n.ok ? std::optional<double>(n.number) : std::nullopt;
    };
    WriteRequest request;
    request.path = path;
    request.value = value;
    const CoerceResult c = coerceWriteValue(value, sample->value, request, limit("EngLow"), limit("EngHigh"));
    if (!c.ok) {
        // Range errors get an outcome of their own so that callers can tell a value of the wrong
        // size from one of the wrong kind; all other coercion failures are Invalid.
        outcome.outcome = c.code == "E_RANGE" ? Outcome::OutOfRange : Outcome::Invalid;
        outcome.code = c.code;
        outcome.message = c.message;
        return outcome;
    }
    outcome.value = c.value;
    return outcome;
}

bool TagService::requiresWitness(const std::string& path) const {
    const auto* tm = tags_.load();
    return tm != nullptr && tm->requiresWitness(path);
}

// Goes from cheap to specific: admission, the manager, a look-up of the whole path as a tag, then
// its reading as tag plus member. Admission is tested on the address as given, before anything
// about the tag's existence can show in the answer.
TagService::Reading TagService::read(const Caller& caller, const TagAddress& address) const {
    Reading r;
    const Access access = admitRead(caller, address);
    if (access.outcome != Outcome::Ok) {
        r.outcome = access.outcome;
        return r;
    }
    const auto* tm = tags_.load();
    if (!tm) {
        r.outcome = Outcome::Unavailable;
        r.reason = kTagManagerMissing;
        return r;
    }
    const std::string& path = address.given();
    const auto notFound = [&](std::string reason) {
        r.outcome = Outcome::NotFound;
        r.reason = std::move(reason);
        return r;
    };
    // Most reads name a whole tag: one look-up tells that it is there and
    // gives its value and its properties (its CanRead is decided from them,
    // the visible ones are its members), where a member path is resolved first.
    std::optional<core::TagSample> whole;
    std::optional<core::PropertyList> properties;
    try {
        if (!path.empty()) {
            // If nothing is found or the path is rejected, both optionals stay empty and the
            // member resolution below gets its turn.
            if (auto both = tm->readTagWithProperties(path)) {
                whole = std::move(both->sample);
                properties = std::move(both->properties);
            }
        }
    } catch (const std::invalid_argument&) {
    }
    // The whole-tag look-up wins over a member reading: if a tag is itself named
    // "[default]Pump.Speed", that path gives the tag and not member Speed of "[default]Pump".
    const auto ref = whole ? core::TagMemberRef{path, {}, true, false}
                           : core::resolveTagMemberPath(
                                 path, [tm](const std::string& p) { return tm->tagExists(p); },
                                 [tm](const std::string& p, const std::string& m) { return tm->hasCustomProperty(p, m); });
    // A tag that may not be read is answered as if it were not there.
    if (ref.resolved &&
        !(properties ? tag_query_detail::canReadTag(*properties) : tag_query_detail::canReadTag(*tm, ref.path)))
        return notFound("Tag not found: " + path);
    // Picks the more helpful reason. For "[default]Pump.Foo" the last dot splits off "Foo", and
    // the reply names the missing member if "[default]Pump" exists and may be read. An unreadable
    // base gets the plain text, so the reply does not reveal it.
    if (!ref.resolved) {
        const auto dot = path.rfind('.');
        // The dot must not be the first character, or the base would be empty.
        if (dot != std::string::npos && dot >= 1) {
            const std::string base = path.substr(0, dot);
            if (tm->tagExists(base) && tag_query_detail::canReadTag(*tm, base))
                return notFound("Tag '" + core::normaliseTagPath(base) + "' has no member '" + path.substr(dot + 1) + "'");
        }
        return notFound("Tag not found: " + path);
    }
    // Answered in the one canonical spelling of its provider, as writes are.
    r.path = ref.path == path ? address.normalised() : core::normaliseTagPath(ref.path);
    r.member = ref.member;
    r.custom = ref.custom;
    if (ref.member.empty()) {
        if (whole) {
            r.sample = std::move(whole);
            // properties was filled together with whole, so it is set here. Signed-in callers also
            // see the configuration-only properties, anonymous ones do not.
            r.members = visibleTagProperties(std::move(*properties), !access.anonymous);
            return r;
        }
        // Reached when the resolver found a tag although the direct look-up gave none. The tag can
        // vanish between the two calls, hence the second not-found answer.
        auto both = tm->readTagWithProperties(ref.path);
        if (!both) return notFound("Tag not found: " + path);
        r.sample = std::move(both->sample);
        r.members = visibleTagProperties(std::move(both->properties), !access.anonymous);
        return r;
    }
    // A member is shown to nobody signed in only where the tag's whole view
    // would show it: the configuration-only ones stay withheld.
    if (access.anonymous && !ref.custom && !isPassedOnTagProperty(ref.member)) {
        r.outcome = Outcome::SignInRequired;
        r.reason = "Reading member '" + ref.member + "' of '" + ref.path + "' requires signing in";
        return r;
    }
    r.memberValue = tm->getTagProperty(ref.path, ref.member);
    return r;
}

// Loads the managers at the moment of the call, so a write started after attach works with the new
// ones.
WriteServices TagService::writeServices() const { return WriteServices{tags_.load(), audit_.load(), groups_.load()}; }

namespace {

// The earlier of the two points wins: a caller can shorten the wait but not stretch it beyond
// kAnswerWait. A point already past ends the wait at once unless the answer is there.
std::chrono::steady_clock::time_point answerDeadline(std::optional<std::chrono::steady_clock::time_point> given) {
    const auto longest = std::chrono::steady_clock::now() + TagService::kAnswerWait;
    return given && *given < longest ? *given : longest;
}

}  // namespace

TagService::WriteResult TagService::write(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                                          std::string_view idempotencyKey,
                                          std::optional<std::chrono::steady_clock::time_point> answerBy) {
    // Shared with the callback, which may run long after write has given up; on the stack, the
    // late answer would be stored into a dead frame.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<WriteResult> result;
    };
    // Fixed before the write starts, so time spent inside writeAsync counts towards the wait.
    const auto deadline = answerDeadline(answerBy);
    auto waiter = std::make_shared<Waiter>();
    writeAsync(caller, path, value, idempotencyKey, [waiter](WriteResult result) {
        std::lock_guard lock(waiter->mutex);
        waiter->result = std::move(result);
        waiter->cv.notify_one();
    });
    // Locked only after writeAsync has returned: the callback may run on this very thread inside
    // that call, for instance when no manager is attached, and would deadlock on a mutex already
    // held.
    std::unique_lock lock(waiter->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    if (waiter->cv.wait_until(lock, deadline, [&] { return waiter->result.has_value(); }))
        return std::move(*waiter->result);
    // The write goes on without this writer: its answer, when it comes,
    // still restores the tag on a failure and leaves the audit row.
    WriteResult late;
    // Deadline means unknown, not failed: the tag may still change after this answer, so a caller
    // must not take it as proof that nothing was written.
    late.fromPipeline = true;
    late.outcome = late.detail.outcome = Outcome::Deadline;
    late.detail.code = "E_ANSWER_TIMEOUT";
    late.detail.message = late.reason = "The write to '" + path.normalised() +
                                        "' was not answered in time; its outcome goes to the audit trail when it comes";
    spdlog::warn("[TagService] {}", late.reason);
    return late;
}

void TagService::writeAsync(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                            std::string_view idempotencyKey, std::function<void(WriteResult)> done) {
    // A refusal is handed to the audit step together with the answer, so done runs once the row
    // has been dealt with, or at once where none is due.
    if (const Access access = admitWrite(caller, path); access.outcome != Outcome::Ok) {
        WriteResult result;
        result.outcome = access.outcome;
        return auditWriteRefusal(caller, path, [done = std::move(done), result = std::move(result)]() mutable {
            done(std::move(result));
        });
    }
    writeAdmitted(caller, path, value, idempotencyKey, std::move(done));
}

// Admission comes before the value is read, so a refused caller learns nothing from errors in its
// value. The refusal is answered without waiting for its audit row, which is why that row falls
// under the cap in auditWriteRefusal.
void TagService::writeAsync(const Caller& caller, const TagAddress& path, const ValueReader& readValue,
                            std::string_view idempotencyKey, std::function<void(WriteResult)> done) {
    WriteResult result;
    if (const Access access = admitWrite(caller, path); access.outcome != Outcome::Ok) {
        auditWriteRefusal(caller, path);
        result.outcome = access.outcome;
        return done(std::move(result));
    }
    // On failure the reader leaves its explanation in result.reason, which goes out with the
    // Invalid outcome.
    std::optional<core::TagValue> value = readValue(result.reason);
    if (!value) {
        result.outcome = Outcome::Invalid;
        return done(std::move(result));
    }
    writeAdmitted(caller, path, *value, idempotencyKey, std::move(done));
}

// Expects that admitWrite has already passed for this caller and path. The value is copied into
// the request, so the caller's reference need not live until the answer comes. Early answers call
// done on the current thread.
void TagService::writeAdmitted(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                               std::string_view idempotencyKey, std::function<void(WriteResult)> done) {
    WriteResult result;
    if (!tags_.load()) {
        result.outcome = Outcome::Unavailable;
        result.reason = kTagManagerMissing;
        return done(std::move(result));
    }
    // A tag that may not be read is not there for writers either, nor is a
    // path that names no provider.
    if (!path.hasProvider() || path.isProviderRoot() || hidden(path.normalised())) {
        result.outcome = Outcome::NotFound;
        result.reason = "Tag not found: " + path.normalised();
        return done(std::move(result));
    }

    // The client's key is combined with user, path and value, so one Idempotency-Key reused by
    // another user, on another tag or with another value is not meant to meet the first write's
    // record. An empty result switches the replay handling off.
    const std::string key =
        idempotencyStoreKey(idempotencyKey, caller.identity.username, path.normalised(), typedValueText(value));
    std::shared_ptr<IdempotentAttempt> attempt;
    if (!key.empty()) {
        IdempotentReply recorded;
        switch (idempotency_.begin(key, recorded, std::chrono::steady_clock::now())) {
            case IdempotencyStore::Replay:
                // The pointer form of any_cast gives null instead of throwing when the record
                // holds something else; the answer is then a bare Replayed. Otherwise the first
                // write's path and detail come back, with just the top-level outcome overwritten.
                if (const auto* first = std::any_cast<WriteResult>(&recorded.result)) result = *first;
                result.outcome = Outcome::Replayed;
                return done(std::move(result));
            // The first write with this key has no answer yet, so there is nothing to replay, and
            // starting a second one could write twice.
            case IdempotencyStore::InProgress:
                result.outcome = Outcome::Conflict;
                result.reason = "A write with this Idempotency-Key is still in progress";
                return done(std::move(result));
            // Held by shared pointer so that the callback can own it until the pipeline answers.
            default: attempt = std::make_shared<IdempotentAttempt>(idempotency_, key); break;
        }
    }

    // Access was settled above, so the pipeline repeats only the admin-write
    // check and goes on with the tag's own checks.
    WriteRequest request;
    request.path = path.normalised();
    request.value = value;
    request.caller = caller.identity;
    request.clientAddress = caller.address;
    request.origin = changeOriginOf(caller.source);
    // The reply is recorded for replays only once its audit row is written,
    // so a replay never answers for a write the trail does not hold yet.
    authorizeAndWriteAsync(
        writeServices(), request,
        [normalised = path.normalised(), attempt = std::move(attempt), done = std::move(done)](WriteOutcome outcome) {
            // The callback captures neither this nor the caller, just the path, the attempt and
            // done, since it may run after writeAdmitted has returned.
            WriteResult result;
            result.detail = std::move(outcome);
            result.fromPipeline = true;
            result.outcome = result.detail.outcome;
            result.path = normalised;
            if (result.outcome != Outcome::Ok) {
                result.reason = result.detail.message;
                // Failures are not recorded as replies: the key is given up, so that a retry can
                // be a real attempt instead of a replay of the error.
                if (attempt) attempt->release();
                return done(std::move(result));
            }
            // Completed before done runs, so a client that repeats the request as soon as it has
            // its answer meets the record. The result is copied here because done still needs it.
            if (attempt) attempt->complete(IdempotentReply{result}, std::chrono::steady_clock::now());
            done(std::move(result));
        });
}

// If then is given it runs once: right away when no row is due, otherwise when the audit logger
// reports back. Without it the row is queued and nobody is told.
void TagService::auditWriteRefusal(const Caller& caller, const TagAddress& path, std::function<void()> then) const {
    auto* audit = audit_.load();
    // A caller who never signed in is recorded only by the OPC UA server,
    // where it first had to open a session: elsewhere a client without any
    // credentials could make the gateway write and sync a row per request.
    const bool anonymousOpcUa = caller.anonymousCaller() && caller.source == CallerSource::OpcUa;
    if (audit == nullptr || (caller.anonymousCaller() && !anonymousOpcUa)) {
        if (then) then();
        return;
    }
    security::AuditLogger::Committed committed;
    // The flag is ignored, so the waiting caller gets its refusal whichever value the logger
    // reports.
    if (then) {
        // Answered once its row is in, as the pipeline's own refusals are: the
        // rows waiting stay bounded by the callers waiting for them.
        committed = [then = std::move(then)](bool) { then(); };
    } else {
        // Nobody waits for these, so a client refused at its request rate
        // could otherwise queue rows faster than they commit.
        constexpr int kMostUnwaitedRefusals = 1024;
        UnwaitedRefusals& unwaited = *unwaitedRefusals_;
        // fetch_add returns the count before adding: at 1023 the row is taken as number 1024, at
        // 1024 the addition is undone and the row is dropped.
        if (unwaited.pending.fetch_add(1) >= kMostUnwaitedRefusals) {
            unwaited.pending.fetch_sub(1);
            // exchange lets just the first dropped row of a spell log the warning, so a flood of
            // refusals does not flood the log as well.
            if (!unwaited.dropping.exchange(true))
                spdlog::warn("[TagService] Refused writes are not audited while {} refusal rows wait to be written "
                             "(first: '{}' by '{}')",
                             kMostUnwaitedRefusals, path.normalised(), caller.identity.username);
            return;
        }
        // Captures the pointer to the counters and not this, so a late commit does not need the
        // service itself.
        committed = [unwaited = unwaitedRefusals_](bool) {
            // The warning is armed again when the count before subtracting is 512 or less, so
            // hovering around the limit does not log anew each time. Rows themselves are taken
            // again as soon as fewer than 1024 wait.
            if (unwaited->pending.fetch_sub(1) <= kMostUnwaitedRefusals / 2) unwaited->dropping.store(false);
        };
    }
    // The action name tells the two cases apart: denied for an OPC UA session nobody signed in to,
    // forbidden for a signed-in caller lacking the capability.
    audit->logAsync(caller.identity.username, caller.identity.role,
                    anonymousOpcUa ? "TAG_WRITE_DENIED" : "TAG_WRITE_FORBIDDEN", path.normalised(), "failure",
                    caller.address, std::move(committed));
}

// Blocks until the pipeline answers or kAnswerWait has passed, and uses no idempotency key. Each
// refusal made here fills both the top-level outcome and reason, and all but the missing signature
// also fill detail, so a caller can read those refusals like the pipeline's own.
TagService::WriteResult TagService::writeSigned(const Caller& signer, const TagAddress& path,
                                                const core::TagValue& value, SignedWriteHooks hooks) {
    WriteResult result;
    result.path = path.normalised();
    if (!signer.signature) {
        result.outcome = Outcome::Forbidden;
        result.reason = "Not a signed write";
        return result;
    }
    // A signature does not stand in for rights: the signer passes the same admission as a plain
    // write.
    const Access access = admitWrite(signer, path);
    if (access.outcome != Outcome::Ok) {
        result.outcome = access.outcome;
        // Asked again just to name the right capability in the message, since admitWrite does not
        // say which one was lacking.
        const bool admin = policy_.isAdminWriteTag(path.normalised());
        result.reason = "Writing '" + path.normalised() + "' requires the " +
                        security::auth::capabilityName(admin ? security::auth::Capability::AdminTagWrite : security::auth::Capability::TagWrite) +
                        " capability";
        result.detail.outcome = Outcome::Forbidden;
        result.detail.code = "E_FORBIDDEN";
        result.detail.message = result.reason;
        return result;
    }
    if (!tags_.load()) {
        result.outcome = Outcome::Unavailable;
        result.reason = kTagManagerMissing;
        result.detail.outcome = Outcome::Unavailable;
        result.detail.code = "E_UNAVAILABLE";
        result.detail.message = result.reason;
        return result;
    }
    if (hidden(path.normalised())) {
        result.outcome = Outcome::NotFound;
        result.reason = "Tag not found: " + path.normalised();
        result.detail.outcome = Outcome::NotFound;
        result.detail.code = "E_NOT_FOUND";
        result.detail.message = result.reason;
        return result;
    }
    WriteRequest request;
    request.path = path.normalised();
    request.value = value;
    request.caller = signer.identity;
    request.clientAddress = signer.address;
    // Marks the request as coming from the e-signature flow, with its two hooks handed over to the
    // pipeline by move.
    request.signedWrite = true;
    request.beforeWrite = std::move(hooks.beforeWrite);
    request.onWriteFailed = std::move(hooks.onWriteFailed);
    // A signature is a person's act, so the change counts as a user's whatever source the signer
    // came through.
    request.origin = core::ChangeOrigin::User;
    result.detail = authorizeAndWrite(writeServices(), request, answerDeadline(std::nullopt));
    result.fromPipeline = true;
    result.outcome = result.detail.outcome;
    if (result.outcome != Outcome::Ok) result.reason = result.detail.message;
    return result;
}

// nullopt means that no capability opens the member. Custom and unknown names fall to
// DesignerAccess, while CanRead, a KordoConfig property, needs that capability.
std::optional<security::auth::Capability> TagService::memberWriteCapability(const std::string& member, bool custom) {
    const core::TagPropertyDef* def = custom ? nullptr : core::findTagProperty(member);
    if (!def) return security::auth::Capability::DesignerAccess;
    if (def->write == core::TagWritePolicy::ReadOnly || def->write == core::TagWritePolicy::TagWritePolicy)
        return std::nullopt;
    if (def->write == core::TagWritePolicy::KordoConfig) return security::auth::Capability::KordoConfig;
    return security::auth::Capability::DesignerAccess;
}

TagService::MemberWrite TagService::admitMember(const Caller& caller, const std::string& memberIn,
                                                bool custom) const {
    MemberWrite w;
    const core::TagPropertyDef* def = custom ? nullptr : core::findTagProperty(memberIn);
    // Takes the schema's own spelling, which writeMember relies on when it stores the property and
    // compares the name with "Enabled".
    w.member = def ? def->name : memberIn;
    const auto capability = memberWriteCapability(w.member, def == nullptr);
    if (!capability) {
        w.outcome = Outcome::Forbidden;
        w.reason = "Member '" + w.member + "' is read-only \xE2\x80\x94 it is derived from the tag";
        return w;
    }
    if (caller.anonymousCaller() || !allows(caller, *capability)) {
        w.outcome = caller.anonymousCaller() ? Outcome::SignInRequired : Outcome::Forbidden;
        w.reason = "Writing member '" + w.member + "' requires the " + security::auth::capabilityName(*capability) + " capability";
    }
    return w;
}

// Checks run from rights to existence before anything changes. Once setTagProperty has succeeded
// the member is changed in the running system, and the later steps do not undo it.
TagService::MemberWrite TagService::writeMember(const Caller& caller, const std::string& tag,
                                                const std::string& memberIn, bool custom, const core::TagValue& value,
                                                const std::function<bool()>& persist) {
    MemberWrite w = admitMember(caller, memberIn, custom);
    if (w.outcome != Outcome::Ok) return w;
    if (core::isSystemTagPath(tag)) {
        w.outcome = Outcome::Forbidden;
        w.reason = "SYSTEM tags are read-only";
        return w;
    }
    auto* tm = tags_.load();
    if (!tm) {
        w.outcome = Outcome::Unavailable;
        w.reason = kTagManagerMissing;
        return w;
    }
    // A false return is answered as a missing tag.
    if (!tm->setTagProperty(tag, w.member, value)) {
        w.outcome = Outcome::NotFound;
        w.reason = "Tag not found: " + tag;
        return w;
    }
    // A disabled tag's value is no longer vouched for.
    if (w.member == "Enabled" && std::holds_alternative<bool>(value) && !std::get<bool>(value))
        tm->setQuality(tag, core::TagQuality::Bad);
    // Runs after the live change and cannot take it back: a failed persist, or none given, leaves
    // the outcome as it is, with persisted false and the audit row marked "success-unpersisted".
    w.persisted = persist ? persist() : false;
    if (auto* audit = audit_.load())
        audit->log(caller.identity.username, caller.identity.role, "TAG_MEMBER_WRITE", tag + "." + w.member,
                   w.persisted ? "success" : "success-unpersisted", caller.address);
    return w;
}

// Browse and search share one admission: the caller's access, then a tag
// manager to list from.
TagService::Listing TagService::admitListing(const Caller& caller) const {
    Listing l;
    const Access access = admitBrowse(caller);
    l.outcome = access.outcome;
    // Kept in the listing because browse and search filter by the open lists just for callers
    // admitted anonymously.
    l.anonymous = access.anonymous;
    if (l.outcome == Outcome::Ok && !tags_.load()) {
        l.outcome = Outcome::Unavailable;
        l.reason = kTagManagerMissing;
    }
    return l;
}

namespace {

// Copies the source under the lock and calls it after unlocking, so a slow source does not hold up
// attach, and one that comes back to the service does not deadlock. An unset source gives no
// instances.
std::vector<tag_query_detail::UdtInstancePair> instancesOf(
    std::mutex& mutex, const std::function<std::vector<tag_query_detail::UdtInstancePair>()>& source) {
    std::function<std::vector<tag_query_detail::UdtInstancePair>()> copy;
    {
        std::lock_guard lock(mutex);
        copy = source;
    }
    return copy ? copy() : std::vector<tag_query_detail::UdtInstancePair>{};
}

}  // namespace

namespace {

// What the full paths of the entries below `path` start with ("" at the top).
std::string childPrefix(const std::string& path) {
    // "[default]" stays as it is and "[default]Line" becomes "[default]Line/"; the slash keeps
    // "[default]Line2/Speed" from counting as a child of Line.
    return path.empty() ? "" : (path.back() == ']' ? path : path + "/");
}

// A search text too short to search by is refused before any tree is read.
bool refuseShortQuery(TagService::Listing& l, const std::string& query) {
    // The length is in bytes, so a single letter that takes two bytes in UTF-8 is enough.
    if (query.size() >= 2) return false;
    l.outcome = Outcome::Invalid;
    l.reason = "q must be at least 2 characters";
    return true;
}

}  // namespace

// Builds the listing from fresh snapshots of the tags, folders and instances on each call;
// browseIndexed answers the same question from the index.
TagService::Listing TagService::browse(const Caller& caller, const std::string& given) const {
    // Provider names compare without case: "[default]" lists what "[DEFAULT]" does.
    const std::string path = core::normaliseTagPath(given);
    Listing l = admitListing(caller);
    if (l.outcome != Outcome::Ok) return l;
    const auto& tm = *tags_.load();
    const auto flat = tag_query_detail::snapshotFlatTags(tm);
    const auto instances = instancesOf(udtMutex_, udtInstances_);
    l.entries = tag_query_detail::tagBrowseEntries(path, tm.providerNames(), flat, tm.listFolders(), instances);
    // A signed-in caller got here with RuntimeAccess, which is also all admitRead asks for, and
    // the snapshot already lacks unreadable tags. Filtering is thus needed for anonymous callers
    // alone.
    if (l.anonymous) {
        const std::string prefix = childPrefix(path);
        l.entries = tag_query_detail::dropHiddenTags(std::move(l.entries), flat, prefix, visibility(caller));
    }
    return l;
}

TagService::Listing TagService::search(const Caller& caller, const std::string& query) const {
    Listing l = admitListing(caller);
    if (l.outcome != Outcome::Ok) return l;
    // Tested after admission, so a caller without access hears about that and not about its query.
    if (refuseShortQuery(l, query)) return l;
    const auto& tm = *tags_.load();
    const auto flat = tag_query_detail::snapshotFlatTags(tm);
    const auto instances = instancesOf(udtMutex_, udtInstances_);
    // The limit of 500 applies before hidden tags are dropped, so an anonymous caller can get
    // fewer entries together with a truncated flag that was set for the unfiltered result.
    l.entries = tag_query_detail::searchTagTree(query, flat, tm.listFolders(), instances, l.truncated, 500);
    if (l.anonymous) l.entries = tag_query_detail::dropHiddenTags(std::move(l.entries), flat, "", visibility(caller));
    return l;
}

TagService::Listing TagService::browseIndexed(const Caller& caller, const std::string& given) const {
    const std::string path = core::normaliseTagPath(given);
    Listing l = admitListing(caller);
    if (l.outcome != Outcome::Ok) return l;
    const auto& tm = *tags_.load();
    // One shape serves both the listing and the filter below, so the two agree even if the tag
    // tree changes meanwhile.
    const auto shape = index_->shape(tm);
    l.entries = TagTreeIndex::browse(*shape, tm, path, instancesOf(udtMutex_, udtInstances_));
    if (l.anonymous) {
        const std::string prefix = childPrefix(path);
        // Just the tags below the browsed path are handed over, enough to tell whether a listed
        // folder or instance has something visible in it.
        l.entries = tag_query_detail::dropHiddenTags(std::move(l.entries), TagTreeIndex::tagsUnder(*shape, prefix),
                                                     prefix, visibility(caller));
    }
    return l;
}

// The search over the index's shape, with the same admission, minimum length and limit as search.
TagService::Listing TagService::searchIndexed(const Caller& caller, const std::string& query) const {
    Listing l = admitListing(caller);
    if (l.outcome != Outcome::Ok) return l;
    if (refuseShortQuery(l, query)) return l;
    const auto& tm = *tags_.load();
    const auto shape = index_->shape(tm);
    l.entries = TagTreeIndex::search(*shape, tm, query, instancesOf(udtMutex_, udtInstances_), l.truncated, 500);
    // Hits can lie anywhere in the tree, so the filter gets all tags and an empty prefix.
    if (l.anonymous)
        l.entries = tag_query_detail::dropHiddenTags(std::move(l.entries), TagTreeIndex::tagsUnder(*shape, ""), "",
                                                     visibility(caller));
    return l;
}

}  // namespace arvane::services
