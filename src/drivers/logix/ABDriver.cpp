/*
 * Reads, writes and browses the tags of a Logix controller through CipTagLibrary handles. An
 * address first gets a type, from the tag listing of its scope or by walking UDT templates, both
 * cached; then a handle is read or written and its buffer decoded with that type. Batch reads also
 * merge members of one structure into a single read and keep several reads in flight. handleLock_
 * is held shared while cached handles are in use and exclusively to destroy them; handleMutex_
 * guards the handle map, and cacheMutex_ the listings, templates and resolved paths.
 */
#include "drivers/logix/ABDriver.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "drivers/DeviceEntry.h"
#include "drivers/DriverRegistry.h"
#include "drivers/cip/CipStatus.h"
#include "drivers/cip/CipTagLibrary.h"
#include "drivers/logix/AbBuffers.h"
#include "drivers/logix/AbReadPlanning.h"

namespace arvane::drivers {

namespace {

using Clock = std::chrono::steady_clock;

// At this size the resolved paths are dropped all together, not trimmed one by one. A dropped path
// is simply walked again at its next use.
constexpr std::size_t kMaxResolvedPaths = 100000;
// Smallest gap, per scope, between listing refreshes set off by a failed lookup. connect() and
// listTags() refresh without asking for it.
constexpr auto kListingRefreshGap = std::chrono::seconds(10);

// The steady clock keeps durations right when the wall clock is set. The cast truncates, so 1.9 ms
// counts as 1.
std::int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The empty scope is the listingCache_ key of the controller-wide tags; this label serves message
// texts, not lookups.
std::string scopeLabel(const std::string& scope) { return scope.empty() ? "controller" : scope; }

// The caller pairs old and new entries by name, so the name is not compared here.
bool sameShape(const AbTagEntry& a, const AbTagEntry& b) {
    return a.typeWord == b.typeWord && a.dims == b.dims && a.elementSize == b.elementSize;
}

// A whole array or a structure instance read through a listing hit has no
// single value; decoding it would report a made-up false as Good.
bool hasScalarValue(const AbTagEntry& element, bool stringType, AddressFaults& faults) {
    // Strings are let through first because a string-shaped UDT has a structure type word, which
    // the range check below would turn down.
    if (stringType) return true;
    const std::uint16_t t = element.typeWord;
    // Both bounds belong to the range, so 0x00C1 and 0x00CB pass. An array of such a type still
    // has its array bit set and does not.
    if (t >= 0x00C1 && t <= 0x00CB) return true;
    if (faults.firstReport("scalar " + element.name)) spdlog::error("[ABDriver] Cannot read '{}' — unsupported element type {}", element.name,
                  isArrayType(t) ? "Array<" + elementTypeName(static_cast<std::uint16_t>(t & ~kArrayBit)) + ">"
                                 : elementTypeName(t));
    return false;
}

}  // namespace

// What the batch knows of an address that a structure read could serve.
struct ABDriver::Candidate {
    // Scope and base together are the key by which a batch groups addresses, so members of equally
    // named tags in two programs stay apart.
    std::string scope;
    std::string base;
    std::uint16_t baseType = 0;
    // The three member vectors grow in step, one entry per segment after the base. For
    // 'Line.Motor.Speed' index 0 describes Motor and index 1 describes Speed.
    std::vector<std::string> memberNames;
    // Counted from the start of the base tag, not from the parent structure: a member at 8 that
    // holds a member at 4 gives 8 and 12.
    std::vector<std::int32_t> memberOffsets;
    std::vector<std::uint16_t> memberTypes;
    std::int32_t leafOffset = 0;
    AbTagEntry leaf;
    // Set for a BOOL leaf, which is taken from the reply as one bit and not through
    // decodeElementValue.
    bool bit = false;
    std::uint16_t bitNumber = 0;
};

// One read of a batch: a single address (maybe requested several times) or a
// whole structure whose members are cut out of the reply.
struct ABDriver::Read {
    // The path asked of the controller: the address itself for a single read, the path of the
    // enclosing structure for an aggregate.
    std::string name;
    bool aggregate = false;
    // Positions in the batch's address list, and so also in its results. One read may fill several
    // of them.
    std::vector<std::size_t> addresses;
    std::vector<std::int32_t> offsets;          // aggregate: each member's offset in the structure
    std::optional<AbTagEntry> element;          // single: its resolved element
    // The template's instance size at planning time. A reply of another size shows that the member
    // offsets no longer fit.
    std::uint32_t expectedSize = 0;
    std::uint32_t templateId = 0;
    // Borrowed from handleCache_, so a Read must not destroy it. A negative value means that no
    // handle could be had.
    std::int32_t handle = -1;
    // Counts against maxBytesInFlight from the start of the read until its status is final.
    std::uint32_t estimatedSize = 0;
    // Started but not done after runReadLoop means the read ran out of time; done but not started
    // means it could not be launched.
    bool started = false;
    bool done = false;
    bool succeeded = false;
    Clock::time_point startedAt{};
    // Stays at -1 when a read was not launched or not finished, which keeps it out of the duration
    // statistics.
    std::int64_t durationMs = -1;
};

ABDriver::ABDriver(ABDriverOptions options)
    : options_(std::move(options)), lib_(std::make_unique<drivers::cip::CipTagLibrary>()) {}

ABDriver::~ABDriver() {
    // Waits until the reads and writes holding this lock shared are through, so no cached handle
    // is destroyed under them. lib_ is a member and therefore still alive here.
    std::unique_lock lock(handleLock_);
    std::lock_guard cache(handleMutex_);
    for (const auto& [attributes, handle] : handleCache_) lib_->destroy(handle);
    handleCache_.clear();
}

// The result is both what create() is given and the key of handleCache_. Since the name is
// appended behind an '&' as one more attribute, callers check it with isCipTagName first.
std::string ABDriver::attributesOf(const std::string& name) const { return options_.attributes + "&name=" + name; }

// Returned as a copy made under the lock, since connect() may replace the text on another thread.
std::string ABDriver::lastError() const {
    std::lock_guard lock(lastErrorMutex_);
    return lastError_;
}

// Connecting means fetching the controller listing once: it proves that the gateway answers and
// fills the cache from which addresses are resolved. No handle is kept from it.
bool ABDriver::connect() {
    const bool ok = updateListing("");
    connected_ = ok;
    if (ok) {
        std::size_t listed = 0;
        {
            // The inner block lets go of cacheMutex_ before lastErrorMutex_ is taken, so the two
            // are not nested.
            std::lock_guard cache(cacheMutex_);
            listed = listingCache_[""].size();
        }
        {
            std::lock_guard lock(lastErrorMutex_);
            lastError_.clear();
        }
        spdlog::info("[ABDriver] Connected to '{}' ({} controller tags listed).", options_.gateway, listed);
        return true;
    }
    std::lock_guard lock(lastErrorMutex_);
    lastError_ = fmt::format(
        "controller tag listing did not complete at '{}' within {} ms (network unreachable, wrong path, or a tag table "
        "too large for this budget — raise \"timeoutMs\" on the device)",
        options_.gateway, options_.timeoutMs);
    spdlog::warn("[ABDriver] connect() probe failed for gateway '{}' (tag listing did not complete within {} ms).",
                 options_.gateway, options_.timeoutMs);
    return false;
}

void ABDriver::disconnect() {
    // Blocks until running reads and writes have released their shared hold. Listings, templates
    // and resolved paths are kept; the next connect() compares its fresh listing with the old one
    // and drops the resolved paths if a tag changed.
    std::unique_lock lock(handleLock_);
    {
        std::lock_guard cache(handleMutex_);
        for (const auto& [attributes, handle] : handleCache_) lib_->destroy(handle);
        handleCache_.clear();
    }
    connected_ = false;
}

void ABDriver::describeStatus(nlohmann::json& status) const {
    // The figures are those recorded at the end of each batch by readTagsBatchInternal;
    // readTagTimestamped records none.
    status["pollDiagnostics"] = pollDiagnosticsJson(stats_.snapshot());
}

// ---- handles ------------------------------------------------------------------

bool ABDriver::readTagOnce(const std::string& name, int timeoutMs, const std::function<void(std::int32_t)>& onRead) {
    // Reads through a throwaway handle that bypasses handleCache_, as fits listings and templates.
    // It needs no handleLock_, because disconnect() destroys cached handles and this one is not
    // among them.
    if (!isCipTagName(name)) {
        spdlog::error("[ABDriver] Rejected illegal tag path '{}' (outside CIP tag-name grammar)", name);
        return false;
    }
    const std::int32_t h = lib_->create(attributesOf(name), timeoutMs);
    if (h < 0) {
        spdlog::error("[ABDriver] Failed to create tag '{}': {}", name, drivers::cip::decodeError(h));
        return false;
    }
    const int rc = lib_->read(h, timeoutMs);
    if (rc != cip::kCipOk) {
        spdlog::error("[ABDriver] Failed to read tag '{}': {}", name, drivers::cip::decodeError(rc));
        lib_->destroy(h);
        return false;
    }
    // The handle is valid only during this call, so the callback has to decode all it needs and
    // must not keep the handle.
    onRead(h);
    lib_->destroy(h);
    return true;
}

// The returned handle belongs to handleCache_ and must not be destroyed by the caller. The caller
// has to hold handleLock_ shared from before this call until it is done with the handle, or
// disconnect() could destroy it in between.
std::int32_t ABDriver::acquireTagHandle(const std::string& name, int timeoutMs) {
    if (!isCipTagName(name)) {
        if (addressFaults_.firstReport("create " + name))
            spdlog::error("[ABDriver] Rejected illegal tag path '{}' (outside CIP tag-name grammar)", name);
        return -1;
    }
    const std::string attributes = attributesOf(name);
    {
        // The lock covers the lookup only. create() below may wait up to timeoutMs, and other
        // threads should be able to find their handles meanwhile.
        std::lock_guard lock(handleMutex_);
        if (const auto it = handleCache_.find(attributes); it != handleCache_.end()) return it->second;
    }
    const std::int32_t h = lib_->create(attributes, timeoutMs);
    if (h < 0) {
        if (addressFaults_.firstReport("create " + name))
            spdlog::error("[ABDriver] Failed to create tag '{}': {}", name, drivers::cip::decodeError(h));
        return -1;
    }
    // Success ends the fault, so a later failure to create the same tag is logged again.
    addressFaults_.clear("create " + name);
    std::lock_guard lock(handleMutex_);
    // Another thread may have cached a handle for the same attributes while this one was being
    // created. The first one stays, the newcomer is destroyed, and both threads share what the map
    // holds.
    const auto [it, added] = handleCache_.emplace(attributes, h);
    if (!added) lib_->destroy(h);
    return it->second;
}

// Batch form of acquireTagHandle: the missing handles are created side by side, so the wait is
// bounded by one timeout and not by one per name. The result lines up with the names, with -1
// where no handle could be had, and handleLock_ must be held shared here too.
std::vector<std::int32_t> ABDriver::acquireTagHandles(const std::vector<std::string>& names, int timeoutMs) {
    std::vector<std::int32_t> handles(names.size(), -1);
    std::vector<bool> legal(names.size(), false);
    {
        std::lock_guard lock(handleMutex_);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!isCipTagName(names[i])) {
                if (addressFaults_.firstReport("create " + names[i]))
                    spdlog::error("[ABDriver] Rejected illegal tag path '{}' (outside CIP tag-name grammar)", names[i]);
                continue;
            }
            legal[i] = true;
            if (const auto it = handleCache_.find(attributesOf(names[i])); it != handleCache_.end()) handles[i] = it->second;
        }
    }
    struct Pending {
        std::size_t index;
        std::int32_t handle;
        bool finished = false;
        bool good = false;
    };
    std::vector<Pending> pending;
    // A name may occur more than once. Only its first occurrence starts a create; the others pick
    // up the cached handle in the last loop.
    std::unordered_map<std::string, bool> started;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!legal[i] || handles[i] >= 0) continue;
        const std::string attributes = attributesOf(names[i]);
        if (started.count(attributes)) continue;
        // With a timeout of 0 the call returns without waiting, and the handle may still be
        // pending. The loop below learns from status() how it ended.
        const std::int32_t h = lib_->create(attributes, 0);
        if (h < 0) {
            if (addressFaults_.firstReport("create " + names[i]))
                spdlog::error("[ABDriver] Failed to create tag '{}': {}", names[i], drivers::cip::decodeError(h));
            continue;
        }
        started.emplace(attributes, true);
        pending.push_back(Pending{i, h});
    }
    if (!pending.empty()) {
        // A negative timeout is treated as 0. Even then each pending handle has its status looked
        // at once, because the deadline is tested after the pass.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        std::size_t open = pending.size();
        while (true) {
            bool progressed = false;
            for (auto& p : pending) {
                if (p.finished) continue;
                const int status = lib_->status(p.handle);
                if (status == cip::kCipPending) continue;
                p.finished = true;
                progressed = true;
                --open;
                if (status == cip::kCipOk) {
                    p.good = true;
                    addressFaults_.clear("create " + names[p.index]);
                } else {
                    if (addressFaults_.firstReport("create " + names[p.index]))
                        spdlog::error("[ABDriver] Failed to create tag '{}': {}", names[p.index],
                                      drivers::cip::decodeError(status));
                    // A handle that failed is destroyed here and has good unset, so the caching
                    // loop below passes it over.
                    lib_->destroy(p.handle);
                }
            }
            if (open == 0 || Clock::now() >= deadline) break;
            // Sleeps only after a pass in which nothing finished, which keeps the wait from
            // spinning without delaying a run of completions.
            if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& p : pending) {
            if (p.finished) continue;
            spdlog::error("[ABDriver] Tag '{}' did not finish creating within {} ms.", names[p.index], timeoutMs);
            // A half-created handle is not cached, so the next batch starts afresh for this name.
            lib_->destroy(p.handle);
        }
    }
    std::lock_guard lock(handleMutex_);
    for (const auto& p : pending) {
        if (!p.good) continue;
        // The lock was free during the wait, so another thread may have cached the same tag by
        // now; its handle wins, as in acquireTagHandle.
        const auto [it, added] = handleCache_.emplace(attributesOf(names[p.index]), p.handle);
        if (!added) lib_->destroy(p.handle);
    }
    // Reads the map again and not the pending list, which serves repeated names and handles cached
    // by other threads alike. Names whose create failed keep their -1 unless another thread had
    // better luck.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!legal[i] || handles[i] >= 0) continue;
        if (const auto it = handleCache_.find(attributesOf(names[i])); it != handleCache_.end()) handles[i] = it->second;
    }
    return handles;
}

