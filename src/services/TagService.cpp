#include "services/TagService.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"
#include "core/base/TagValue.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPropertySchema.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagPropertyView.h"
#include "services/TagValueJson.h"

namespace arvane::services {

namespace {

constexpr const char* kTagManagerMissing = "TagManager not set";

Outcome outcomeOfStatus(int status) {
    switch (status) {
        case 200: return Outcome::Ok;
        case 400: return Outcome::Invalid;
        case 403: return Outcome::Forbidden;
        case 404: return Outcome::NotFound;
        case 429: return Outcome::Throttled;
        case 503: return Outcome::Unavailable;
        default: return Outcome::Failed;
    }
}

core::ChangeOrigin changeOriginOf(CallerSource source) {
    switch (source) {
        case CallerSource::Script: return core::ChangeOrigin::Script;
        case CallerSource::OpcUa: return core::ChangeOrigin::OpcUa;
        case CallerSource::Mcp: return core::ChangeOrigin::Mcp;
        default: return core::ChangeOrigin::User;
    }
}

}  // namespace

std::string_view outcomeName(Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::Ok: return "ok";
        case Outcome::Replayed: return "replayed";
        case Outcome::SignInRequired: return "sign-in required";
        case Outcome::Forbidden: return "forbidden";
        case Outcome::NotFound: return "not found";
        case Outcome::Invalid: return "invalid";
        case Outcome::Conflict: return "conflict";
        case Outcome::Throttled: return "throttled";
        case Outcome::Unavailable: return "unavailable";
        case Outcome::Failed: return "failed";
    }
    return "unknown";
}

TagService::TagService(TagServiceDeps deps, TagAccessPolicy& policy, IdempotencyStore& idempotency)
    : deps_(std::move(deps)), policy_(policy), idempotency_(idempotency) {}

bool TagService::holds(const Caller& caller, api::Capability capability) const {
    return caller.signedIn && deps_.auth != nullptr && deps_.auth->hasCapability(caller.identity, capability);
}

// A capability the target needs: nobody signed in must sign in first; a
// signed-in caller without it is refused.
static TagService::Access needs(bool held, const Caller& caller) {
    if (held) return {};
    return {caller.signedIn ? Outcome::Forbidden : Outcome::SignInRequired, false};
}

TagService::Access TagService::admitRead(const Caller& caller, const TagAddress& path) const {
    if (!caller.signedIn && policy_.isPublicReadableTag(path.given())) return {Outcome::Ok, true};
    return needs(holds(caller, api::Capability::RuntimeAccess), caller);
}

TagService::Access TagService::admitWrite(const Caller& caller, const TagAddress& path) const {
    // Admin-write tags need AdminTagWrite on every road; otherwise a caller
    // who has not signed in may write what is public-writable, and a signed-in
    // caller needs TagWrite.
    if (policy_.isAdminWriteTag(path.normalised())) return needs(holds(caller, api::Capability::AdminTagWrite), caller);
    if (!caller.signedIn && policy_.isPublicWritable(path.normalised())) return {Outcome::Ok, true};
    return needs(holds(caller, api::Capability::TagWrite), caller);
}

TagService::Access TagService::admitBrowse(const Caller& caller) const {
    if (!caller.signedIn && policy_.defaultTagAccessOpen()) return {Outcome::Ok, true};
    return needs(holds(caller, api::Capability::RuntimeAccess), caller);
}

TagService::Access TagService::admitRuntime(const Caller& caller) const {
    return needs(holds(caller, api::Capability::RuntimeAccess), caller);
}

TagService::Reading TagService::read(const Caller& caller, const TagAddress& address) const {
    Reading r;
    const Access access = admitRead(caller, address);
    if (access.outcome != Outcome::Ok) {
        r.outcome = access.outcome;
        return r;
    }
    const auto* tm = deps_.tags;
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
    const auto ref = core::resolveTagMemberPath(
        path, [tm](const std::string& p) { return tm->tagExists(p); },
        [tm](const std::string& p, const std::string& m) { return tm->hasCustomProperty(p, m); });
    // A tag that may not be read is answered as if it were not there.
    if (ref.resolved && !tag_query_detail::canReadTag(*tm, ref.path)) return notFound("Tag not found: " + path);
    if (!ref.resolved) {
        const auto dot = path.rfind('.');
        if (dot != std::string::npos && dot >= 1) {
            const std::string base = path.substr(0, dot);
            if (tm->tagExists(base) && tag_query_detail::canReadTag(*tm, base))
                return notFound("Tag '" + base + "' has no member '" + path.substr(dot + 1) + "'");
        }
        return notFound("Tag not found: " + path);
    }
    r.path = ref.path;
    r.member = ref.member;
    r.custom = ref.custom;
    if (ref.member.empty()) {
        r.sample = tm->readTag(ref.path);
        if (!r.sample) return notFound("Tag not found: " + path);
        r.members = visibleTagProperties(tm->getTagProperties(ref.path), !access.anonymous);
        return r;
    }
    r.memberValue = tm->getTagProperty(ref.path, ref.member);
    return r;
}