// ---- listings, templates, resolution -------------------------------------------

bool ABDriver::updateListing(const std::string& scope) {
    // The new listing is decoded into a local table and swapped in only after a successful read,
    // so a failed refresh leaves the previous listing in use.
    std::unordered_map<std::string, AbTagEntry> fresh;
    // The controller's own tags are listed under '@tags', those of a scope under its name:
    // 'Program:Main' gives 'Program:Main.@tags'.
    const std::string name = scope.empty() ? "@tags" : scope + ".@tags";
    if (!readTagOnce(name, options_.timeoutMs, [&](std::int32_t h) { fresh = decodeListing(*lib_, h); })) return false;
    std::lock_guard lock(cacheMutex_);
    auto& table = listingCache_[scope];
    // Paths resolved through a base tag that changed or went away must be resolved afresh.
    const bool changed = std::any_of(table.begin(), table.end(), [&](const auto& old) {
        const auto now = fresh.find(old.first);
        return now == fresh.end() || !sameShape(old.second, now->second);
    });
    // Resolved paths do not record which base tag they came through, so one changed or vanished
    // tag empties the whole cache, other scopes included. Tags that are merely new do not, as no
    // stored path can depend on them.
    if (changed) resolvedPathCache_.clear();
    table = std::move(fresh);
    return true;
}

// Returns a copy of the template, from the cache or else read from the controller. It takes
// cacheMutex_ itself, so callers must not hold it. A failure is not remembered: the next call asks
// the controller again.
std::optional<UdtTemplate> ABDriver::decodeUdt(std::uint32_t templateId) {
    {
        std::lock_guard lock(cacheMutex_);
        if (const auto it = templateCache_.find(templateId); it != templateCache_.end()) return it->second;
    }
    UdtTemplate decoded;
    const bool ok = readTagOnce(fmt::format("@udt/{}", templateId), options_.timeoutMs,
                                [&](std::int32_t h) { decoded = decodeTemplateBuffer(*lib_, h); });
    if (!ok) {
        spdlog::error("[ABDriver] Failed to read UDT template @udt/{}.", templateId);
        return std::nullopt;
    }
    // The lock was not held during the read, so two threads may fetch the same template. Both get
    // a usable copy and the later one stays cached.
    std::lock_guard lock(cacheMutex_);
    templateCache_[templateId] = decoded;
    return decoded;
}

void ABDriver::dropUdtTemplate(std::uint32_t templateId) {
    std::lock_guard lock(cacheMutex_);
    // Resolved paths may have taken their type from this template, so they go with it. If it was
    // not cached, they are left alone.
    if (templateCache_.erase(templateId) > 0) resolvedPathCache_.clear();
}

// May read a template from the controller, so it must be called without cacheMutex_. A template
// that cannot be read makes the type count as not a string.
bool ABDriver::isStringType(std::uint16_t t) {
    if (isBuiltinStringType(t)) return true;
    if (!isStructType(t)) return false;
    const auto udt = decodeUdt(templateIdOf(t));
    return udt && isStringShaped(*udt);
}

// Takes no lock: the caller must already hold cacheMutex_. A structure whose template has not been
// read yields false, just like one that is no string, so the answer is reliable only once the
// template is cached.
bool ABDriver::isStringTypeCached(std::uint16_t t) const {
    if (isBuiltinStringType(t)) return true;
    if (!isStructType(t)) return false;
    const auto it = templateCache_.find(templateIdOf(t));
    return it != templateCache_.end() && isStringShaped(it->second);
}

// Also relies on the caller holding cacheMutex_. An array of a structure whose cached template is
// named 'Motor' becomes 'Array<Motor>'; without a cached name the text of elementTypeName is used.
std::string ABDriver::describeTagType(std::uint16_t typeWord) const {
    const auto b = static_cast<std::uint16_t>(typeWord & ~kArrayBit);
    std::string text = elementTypeName(b);
    if (isStructType(b)) {
        const auto it = templateCache_.find(templateIdOf(b));
        if (it != templateCache_.end() && !it->second.name.empty()) text = it->second.name;
    }
    return isArrayType(typeWord) ? "Array<" + text + ">" : text;
}

// Loads what describeTagType and isStringTypeCached will look up, since those two read nothing
// from the controller. A template that fails to load is passed over, and its type is then shown by
// its general name.
void ABDriver::prefetchUdtTemplates(const std::vector<std::uint16_t>& typeWords) {
    std::vector<std::uint32_t> missing;
    {
        std::lock_guard lock(cacheMutex_);
        for (const auto t : typeWords) {
            const auto b = static_cast<std::uint16_t>(t & ~kArrayBit);
            if (!isStructType(b)) continue;
            const auto id = templateIdOf(b);
            // Many tags often share a structure. Checking the list as well as the cache has each
            // id fetched once per call.
            if (!templateCache_.count(id) && std::find(missing.begin(), missing.end(), id) == missing.end())
                missing.push_back(id);
        }
    }
    // Runs after the lock is released, because decodeUdt takes cacheMutex_ itself and may wait for
    // the controller.
    for (const auto id : missing) decodeUdt(id);
}

// An empty result means either that the scope has no such tag or that its listing was not read
// yet; callers that care must refresh first. The entry is a copy and outlives a replaced listing.
std::optional<AbTagEntry> ABDriver::findListingEntry(const std::string& scope, const std::string& name) const {
    std::lock_guard lock(cacheMutex_);
    const auto table = listingCache_.find(scope);
    if (table == listingCache_.end()) return std::nullopt;
    const auto it = table->second.find(name);
    if (it == table->second.end()) return std::nullopt;
    return it->second;
}

std::optional<AbTagEntry> ABDriver::findResolvedPath(const std::string& path) const {
    std::lock_guard lock(cacheMutex_);
    const auto it = resolvedPathCache_.find(path);
    if (it == resolvedPathCache_.end()) return std::nullopt;
    return it->second;
}

bool ABDriver::shouldRefreshListing(const std::string& scope) {
    const auto now = Clock::now();
    std::lock_guard lock(cacheMutex_);
    const auto it = listingRefreshTimes_.find(scope);
    if (it != listingRefreshTimes_.end() && now - it->second < kListingRefreshGap) return false;
    // The time is noted before the refresh runs and so whether or not it succeeds, which keeps an
    // unreachable controller from being asked on every miss. After a miss at 0 s, one at 4 s is
    // turned down and one at 10 s may refresh again.
    listingRefreshTimes_[scope] = now;
    return true;
}

bool ABDriver::refreshListingOnMiss(const std::string& scope) {
    // True only if the gap had passed and a new listing was stored, so a caller knows that a
    // second lookup is worthwhile.
    return shouldRefreshListing(scope) && updateListing(scope);
}

// Goes from cheap to costly: the listing, the paths resolved earlier, a listing refresh if the gap
// allows it, and last the walk through the templates. When the refresh here has just run, the one
// inside resolveMemberType is held back by the same gap.
std::optional<AbTagEntry> ABDriver::resolveElementType(const std::string& path) {
    const auto [scope, rest] = splitScope(path);
    if (auto hit = findListingEntry(scope, rest)) return hit;
    if (auto hit = findResolvedPath(path)) return hit;
    if (shouldRefreshListing(scope) && updateListing(scope))
        if (auto hit = findListingEntry(scope, rest)) return hit;
    return resolveMemberType(path);
}

std::optional<AbTagEntry> ABDriver::resolveMemberType(const std::string& path) {
    // Walks the path segment by segment, carrying the type word along. For 'Line.Motor[2].Count.5'
    // it starts with the type of Line, finds Motor as an array member, drops the array bit for
    // [2], finds Count in the element's template, and takes the final 5 as a bit if Count is an
    // integer. Failures are not cached, so a later call tries again.
    const auto [scope, rest] = splitScope(path);
    const auto segments = splitSegments(rest);
    if (segments.empty() || segments.front().name.empty()) return std::nullopt;
    // The poll asks again every cycle; the answer is news once per change.
    const auto firstReport = [&] { return addressFaults_.firstReport("resolve " + path); };
    auto base = findListingEntry(scope, segments.front().name);
    if (!base && refreshListingOnMiss(scope)) base = findListingEntry(scope, segments.front().name);
    if (!base) {
        if (firstReport()) spdlog::warn("[ABDriver] Cannot resolve '{}' — base tag '{}' is not in the '{}' listing.", path,
                     segments.front().name, scopeLabel(scope));
        return std::nullopt;
    }
    std::uint16_t t = base->typeWord;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // A subscript turns the array type into its element type. Without this step an element
        // would be refused further down as a whole array.
        if (segments[i].subscripted) t = static_cast<std::uint16_t>(t & ~kArrayBit);
        if (i + 1 == segments.size()) break;
        const auto& next = segments[i + 1];
        if (isStructType(t)) {
            const auto udt = decodeUdt(templateIdOf(t));
            // No message here, since decodeUdt has already logged the failed read.
            if (!udt) return std::nullopt;
            const auto member = std::find_if(udt->members.begin(), udt->members.end(),
                                             [&](const UdtMember& m) { return m.name == next.name; });
            if (member == udt->members.end()) {
                if (firstReport()) spdlog::warn("[ABDriver] Cannot resolve '{}' — UDT (id {}) has no member named '{}'.", path,
                             templateIdOf(t), next.name);
                return std::nullopt;
            }
            t = member->typeWord;
            continue;
        }
        // Integers have no members, so a number behind one is a bit number, as in 'Status.5'. It
        // has to be the last segment and carry no subscript; other names behind a non-structure
        // are errors.
        if (i + 2 == segments.size() && !next.subscripted && isAllDigits(next.name) && isIntegerType(t)) {
            AbTagEntry bit;
            bit.typeWord = kTypeBool;
            bit.name = path;
            // This mark is what writeTag and writeRefusal go by to refuse the address, since the
            // BOOL type alone looks writable.
            bit.bitOfInteger = true;
            addressFaults_.clear("resolve " + path);
            std::lock_guard lock(cacheMutex_);
            if (resolvedPathCache_.size() >= kMaxResolvedPaths) resolvedPathCache_.clear();
            resolvedPathCache_[path] = bit;
            return bit;
        }
        if (firstReport()) spdlog::warn("[ABDriver] Cannot resolve '{}' — '{}' is a member of a non-struct type (0x{:04X}).", path,
                     next.name, t);
        return std::nullopt;
    }
    // Only the last segment matters here: an array left without a subscript in the middle of the
    // path meets the member checks of the loop.
    if (!segments.back().subscripted && isArrayType(t)) {
        if (firstReport()) spdlog::warn(
            "[ABDriver] Cannot read '{}' as a scalar — it is a whole array; address an element instead, e.g. '{}[0]'.",
            path, path);
        return std::nullopt;
    }
    // Strings are structures too but have one value, so they are the exception. The array test
    // comes first, which leaves a plain structure here.
    if (isStructType(t) && !isStringType(t)) {
        if (firstReport()) spdlog::warn(
            "[ABDriver] Cannot read '{}' as a scalar — it resolves to a UDT instance (0x{:04X}), not an atomic/string "
            "leaf.",
            path, t);
        return std::nullopt;
    }
    // Only type and name are filled in. Dimensions and element size keep their defaults, so they
    // say nothing about an entry that came from the path cache.
    AbTagEntry leaf;
    leaf.typeWord = t;
    leaf.name = path;
    addressFaults_.clear("resolve " + path);
    std::lock_guard lock(cacheMutex_);
    if (resolvedPathCache_.size() >= kMaxResolvedPaths) resolvedPathCache_.clear();
    resolvedPathCache_[path] = leaf;
    return leaf;
}