WriteServices TagService::writeServices() const {
    return WriteServices{deps_.tags, deps_.auth, deps_.audit, deps_.groups, &policy_};
}

TagService::WriteResult TagService::write(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                                          std::string_view idempotencyKey) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<WriteResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    writeAsync(caller, path, value, idempotencyKey, [waiter](WriteResult result) {
        std::lock_guard lock(waiter->mutex);
        waiter->result = std::move(result);
        waiter->cv.notify_one();
    });
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->result.has_value(); });
    return std::move(*waiter->result);
}

void TagService::writeAsync(const Caller& caller, const TagAddress& path, const core::TagValue& value,
                            std::string_view idempotencyKey, std::function<void(WriteResult)> done) {
    WriteResult result;
    const Access access = admitWrite(caller, path);
    if (access.outcome != Outcome::Ok) {
        result.outcome = access.outcome;
        return done(std::move(result));
    }
    if (!deps_.tags) {
        result.outcome = Outcome::Unavailable;
        result.reason = kTagManagerMissing;
        return done(std::move(result));
    }

    const std::string key =
        idempotencyStoreKey(idempotencyKey, caller.identity.username, path.normalised(), typedValueText(value));
    std::shared_ptr<IdempotentAttempt> attempt;
    if (!key.empty()) {
        IdempotentReply recorded;
        switch (idempotency_.begin(key, recorded, std::chrono::steady_clock::now())) {
            case IdempotencyStore::Replay:
                result.outcome = Outcome::Replayed;
                result.replyStatus = recorded.status;
                result.replyText = recorded.body;
                return done(std::move(result));
            case IdempotencyStore::InProgress:
                result.outcome = Outcome::Conflict;
                result.reason = "A write with this Idempotency-Key is still in progress";
                return done(std::move(result));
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
            WriteResult result;
            result.detail = std::move(outcome);
            result.fromPipeline = true;
            result.outcome = outcomeOfStatus(result.detail.status);
            if (result.detail.status != 200) {
                result.reason = result.detail.message;
                if (attempt) attempt->release();
                return done(std::move(result));
            }
            const core::TagValue written = result.detail.value.value_or(core::TagValue(false));
            nlohmann::json reply{{"written", true},
                                 {"path", normalised},
                                 {"pending", result.detail.pending},
                                 {"dataType", core::dataTypeName(written)},
                                 {"value", tagValueToJson(written)}};
            if (!result.detail.saved) {
                reply["saved"] = false;
                reply["warning"] =
                    "The value is live but could not be saved; a restart brings back the previous value";
            }
            result.replyText = reply.dump();
            if (attempt) attempt->complete(IdempotentReply{200, result.replyText}, std::chrono::steady_clock::now());
            done(std::move(result));
        });
}

// Browse and search share one admission: the caller's access, then a tag
// manager to list from.
TagService::Listing TagService::admitListing(const Caller& caller) const {
    Listing l;
    const Access access = admitBrowse(caller);
    l.outcome = access.outcome;
    l.anonymous = access.anonymous;
    if (l.outcome == Outcome::Ok && !deps_.tags) {
        l.outcome = Outcome::Unavailable;
        l.reason = kTagManagerMissing;
    }
    return l;
}

TagService::Listing TagService::browse(const Caller& caller, const std::string& path) const {
    Listing l = admitListing(caller);
    if (l.outcome != Outcome::Ok) return l;
    const auto& tm = *deps_.tags;
    const auto flat = tag_query_detail::snapshotFlatTags(tm);
    const auto instances = deps_.udtInstances ? deps_.udtInstances() : std::vector<tag_query_detail::UdtInstancePair>{};
    l.entries = tag_query_detail::tagBrowseEntries(path, tm.providerNames(), flat, tm.listFolders(), instances);
    if (l.anonymous) {
        const std::string prefix = path.empty() ? "" : (path.back() == ']' ? path : path + "/");
        l.entries = tag_query_detail::dropPrivateTags(std::move(l.entries), flat, prefix, policy_);
    }
    return l;
}

TagService::Listing TagService::search(const Caller& caller, const std::string& query) const {
    Listing l = admitListing(caller);
    if (l.outcome != Outcome::Ok) return l;
    if (query.size() < 2) {
        l.outcome = Outcome::Invalid;
        l.reason = "q must be at least 2 characters";
        return l;
    }
    const auto& tm = *deps_.tags;
    const auto flat = tag_query_detail::snapshotFlatTags(tm);
    const auto instances = deps_.udtInstances ? deps_.udtInstances() : std::vector<tag_query_detail::UdtInstancePair>{};
    l.entries = tag_query_detail::searchTagTree(query, flat, tm.listFolders(), instances, l.truncated, 500);
    if (l.anonymous) l.entries = tag_query_detail::dropPrivateTags(std::move(l.entries), flat, "", policy_);
    return l;
}

}  // namespace arvane::services