// ---- single reads and writes ------------------------------------------------------

TimestampedReading ABDriver::readTagTimestamped(const std::string& address, int timeoutMs) {
    // The type is settled before handleLock_ is taken, so reading a listing or template here does
    // not keep disconnect() waiting.
    const auto element = resolveElementType(address);
    if (!element) {
        if (addressFaults_.firstReport("type " + address))
            spdlog::error(
                "[ABDriver] No type information for '{}' — tag is not in the controller listing and could not be "
                "resolved as a UDT member.",
                address);
        return TimestampedReading::bad();
    }
    addressFaults_.clear("type " + address);
    const bool stringType = isStringType(element->typeWord);
    if (!hasScalarValue(*element, stringType, addressFaults_)) return TimestampedReading::bad();
    // Held until the value is decoded, because the decoding still reads from the handle's buffer.
    std::shared_lock lock(handleLock_);
    const std::int32_t h = acquireTagHandle(address, timeoutMs);
    if (h < 0) return TimestampedReading::bad();
    const int rc = lib_->read(h, timeoutMs);
    if (rc != cip::kCipOk) {
        spdlog::error("[ABDriver] Failed to read tag '{}': {}", address, drivers::cip::decodeError(rc));
        return TimestampedReading::bad();
    }
    // The offset is 0 since the handle stands for this one element; members of a merged read are
    // decoded at their own offsets instead.
    return TimestampedReading::good(decodeElementValue(*lib_, h, 0, *element, stringType));
}

core::TagValue ABDriver::readTag(const std::string& address, int timeoutMs) {
    // Passes on the value alone. A caller that must tell a Bad reading from a Good one needs
    // readTagTimestamped.
    return readTagTimestamped(address, timeoutMs).value;
}

bool ABDriver::writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) {
    const auto element = resolveElementType(address);
    if (!isCipTagName(address)) {
        spdlog::error("[ABDriver] Rejected illegal tag path '{}' (outside CIP tag-name grammar)", address);
        return false;
    }
    if (element && element->bitOfInteger) {
        spdlog::error(
            "[ABDriver] Refusing to write '{}' — bit-of-integer addressing (\"Tag.N\") is read-only in this driver: a "
            "client-side write cannot be confirmed atomic against a PLC scan writing the same word.",
            address);
        return false;
    }
    // Without the element's type the value's own kind would decide the bytes
    // sent, which may not be what the controller holds there.
    if (!element) {
        spdlog::error(
            "[ABDriver] Refusing to write '{}' — its element type is unknown (not in the controller listing and not "
            "resolvable as a UDT member).",
            address);
        return false;
    }
    // Asked before the lock, as it may have to read a template from the controller.
    const bool stringType = isStringType(element->typeWord);
    std::shared_lock lock(handleLock_);
    // Uses a handle of its own and not the cached one: encoding fills the handle's buffer, and a
    // cached handle may be in use by a read on another thread.
    const std::int32_t h = lib_->create(attributesOf(address), timeoutMs);
    if (h < 0) {
        spdlog::error("[ABDriver] Failed to create tag '{}': {}", address, drivers::cip::decodeError(h));
        return false;
    }
    bool ok = encodeElementValue(*lib_, h, 0, *element, stringType, value);
    // A value that could not be encoded is not sent, and the handle is still destroyed below.
    if (ok) {
        if (const int rc = lib_->write(h, timeoutMs); rc != cip::kCipOk) {
            spdlog::error("[ABDriver] Write to '{}' failed: {}", address, drivers::cip::decodeError(rc));
            ok = false;
        }
    }
    lib_->destroy(h);
    return ok;
}

ABDriver::CachedResolution ABDriver::resolveFromCaches(const std::string& path) const {
    using Kind = CachedResolution::Kind;
    // Missing is for what the cached data rules out, and it carries the reason for the caller's
    // message.
    const auto missing = [](std::string reason) { return CachedResolution{Kind::Missing, {}, std::move(reason)}; };
    const auto [scope, rest] = splitScope(path);
    // Held for the whole walk, as the iterators point into the caches and isStringTypeCached
    // expects the lock.
    std::lock_guard lock(cacheMutex_);
    const auto table = listingCache_.find(scope);
    if (table != listingCache_.end())
        if (const auto it = table->second.find(rest); it != table->second.end()) return {Kind::Resolved, it->second, {}};
    if (const auto it = resolvedPathCache_.find(path); it != resolvedPathCache_.end())
        return {Kind::Resolved, it->second, {}};
    // With no listing for the scope nothing can be ruled out, so the answer is left open and not
    // given as Missing.
    if (table == listingCache_.end()) return {};
    const auto segments = splitSegments(rest);
    if (segments.empty() || segments.front().name.empty()) return missing("'" + path + "' names no tag");
    const auto base = table->second.find(segments.front().name);
    if (base == table->second.end())
        return missing("the controller has no tag '" + segments.front().name + "' in the " + scopeLabel(scope) +
                       " listing");
    // Follows the same steps as resolveMemberType but from memory only, with no logging and no
    // caching. A change to the path rules has to be made in both, or a refusal would contradict
    // what the write does.
    std::uint16_t t = base->second.typeWord;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].subscripted) t = static_cast<std::uint16_t>(t & ~kArrayBit);
        const auto& next = segments[i + 1];
        if (isStructType(t)) {
            const auto udt = templateCache_.find(templateIdOf(t));
            // The member may well exist, as the template was just not read yet. The answer stays
            // open here too.
            if (udt == templateCache_.end()) return {};
            const auto& members = udt->second.members;
            const auto member =
                std::find_if(members.begin(), members.end(), [&](const UdtMember& m) { return m.name == next.name; });
            if (member == members.end()) return missing("the structure has no member '" + next.name + "'");
            t = member->typeWord;
            continue;
        }
        if (i + 2 == segments.size() && !next.subscripted && isAllDigits(next.name) && isIntegerType(t)) {
            AbTagEntry bit;
            bit.typeWord = kTypeBool;
            bit.name = path;
            bit.bitOfInteger = true;
            return {Kind::Resolved, bit, {}};
        }
        return missing("'" + next.name + "' is a member of a value that has none");
    }
    if (segments.back().subscripted) t = static_cast<std::uint16_t>(t & ~kArrayBit);
    if (isArrayType(t)) return missing("'" + path + "' is a whole array; address one element");
    if (isStructType(t) && !isStringTypeCached(t)) return missing("'" + path + "' is a whole structure");
    AbTagEntry leaf;
    leaf.typeWord = t;
    leaf.name = path;
    return {Kind::Resolved, leaf, {}};
}

WriteRefusal ABDriver::writeRefusal(const std::string& address, const core::TagValue& value) const {
    // The reasons are the driver's own log texts for the same refusals.
    if (!isCipTagName(address))
        return {core::DeviceRefusal::BadAddress,
                "illegal tag path '" + address + "' (outside CIP tag-name grammar)"};
    // Contacts no controller, so it can be asked ahead of a write at little cost. An empty refusal
    // means that nothing known speaks against the write, not that it will succeed.
    const auto resolution = resolveFromCaches(address);
    switch (resolution.kind) {
        // Nothing read yet says what the address holds: the write itself finds out.
        case CachedResolution::Kind::NotYetKnown: return {};
        case CachedResolution::Kind::Missing:
            return {core::DeviceRefusal::BadAddress,
                    "its element type is unknown (not in the controller listing and not resolvable as a UDT member): " +
                        resolution.reason};
        case CachedResolution::Kind::Resolved: break;
    }
    const auto& element = resolution.element;
    if (element.bitOfInteger)
        return {core::DeviceRefusal::ReadOnly, "bit-of-integer addressing (\"Tag.N\") is read-only in this driver"};
    bool stringType = false;
    {
        // resolveFromCaches has released the lock by now, and isStringTypeCached needs it.
        std::lock_guard lock(cacheMutex_);
        stringType = isStringTypeCached(element.typeWord);
    }
    const bool text = std::holds_alternative<std::string>(value);
    const std::string typeName = elementTypeName(element.typeWord);
    if (stringType && !text)
        return {core::DeviceRefusal::OutOfRange, "non-string value to string tag '" + address + "'"};
    if (!stringType && text)
        return {core::DeviceRefusal::OutOfRange, "string value to " + typeName + " tag '" + address + "'"};
    // Runs after the two kind checks, so the value here is no text and the tag no string; what
    // remains is whether the number fits the type.
    if (!stringType && !valueFitsType(element.typeWord, value))
        return {core::DeviceRefusal::OutOfRange, "a value that does not fit " + typeName + " tag '" + address +
                                                     "' (out of range, fractional, or not finite)"};
    return {};
}

// ---- batch reads --------------------------------------------------------------------

std::optional<ABDriver::Candidate> ABDriver::resolveAggregationCandidate(const std::string& address) {
    // Finds out whether an address is a plain member path whose bytes can be cut out of a
    // structure reply. An empty result is no error: the address is then read on its own.
    // Subscripts after the base, whole arrays and bits of integers all end up there.
    auto [scope, rest] = splitScope(address);
    const auto segments = splitSegments(rest);
    if (segments.size() < 2 || segments.front().name.empty() || segments.front().subscripted) return std::nullopt;
    // A base that is not listed causes no refresh here. The single read resolves the address
    // through resolveElementType, which takes care of that.
    const auto base = findListingEntry(scope, segments.front().name);
    if (!base) return std::nullopt;
    Candidate c;
    c.scope = std::move(scope);
    c.base = segments.front().name;
    c.baseType = base->typeWord;
    std::uint16_t t = c.baseType;
    std::int32_t offset = 0;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& s = segments[i];
        // A whole array is never read in place of one of its elements.
        if (s.name.empty() || s.subscripted || isArrayType(t) || !isStructType(t)) return std::nullopt;
        const auto udt = decodeUdt(templateIdOf(t));
        if (!udt) return std::nullopt;
        const auto member = std::find_if(udt->members.begin(), udt->members.end(),
                                         [&](const UdtMember& m) { return m.name == s.name; });
        if (member == udt->members.end()) return std::nullopt;
        // Member offsets count from their own structure, so adding them up gives the place within
        // the base tag: 8 for Motor plus 4 for Speed puts 'Line.Motor.Speed' at 12.
        offset += static_cast<std::int32_t>(member->offset);
        c.memberNames.push_back(s.name);
        c.memberOffsets.push_back(offset);
        c.memberTypes.push_back(member->typeWord);
        t = member->typeWord;
        // Overwritten at each level, so the leaf's value remains. For a BOOL member the field
        // gives the bit number; browseTagPath reads the same field as the length of an array
        // member.
        c.bitNumber = member->info;
    }
    if (isArrayType(t)) return std::nullopt;
    if (isStructType(t) && !isStringType(t)) return std::nullopt;
    c.leafOffset = offset;
    c.leaf.name = address;
    c.leaf.typeWord = t;
    c.bit = t == kTypeBool;
    return c;
}

std::vector<TimestampedReading> ABDriver::readTagsTimestamped(const std::vector<std::string>& addresses,
                                                              int timeoutMs) {
    return readTagsBatchInternal(addresses, timeoutMs);
}

std::vector<core::TagValue> ABDriver::readTags(const std::vector<std::string>& addresses, int timeoutMs) {
    std::vector<core::TagValue> values;
    // Keeps the order of the addresses, one value each, and drops what else the reading tells.
    for (auto& r : readTagsBatchInternal(addresses, timeoutMs)) values.push_back(std::move(r.value));
    return values;
}

std::vector<TimestampedReading> ABDriver::readTagsBatchInternal(const std::vector<std::string>& addresses,
                                                                int timeoutMs) {
    const auto start = Clock::now();
    // results[i] belongs to addresses[i] throughout, whatever order the reads are planned or
    // finished in.
    std::vector<TimestampedReading> results(addresses.size());
    if (addresses.empty()) return results;

    std::vector<std::optional<Candidate>> candidates(addresses.size());
    // Addresses below the same tag of the same scope meet here. Those without a candidate are left
    // out and become single reads.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        candidates[i] = resolveAggregationCandidate(addresses[i]);
        if (candidates[i]) groups[{candidates[i]->scope, candidates[i]->base}].push_back(i);
    }

    std::vector<bool> covered(addresses.size(), false);
    std::vector<Read> aggregates;
    // Depth 0 is the base tag and depth d the type reached after d members: for 'Line.Motor.Speed'
    // depth 1 is Motor.
    auto typeAtDepth = [&](const Candidate& c, std::size_t depth) {
        return depth == 0 ? c.baseType : c.memberTypes[depth - 1];
    };
    // Plans one read of the structure at the given depth for all the listed addresses. They must
    // share the path down to that depth, because name, type and structure offset are taken from
    // the first. If it returns early, covered stays unset and the addresses fall back to single
    // reads.
    auto addAggregate = [&](const std::vector<std::size_t>& members, std::size_t depth) {
        const Candidate& first = *candidates[members.front()];
        const std::uint16_t t = typeAtDepth(first, depth);
        if (!isStructType(t) || isArrayType(t)) return;
        const auto udt = decodeUdt(templateIdOf(t));
        if (!udt) return;
        Read r;
        r.aggregate = true;
        r.name = (first.scope.empty() ? "" : first.scope + ".") + first.base;
        for (std::size_t d = 0; d < depth; ++d) r.name += "." + first.memberNames[d];
        const std::int32_t structOffset = depth == 0 ? 0 : first.memberOffsets[depth - 1];
        for (const auto m : members) {
            r.addresses.push_back(m);
            // Turns the offset within the base tag into one within the structure read. With Motor
            // at 8 and Speed at 12, reading 'Line.Motor' finds Speed at 4.
            r.offsets.push_back(candidates[m]->leafOffset - structOffset);
            covered[m] = true;
        }
        r.expectedSize = udt->instanceSize;
        r.templateId = templateIdOf(t);
        aggregates.push_back(std::move(r));
    };
    for (const auto& [key, indices] : groups) {
        // One address alone has nothing to share a read with.
        if (indices.size() < 2) continue;
        // Mode 0 lets planStructReads split a group into several structure reads at different
        // depths, mode 1 weighs one read for the whole group, and with other values no structures
        // are merged.
        if (options_.aggregationMode == 0) {
            std::vector<AggregationMember> members;
            for (const auto i : indices)
                members.push_back(AggregationMember{candidates[i]->memberNames, elementByteSize(candidates[i]->leaf.typeWord)});
            // The planner knows members by their position in this group. An empty size tells it
            // that there is no readable structure at that depth.
            const auto sizeAt = [&](std::size_t index, std::size_t depth) -> std::optional<std::uint32_t> {
                const std::uint16_t t = typeAtDepth(*candidates[indices[index]], depth);
                if (!isStructType(t) || isArrayType(t)) return std::nullopt;
                const auto udt = decodeUdt(templateIdOf(t));
                if (!udt) return std::nullopt;
                return udt->instanceSize;
            };
            for (const auto& plan :
                 planStructReads(members, sizeAt, static_cast<std::uint32_t>(options_.perReadOverheadBytes),
                                 static_cast<std::uint32_t>(options_.maxAggregateBytes))) {
                if (!plan.aggregate) continue;
                std::vector<std::size_t> served;
                // Translates positions in the group back to positions in the batch: with indices
                // {2, 5, 7}, plan members 0 and 2 stand for addresses 2 and 7.
                for (const auto m : plan.memberIndices) served.push_back(indices[m]);
                addAggregate(served, plan.depth);
            }
        } else if (options_.aggregationMode == 1) {
            std::vector<std::vector<std::string>> paths;
            std::uint32_t requested = 0;
            for (const auto i : indices) {
                paths.push_back(candidates[i]->memberNames);
                requested += elementByteSize(candidates[i]->leaf.typeWord);
            }
            // The deepest structure that all members share is the smallest that can serve them in
            // one read. If the common path ends at something other than a structure, the group is
            // read singly.
            const std::size_t depth = commonPathPrefix(paths);
            const std::uint16_t t = typeAtDepth(*candidates[indices.front()], depth);
            if (!isStructType(t) || isArrayType(t)) continue;
            const auto udt = decodeUdt(templateIdOf(t));
            if (!udt) continue;
            if (withinAggregationBudget(udt->instanceSize, requested,
                                        static_cast<std::uint32_t>(options_.perMemberAllowanceBytes),
                                        static_cast<std::uint32_t>(options_.maxAggregateBytes))) {
                addAggregate(indices, depth);
            } else {
                spdlog::debug(
                    "[ABDriver] readTags: not aggregating {} member(s) under a {}-byte struct (requested {} byte(s)) — "
                    "outside the aggregation budget.",
                    indices.size(), udt->instanceSize, requested);
            }
        }
    }

    std::vector<std::size_t> uncovered;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        if (!covered[i]) uncovered.push_back(i);
    std::vector<Read> reads;
    // Equal addresses share one read, whose value is later written to each of their places in the
    // results.
    for (auto& group : groupIdenticalAddresses(uncovered, addresses)) {
        Read r;
        r.name = addresses[group.front()];
        r.addresses = std::move(group);
        r.element = resolveElementType(r.name);
        // An estimate for the byte limit of runReadLoop and nothing else: an element of 4 bytes
        // counts as 12, one of unknown type as 40.
        r.estimatedSize = r.element ? elementByteSize(r.element->typeWord) + 8 : 40;
        reads.push_back(std::move(r));
    }
    // Must be counted before the aggregates join the same list, since the statistics tell the two
    // apart by this number.
    const auto singleReads = static_cast<std::int64_t>(reads.size());
    for (auto& a : aggregates) {
        a.estimatedSize = a.expectedSize + 8;
        reads.push_back(std::move(a));
    }
    const std::int64_t planMs = msSince(start);

    // Held to the end of the function: the replies are decoded straight from the handles' buffers,
    // so disconnect() has to wait until the last value is taken out.
    std::shared_lock lock(handleLock_);
    std::vector<std::string> names;
    names.reserve(reads.size());
    for (const auto& r : reads) names.push_back(r.name);
    std::size_t cachedBefore = 0;
    {
        std::lock_guard cache(handleMutex_);
        cachedBefore = handleCache_.size();
    }
    const auto handlesStart = Clock::now();
    const auto handles = acquireTagHandles(names, timeoutMs);
    const std::int64_t handleMs = msSince(handlesStart);
    std::size_t cachedAfter = 0;
    {
        std::lock_guard cache(handleMutex_);
        cachedAfter = handleCache_.size();
    }
    // acquireTagHandles answers in the order of the names, which is the order of the reads.
    for (std::size_t i = 0; i < reads.size(); ++i) reads[i].handle = handles[i];

    // The deadline counts from the start of the batch, so the time spent on planning and creating
    // handles comes out of the same budget.
    runReadLoop(reads, start + std::chrono::milliseconds(std::max(timeoutMs, 0)), timeoutMs);

    std::vector<ReadOutcome> outcomes(reads.size());
    std::vector<std::int32_t> expected(reads.size(), 0);
    // The mask is built over reads and not over addresses, so each read maps to itself and failed
    // can be indexed by read.
    std::vector<std::size_t> readIndex(reads.size());
    for (std::size_t r = 0; r < reads.size(); ++r) {
        readIndex[r] = r;
        outcomes[r].succeeded = reads[r].succeeded;
        if (reads[r].aggregate && reads[r].succeeded) {
            // Sizes are compared for aggregates only, because their members are found by offsets
            // from the template. A negative answer means the size is not known.
            const int size = lib_->size(reads[r].handle);
            outcomes[r].sizeKnown = size >= 0;
            outcomes[r].size = size;
            expected[r] = static_cast<std::int32_t>(reads[r].expectedSize);
        }
    }
    const auto failed = failedAddressMask(readIndex, outcomes, expected);
    for (std::size_t r = 0; r < reads.size(); ++r) {
        const auto& read = reads[r];
        // A different size shows that the structure was changed on the controller, so offsets from
        // the old template would cut out the wrong bytes. Once the template is dropped, the next
        // batch decodes a new one before it plans.
        if (read.aggregate && read.succeeded && outcomes[r].sizeKnown &&
            outcomes[r].size != static_cast<std::int32_t>(read.expectedSize)) {
            spdlog::error(
                "[ABDriver] readTags: aggregate read '{}' returned {} byte(s), expected {} from the cached UDT template "
                "(id {}) — template is stale. Marking {} member(s) Bad and dropping the cached template so the next "
                "cycle re-decodes it.",
                read.name, outcomes[r].size, read.expectedSize, read.templateId, read.addresses.size());
            dropUdtTemplate(read.templateId);
        }
    }

    std::int64_t bad = 0;
    for (std::size_t r = 0; r < reads.size(); ++r) {
        const auto& read = reads[r];
        for (std::size_t k = 0; k < read.addresses.size(); ++k) {
            auto& result = results[read.addresses[k]];
            if (failed[r]) {
                result = TimestampedReading::bad();
                ++bad;
                continue;
            }
            if (!read.aggregate) {
                // The read was made although the type could not be resolved, but its bytes cannot
                // be interpreted without one.
                if (!read.element) {
                    result = TimestampedReading::bad();
                    ++bad;
                    continue;
                }
                const bool stringType = isStringType(read.element->typeWord);
                if (!hasScalarValue(*read.element, stringType, addressFaults_)) {
                    result = TimestampedReading::bad();
                    ++bad;
                    continue;
                }
                result = TimestampedReading::good(decodeElementValue(*lib_, read.handle, 0, *read.element, stringType));
                continue;
            }
            const auto& c = *candidates[read.addresses[k]];
            if (c.bit) {
                // Bits are numbered through the whole buffer, eight to a byte: bit 3 of a member
                // at offset 4 is bit 35.
                result = TimestampedReading::good(lib_->getBit(read.handle, c.bitNumber + 8 * read.offsets[k]) > 0);
            } else {
                result = TimestampedReading::good(
                    decodeElementValue(*lib_, read.handle, read.offsets[k], c.leaf, isStringType(c.leaf.typeWord)));
            }
        }
    }

    BatchStats stats;
    std::vector<std::pair<std::string, std::int64_t>> finished;
    for (const auto& read : reads) {
        if (!read.done) {
            ++stats.unfinishedReads;
            continue;
        }
        // A read that could not be launched counts as done but has no duration, so it would
        // distort the timings.
        if (read.durationMs < 0) continue;
        stats.durationsMs.push_back(read.durationMs);
        finished.emplace_back(read.name, read.durationMs);
        if (read.succeeded) {
            const int size = lib_->size(read.handle);
            if (size > 0) stats.bytesRead += size;
        }
    }
    // Longest first, cut to five names; the stable sort keeps reads of equal duration in plan
    // order.
    std::stable_sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (finished.size() > 5) finished.resize(5);
    stats.slowest = std::move(finished);
    stats.reads = static_cast<std::int64_t>(reads.size());
    stats.addresses = static_cast<std::int64_t>(addresses.size());
    stats.badAddresses = bad;
    stats.aggregateReads = static_cast<std::int64_t>(reads.size()) - singleReads;
    stats.singleReads = singleReads;
    // Addresses that needed no read of their own because an equal one was already planned: 5
    // uncovered addresses in 3 reads give 2.
    stats.dedupedAddresses = static_cast<std::int64_t>(uncovered.size()) - singleReads;
    // Taken from the growth of the cache, so handles found there already do not count.
    stats.handlesCreated = static_cast<std::int64_t>(cachedAfter) - static_cast<std::int64_t>(cachedBefore);
    stats.handleMs = handleMs;
    stats.planMs = planMs;
    stats.elapsedMs = msSince(start);
    stats_.record(stats);
    return results;
}

// Keeps reads in flight within the limits on count and bytes until all are finished or the
// deadline passes. The outcome is left in the flags of each Read. The caller must hold handleLock_
// shared.
void ABDriver::runReadLoop(std::vector<Read>& reads, Clock::time_point deadline, int timeoutMs) {
    // At least one read is let through, as a limit of 0 would let nothing start.
    const auto maxInFlight = static_cast<std::size_t>(std::max(options_.maxConcurrentReads, 1));
    const auto maxBytes = static_cast<std::uint64_t>(std::max(options_.maxBytesInFlight, 0));
    std::size_t outstanding = reads.size();
    std::size_t inFlight = 0;
    std::uint64_t bytesInFlight = 0;
    std::size_t cursor = 0;
    while (true) {
        while (inFlight < maxInFlight && cursor < reads.size()) {
            auto& r = reads[cursor];
            // An empty line lets any read start, even one larger than the limit, or it would block
            // the queue forever. A limit of 0 switches the byte check off. With a limit of 500 and
            // 450 bytes in flight, a read of 60 waits.
            if (inFlight > 0 && maxBytes != 0 && bytesInFlight + r.estimatedSize > maxBytes) break;
            ++cursor;
            // The failed create was reported by acquireTagHandles, so the read is just closed
            // without success.
            if (r.handle < 0) {
                r.done = true;
                --outstanding;
                continue;
            }
            r.startedAt = Clock::now();
            // With a timeout of 0 the read is only started. One that completes at once is not
            // treated specially: the status pass below picks it up.
            const int rc = lib_->read(r.handle, 0);
            if (rc != cip::kCipOk && rc != cip::kCipPending) {
                if (addressFaults_.firstReport("read " + r.name))
                    spdlog::error("[ABDriver] readTags: failed to start read for '{}': {}", r.name,
                                  drivers::cip::decodeError(rc));
                r.done = true;
                --outstanding;
                continue;
            }
            r.started = true;
            ++inFlight;
            bytesInFlight += r.estimatedSize;
        }
        if (outstanding == 0) break;
        // Tested after launching and before polling, so replies that have arrived but were not yet
        // polled are given up as well.
        if (Clock::now() >= deadline) {
            spdlog::warn("[ABDriver] readTags: overall deadline ({} ms) exceeded with {} of {} read(s) still outstanding.",
                         timeoutMs, outstanding, reads.size());
            break;
        }
        bool progressed = false;
        for (auto& r : reads) {
            if (!r.started || r.done) continue;
            const int status = lib_->status(r.handle);
            if (status == cip::kCipPending) continue;
            r.done = true;
            r.durationMs = msSince(r.startedAt);
            r.succeeded = status == cip::kCipOk;
            // A read that keeps failing the same way is told when it starts to.
            if (r.succeeded)
                addressFaults_.clear("read " + r.name);
            else if (addressFaults_.firstReport("read " + r.name))
                spdlog::error("[ABDriver] readTags: read failed for '{}': {}", r.name, drivers::cip::decodeError(status));
            progressed = true;
            --inFlight;
            // Takes off exactly what was added at the start, so estimatedSize must not change
            // while a read is in flight.
            bytesInFlight -= r.estimatedSize;
            --outstanding;
        }
        if (outstanding == 0) break;
        if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& r : reads) {
        // What is left was either in flight or still waiting for its turn. Only the former has
        // something to abort, which matters because its handle stays cached for the next batch.
        if (r.done) continue;
        if (r.started)
            if (const int rc = lib_->abort(r.handle); rc != cip::kCipOk)
                spdlog::warn("[ABDriver] readTags: plc_tag_abort('{}') after timeout returned {}: {}", r.name, rc,
                             drivers::cip::decodeError(rc));
        spdlog::error("[ABDriver] readTags: read for '{}' timed out.", r.name);
    }
}

// ---- listing and browsing -------------------------------------------------------------

std::vector<std::string> ABDriver::listTags(int /*timeoutMs*/) {
    // The result is ignored on purpose of the lookup below: after a failed refresh the tags come
    // from the last good listing, or the list is empty if there was none. The refresh uses the
    // configured timeout, not the parameter.
    updateListing("");
    std::vector<std::string> out;
    std::lock_guard lock(cacheMutex_);
    const auto table = listingCache_.find("");
    if (table == listingCache_.end()) return out;
    out.reserve(table->second.size());
    // Name and type are joined by a tab, so a consumer can split them apart again.
    for (const auto& [name, entry] : table->second) out.push_back(name + "\t" + elementTypeName(entry.typeWord));
    return out;
}

std::vector<DriverBrowseEntry> ABDriver::browse(int timeoutMs) {
    // Called for its refresh of the controller listing. The entries are then built from the cache,
    // as the returned strings would have to be split first.
    listTags(timeoutMs);
    std::vector<DriverBrowseEntry> out;
    std::lock_guard lock(cacheMutex_);
    const auto table = listingCache_.find("");
    if (table == listingCache_.end()) return out;
    out.reserve(table->second.size());
    for (const auto& [name, entry] : table->second)
        out.push_back(DriverBrowseEntry{name, elementTypeName(entry.typeWord), true, false});
    return out;
}

std::vector<DriverBrowseEntry> ABDriver::browseListing(const std::string& scope, int cls, bool filter) {
    // Works in two passes because the templates have to be fetched without cacheMutex_. The first
    // collects the types to load, the second builds the entries under the lock.
    std::vector<std::uint16_t> types;
    {
        std::lock_guard lock(cacheMutex_);
        if (const auto table = listingCache_.find(scope); table != listingCache_.end())
            for (const auto& [name, entry] : table->second)
                if (!filter || classifyListingName(name) == cls) types.push_back(entry.typeWord);
    }
    prefetchUdtTemplates(types);
    std::vector<DriverBrowseEntry> out;
    std::lock_guard lock(cacheMutex_);
    // Looked up anew, since the listing may have been replaced while the templates were loading.
    const auto table = listingCache_.find(scope);
    if (table == listingCache_.end()) return out;
    for (const auto& [name, entry] : table->second) {
        if (filter && classifyListingName(name) != cls) continue;
        const std::uint16_t t = entry.typeWord;
        // Strings are structures but have nothing to expand. A structure whose template could not
        // be loaded is shown as a folder.
        const bool folder = isArrayType(t) || (isStructType(t) && !isStringTypeCached(t));
        // Names in a listing lack their scope. Adding it gives a path that browseLevel can take as
        // its next input.
        out.push_back(DriverBrowseEntry{scope.empty() ? name : scope + "." + name, describeTagType(t), false, folder});
    }
    return out;
}

std::vector<DriverBrowseEntry> ABDriver::browseLevel(const std::string& path, int timeoutMs) {
    if (path.empty()) {
        listTags(timeoutMs);
        // Indexed by the class that classifyListingName returns: 0 for controller tags, 1 for
        // programs and 2 for system entries.
        std::size_t counts[3] = {0, 0, 0};
        {
            std::lock_guard lock(cacheMutex_);
            if (const auto table = listingCache_.find(""); table != listingCache_.end())
                for (const auto& [name, entry] : table->second) ++counts[classifyListingName(name)];
        }
        std::vector<DriverBrowseEntry> out{{"<Controller>", fmt::format("{} tags", counts[0]), false, true},
                                           {"<Programs>", fmt::format("{} programs", counts[1]), false, true}};
        // The other two folders are offered even when empty, this one only if it has something to
        // show.
        if (counts[2] > 0) out.push_back({"<System>", fmt::format("{} entries", counts[2]), false, true});
        return out;
    }
    if (path == "<Programs>") {
        listTags(timeoutMs);
        std::vector<DriverBrowseEntry> out;
        std::lock_guard lock(cacheMutex_);
        if (const auto table = listingCache_.find(""); table != listingCache_.end())
            for (const auto& [name, entry] : table->second)
                if (classifyListingName(name) == 1) out.push_back({name, "Program", false, true});
        return out;
    }
    if (path == "<Controller>" || path == "<System>") {
        listTags(timeoutMs);
        // The names in angle brackets are folders of this driver and not tags, so they are handled
        // before the path is split.
        return browseListing("", path == "<Controller>" ? 0 : 2, true);
    }
    const auto [scope, rest] = splitScope(path);
    // A scope without a tag name asks for the tags of that program. Its listing is read anew on
    // each call, and a failure gives an empty level and not the older listing.
    if (!scope.empty() && rest.empty()) {
        if (!updateListing(scope)) {
            spdlog::warn("[ABDriver] browseLevel: listing for scope '{}' failed.", scope);
            return {};
        }
        return browseListing(scope, 0, false);
    }
    return browseTagPath(path);
}

std::vector<DriverBrowseEntry> ABDriver::browseTagPath(const std::string& path) {
    // Expands one tag path by a level: an array into its elements, a structure into its members.
    // The walk follows that of resolveMemberType, but it may end on an array or structure and has
    // no bit addressing.
    const auto [scope, rest] = splitScope(path);
    const auto segments = splitSegments(rest);
    if (segments.empty() || segments.front().name.empty()) {
        spdlog::warn("[ABDriver] browseLevel: cannot resolve path '{}'.", path);
        return {};
    }
    auto base = findListingEntry(scope, segments.front().name);
    if (!base) {
        refreshListingOnMiss(scope);
        base = findListingEntry(scope, segments.front().name);
    }
    if (!base) {
        spdlog::warn("[ABDriver] browseLevel: base tag '{}' is not in the '{}' listing.", segments.front().name,
                     scopeLabel(scope));
        return {};
    }
    std::uint16_t t = base->typeWord;
    // Length of the array the path may end on. It starts with the first dimension of the base tag
    // and is replaced at each member, so it always goes with the type in t.
    std::uint32_t count = base->dims[0];
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].subscripted) t = static_cast<std::uint16_t>(t & ~kArrayBit);
        if (i + 1 == segments.size()) break;
        if (!isStructType(t)) {
            spdlog::warn("[ABDriver] browseLevel: '{}' names a member of a non-struct type.", path);
            return {};
        }
        const auto udt = decodeUdt(templateIdOf(t));
        if (!udt) return {};
        const auto& next = segments[i + 1].name;
        const auto member = std::find_if(udt->members.begin(), udt->members.end(),
                                         [&](const UdtMember& m) { return m.name == next; });
        if (member == udt->members.end()) {
            spdlog::warn("[ABDriver] browseLevel: UDT (id {}) has no member named '{}'.", templateIdOf(t), next);
            return {};
        }
        t = member->typeWord;
        count = member->info;
    }
    std::vector<DriverBrowseEntry> out;
    if (isArrayType(t)) {
        const auto element = static_cast<std::uint16_t>(t & ~kArrayBit);
        prefetchUdtTemplates({element});
        // Worked out before the lock below, as isStringType may take cacheMutex_ and read a
        // template. All elements share one type, so one answer serves them all.
        const bool folder = isStructType(element) && !isStringType(element);
        if (count > kBrowseArrayCap)
            spdlog::warn(
                "[ABDriver] browseLevel: '{}' has {} elements — truncated to the first {} (kBrowseArrayCap). "
                "Multi-dimensional arrays expand only the first dimension.",
                path, count, kBrowseArrayCap);
        // Limits the entries built for a very large array; elements beyond the cap can still be
        // addressed directly.
        const std::uint32_t listed = std::min<std::uint32_t>(count, kBrowseArrayCap);
        std::lock_guard lock(cacheMutex_);
        const std::string type = describeTagType(element);
        for (std::uint32_t i = 0; i < listed; ++i) out.push_back({fmt::format("{}[{}]", path, i), type, false, folder});
        return out;
    }
    if (isStructType(t) && !isStringType(t)) {
        const auto udt = decodeUdt(templateIdOf(t));
        if (!udt) return {};
        std::vector<std::uint16_t> types;
        for (const auto& m : udt->members) types.push_back(m.typeWord);
        prefetchUdtTemplates(types);
        // Decided ahead of the lock for the same reason as in the array case, one flag per member
        // in template order.
        std::vector<bool> folders;
        for (const auto& m : udt->members)
            folders.push_back(isArrayType(m.typeWord) || (isStructType(m.typeWord) && !isStringType(m.typeWord)));
        std::lock_guard lock(cacheMutex_);
        for (std::size_t i = 0; i < udt->members.size(); ++i) {
            const auto& m = udt->members[i];
            out.push_back({path + "." + m.name, describeTagType(m.typeWord), false, folders[i]});
        }
        return out;
    }
    spdlog::warn("[ABDriver] browseLevel: '{}' is a leaf (atomic/string) — nothing to expand.", path);
    return {};
}

// ---- registration ----------------------------------------------------------------------

bool abAttributeFieldsAreSafe(const nlohmann::json& entry) {
    // An entry that is no object has no fields to check and passes here; judging it is left to the
    // caller.
    if (!entry.is_object()) return true;
    // A path or plcType that is missing or not a string is checked as an empty text, so a wrong
    // JSON type does not throw here.
    const std::pair<const char*, std::string> fields[] = {
        {"gateway", resolveGatewayAddress(entry)},
        {"path", entry.contains("path") && entry["path"].is_string() ? entry["path"].get<std::string>() : ""},
        {"plcType", entry.contains("plcType") && entry["plcType"].is_string() ? entry["plcType"].get<std::string>() : ""}};
    for (const auto& [field, value] : fields) {
        // Attributes are joined with '&', so a character of that kind inside a field could be
        // taken for the start of another attribute.
        if (isSafeAttributeValue(value)) continue;
        spdlog::error(
            "[DeviceConnectionManager] ab-eip {} holds characters outside letters, digits and . : , - _ [ ] (or is "
            "longer than 255) — skipping device.",
            field);
        return false;
    }
    return true;
}

void addAbDriver(DriverRegistry& registry) {
    registry.add("ab-eip", [](const std::string& key, const nlohmann::json& entry) -> std::unique_ptr<IDriver> {
        // Checked before the settings are read. An empty pointer from either step means that no
        // driver is made for this device.
        if (!abAttributeFieldsAreSafe(entry)) return nullptr;
        auto options = readAbSettings(key, entry);
        if (!options) return nullptr;
        return std::make_unique<ABDriver>(std::move(*options));
    });
}

}  // namespace arvane::drivers
