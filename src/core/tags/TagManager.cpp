/*
 * Routes tag operations to providers registered by upper-cased name, the part of a path between
 * the brackets. A value write passes through parsePath() and writeToProvider(), which marks a
 * non-finite value Bad, stores it through the provider and then offers the number to the alarm
 * evaluator. Reads and writes hold providerLock_ shared while they use a provider's raw pointer;
 * tag registration and the bulk start-up steps keep a shared_ptr and work with the lock released.
 * Tags already warned about for NaN or infinity are recorded under a mutex of their own.
 */
#include "core/tags/TagManager.h"

#include <cmath>
#include <limits>
#include <shared_mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "core/tags/IAlarmEvaluator.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

namespace {

using SharedLock = std::shared_lock<ReentrantSharedMutex>;
constexpr std::size_t kMaxNonFiniteWarnings = 4096;

// NaN fails every ordered comparison, so negating `<= max` catches it along with both infinities:
// for -inf, fabs gives inf, inf <= max is false, and the result is true.
bool isNonFinite(const TagValue& v) noexcept {
    if (const auto* f = std::get_if<float>(&v)) return !(std::fabs(*f) <= std::numeric_limits<float>::max());
    if (const auto* d = std::get_if<double>(&v)) return !(std::fabs(*d) <= std::numeric_limits<double>::max());
    return false;
}

// The case numbers are positions in the TagValue variant. If its alternatives are reordered,
// std::get throws inside this noexcept function and the process terminates. Types without a
// numeric form give nullopt, which keeps them away from the alarm evaluator.
std::optional<double> alarmNumber(const TagValue& v) noexcept {
    switch (v.index()) {
        case 0: return std::get<bool>(v) ? 1.0 : 0.0;
        case 1: return static_cast<double>(std::get<std::int32_t>(v));
        case 2: return static_cast<double>(std::get<std::int64_t>(v));
        case 3: return static_cast<double>(std::get<float>(v));
        case 4: return std::get<double>(v);
        default: return std::nullopt;
    }
}

}  // namespace

TagManager::TagManager(std::unique_ptr<InternalProvider> defaultProvider, std::unique_ptr<EventBus> bus)
    : owned_(std::move(defaultProvider)), bus_(std::move(bus)) {
    // The map's share never frees the provider: owned_ alone decides its life.
    providers_["DEFAULT"] = ProviderPtr(owned_.get(), [](ITagProvider*) {});
    spdlog::info("[TagManager] Initialized with [DEFAULT] provider.");
}

// providers_ is declared before owned_, so the map is destroyed after the default provider; the
// no-op deleter keeps that from freeing it twice.
TagManager::~TagManager() = default;

// The caller must hold providerLock_ for as long as it uses the result, because registerProvider()
// may drop the provider behind this uncounted pointer. The name must already be upper-cased.
ITagProvider* TagManager::findLocked(const std::string& upperName) const {
    const auto it = providers_.find(upperName);
    return it == providers_.end() ? nullptr : it->second.get();
}

// Copies the share under the lock, so a replaced provider stays alive until its user is done. The
// [DEFAULT] share owns nothing and is good only while the manager exists.
TagManager::ProviderPtr TagManager::findShared(const std::string& upperName) const {
    SharedLock lk(providerLock_);
    const auto it = providers_.find(upperName);
    return it == providers_.end() ? nullptr : it->second;
}

std::shared_ptr<ITagProvider> TagManager::provider(const std::string& name) const {
    return findShared(upperAscii(name));
}

std::vector<TagManager::ProviderPtr> TagManager::allProviders() const {
    SharedLock lk(providerLock_);
    std::vector<ProviderPtr> out;
    out.reserve(providers_.size());
    for (const auto& entry : providers_) out.push_back(entry.second);
    return out;
}

void TagManager::registerProvider(const std::string& name, std::shared_ptr<ITagProvider> provider) {
    const std::string upper = upperAscii(name);
    std::unique_lock lk(providerLock_);
    if (historyRouting_) {
        if (auto* internal = dynamic_cast<InternalProvider*>(provider.get())) {
            internal->setHistoryRoutingListener(historyRouting_);
        }
    }
    // The sum over providers must still move when a provider is replaced by
    // one that has counted less.
    auto& slot = providers_[upper];
    // Carries the old count over before the slot is overwritten. With registrations_ at 3 and an
    // old provider at 10 the two add up to 13; a replacement at 0 gives 3 + 10 + 1 + 0 = 14, so a
    // caller comparing versions still sees a change.
    if (slot) registrations_ += slot->structureVersion();
    ++registrations_;
    slot = std::move(provider);
    spdlog::info("[TagManager] Registered provider: {}", upper);
}

std::uint64_t TagManager::structureVersion() const {
    SharedLock lk(providerLock_);
    std::uint64_t version = registrations_;
    for (const auto& entry : providers_) version += entry.second->structureVersion();
    return version;
}

void TagManager::registerTagInProvider(const std::string& provider, const std::string& path,
                                       const TagSample& initial, bool persistent,
                                       const std::string& historyConnection, RegistrationMode mode) {
    const std::string upper = upperAscii(provider);
    const ProviderPtr p = findShared(upper);
    if (!p) {
        spdlog::error("[TagManager] Registration failed - Unknown provider: {}", upper);
        throw std::invalid_argument("registerTagInProvider: unknown provider: " + upper);
    }
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    if (internal == nullptr) {
        spdlog::error("[TagManager] Registration failed - Provider {} is not Internal.", upper);
        throw std::runtime_error("registerTagInProvider: provider is not an InternalProvider: " + upper);
    }
    // Only a tag that did not exist before counts; re-registration refreshes.
    if (internal->registerTag(path, initial, persistent, historyConnection, mode)) ++registeredTags_;
}

void TagManager::createTag(const std::string& provider, const std::string& path, const TagSample& initial,
                           bool persistent, const std::string& historyConnection) {
    registerTagInProvider(provider, path, initial, persistent, historyConnection, RegistrationMode::KeepLive);
    spdlog::info("[TagManager] Created tag '[{}]{}'.", provider, path);
}

// "[plc1]area/pump" has its ']' at index 5: four characters from index 1 become "PLC1", and the
// rest from index 6 is "area/pump" with its case kept. The first ']' ends the name. Either part
// may be empty, as both are for "[]", without an error here.
std::pair<std::string, std::string> TagManager::parsePath(const std::string& tagPath) const {
    if (tagPath.empty() || tagPath[0] != '[') {
        spdlog::error("[TagManager] Invalid tag path (must start with '['): {}", tagPath);
        throw std::invalid_argument("Invalid tag path - must start with [Provider]: " + tagPath);
    }
    const auto close = tagPath.find(']');
    if (tagPath.size() < 2 || close == std::string::npos) {
        spdlog::error("[TagManager] Invalid tag path (missing closing bracket): {}", tagPath);
        throw std::invalid_argument("Invalid tag path - missing closing bracket: " + tagPath);
    }
    return {upperAscii(std::string_view(tagPath).substr(1, close - 1)), tagPath.substr(close + 1)};
}

// An unknown provider gives nullopt and a warning, while a malformed path is logged and rethrown;
// tagExists() relies on that exception type to answer false.
std::optional<TagSample> TagManager::readTag(const std::string& tagPath) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        if (p == nullptr) {
            spdlog::warn("[TagManager] Read failed - Unknown Provider: {}", prov);
            return std::nullopt;
        }
        return p->readTag(inner);
    } catch (const std::exception& e) {
        spdlog::error("[TagManager] readTag exception for path {}: {}", tagPath, e.what());
        throw;
    }
}

bool TagManager::tagExists(const std::string& tagPath) const {
    try {
        return readTag(tagPath).has_value();
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool TagManager::requiresWitness(const std::string& tagPath) const {
    return restrictiveFlag(tagPath, "RequireWitness", true);
}

std::optional<TimePoint> TagManager::lastTagReadAt(const std::string& tagPath) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        return p ? p->lastTagReadAt(inner) : std::nullopt;
    } catch (const std::exception& e) {
        spdlog::debug("[TagManager] lastTagReadAt ignored for '{}': {}", tagPath, e.what());
        return std::nullopt;
    }
}

TagWriteResult TagManager::writeTag(const std::string& tagPath, const TagSample& sample, const WriteContext& context) {
    const auto [prov, inner] = parsePath(tagPath);
    return writeToProvider(tagPath, prov, inner, sample, context);
}

// `provider` and `innerPath` choose what is written, while `tagPath` is the key for logs and the
// non-finite record, so they must describe the same tag. `provider` must already be upper-cased,
// as parsePath() returns it.
TagWriteResult TagManager::writeToProvider(const std::string& tagPath, const std::string& provider,
                                         const std::string& innerPath, const TagSample& sample,
                                         const WriteContext& context) {
    const TagSample* effective = &sample;
    TagSample bad;
    if (isNonFinite(sample.value)) {
        if (sample.quality != TagQuality::Bad) {
            bad = sample;
            bad.quality = TagQuality::Bad;
            effective = &bad;
        }
        guardNonFinite(tagPath);
    } else if (warningCount_.load(std::memory_order_relaxed) != 0) {
        // Reached only while some tag is on record, so ordinary writes do not touch
        // nonFiniteLock_. Once a tag is taken off, its next NaN is logged again.
        clearNonFiniteWarning(tagPath);
    }
    TagWriteResult outcome = TagWriteResult::Stored;
    try {
        SharedLock lk(providerLock_);
        auto* p = findLocked(provider);
        if (p == nullptr) {
            spdlog::error("[TagManager] Write failed - Unknown Provider: {}", provider);
            throw std::invalid_argument("Unknown Provider: " + provider);
        }
        outcome = p->writeTagFrom(innerPath, *effective, context);
    } catch (const std::exception& e) {
        spdlog::error("[TagManager] writeTag exception for path {}: {}", tagPath, e.what());
        throw;
    }
    // Runs after the provider call returned without throwing and with providerLock_ released. The
    // outcome is not consulted, so a value that is live but NotSaved still goes to the alarms.
    handOffToAlarms(tagPath, provider, innerPath, *effective);
    return outcome;
}

void TagManager::handOffToAlarms(const std::string& tagPath, const std::string& provider,
                                 const std::string& innerPath, const TagSample& sample) {
    // Loaded once, so the null test and the call use the same pointer even if setAlarmManager()
    // runs meanwhile.
    IAlarmEvaluator* alarms = alarms_.load();
    if (alarms == nullptr) return;
    const auto number = alarmNumber(sample.value);
    if (!number) return;
    // Reuses the caller's path when its provider is already upper-cased. For "[PLC1]a" and "PLC1",
    // size 7 exceeds 5, the name matches from index 1 and ']' sits at index 5; "[plc1]a" fails the
    // comparison and is composed afresh.
    const bool canonical = tagPath.size() > provider.size() + 1 && tagPath[0] == '[' &&
                           tagPath.compare(1, provider.size(), provider) == 0 && tagPath[provider.size() + 1] == ']';
    const std::string alarmPath = canonical ? tagPath : composeTagPath(provider, innerPath);
    // Lets the evaluator look up the enable flag only when it needs it. `asked` holds references
    // and lives on this stack frame, so the callback must not be used after onTagWrite() returns.
    struct Asked {
        const TagManager* self;
        const std::string& provider;
        const std::string& innerPath;
    } const asked{this, provider, innerPath};
    alarms->onTagWrite(
        alarmPath, *number, sample.quality == TagQuality::Bad,
        [](const void* context) {
            const auto* a = static_cast<const Asked*>(context);
            return a->self->isAlarmEvalEnabled(a->provider, a->innerPath);
        },
        &asked);
}

void TagManager::guardNonFinite(const std::string& tagPath) {
    bool warnPath = false;
    bool warnSuppressed = false;
    {
        // Decides under the lock but logs after it, so a slow log sink does not hold up other
        // writers.
        std::lock_guard lk(nonFiniteLock_);
        if (nonFiniteWarned_.size() < kMaxNonFiniteWarnings) {
            if (nonFiniteWarned_.insert(tagPath).second) {
                warningCount_.store(nonFiniteWarned_.size());
                warnPath = true;
            }
        } else if (nonFiniteWarned_.count(tagPath) == 0 && !suppressed_) {
            // With the set full, a tag already in it stays silent; the first new one brings a
            // single general notice.
            suppressed_ = true;
            warnSuppressed = true;
        }
    }
    if (warnPath) {
        spdlog::warn("[TagManager] '{}' received NaN or Infinity; committed with Bad quality (logged once per tag)",
                     tagPath);
    }
    if (warnSuppressed) spdlog::warn("[TagManager] further non-finite warnings suppressed");
}

// When a full set drops from 4096 to 4095, suppressed_ is reset: the next new tag gets its own
// warning and fills the set again, and the one after that brings a fresh notice.
void TagManager::clearNonFiniteWarning(const std::string& tagPath) {
    std::lock_guard lk(nonFiniteLock_);
    nonFiniteWarned_.erase(tagPath);
    warningCount_.store(nonFiniteWarned_.size());
    if (nonFiniteWarned_.size() < kMaxNonFiniteWarnings) suppressed_ = false;
}

// Best effort: a malformed path or a provider exception ends in a debug line, and an unknown
// provider in silence. The value goes straight to the provider, without the non-finite and alarm
// steps of writeToProvider().
void TagManager::commandWriteTag(const std::string& tagPath, const TagValue& value, const WriteContext& context) {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        if (auto* p = findLocked(prov))
            p->commandWriteTagFrom(inner, TagSample{value, TagQuality::Good, wallClockNow()}, context);
    } catch (const std::exception& e) {
        spdlog::debug("[TagManager] commandWriteTag ignored for '{}': {}", tagPath, e.what());
    }
}

void TagManager::setQuality(const std::string& tagPath, TagQuality quality) {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        auto* p = findLocked(prov);
        if (p == nullptr) return;
        if (quality == TagQuality::Good) {
            // A non-finite value keeps Bad quality.
            const auto current = p->readTag(inner);
            if (current && isNonFinite(current->value)) return;
        }
        p->writeTagQuality(inner, quality);
    } catch (const std::exception& e) {
        spdlog::debug("[TagManager] setQuality ignored for '{}': {}", tagPath, e.what());
    }
}

void TagManager::noteTagRead(const std::string& tagPath) {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        noteTagRead(tagPath, prov, inner);
    } catch (const std::exception& e) {
        spdlog::debug("[TagManager] noteTagRead ignored for '{}': {}", tagPath, e.what());
    }
}

void TagManager::noteTagRead(const std::string& tagPath, const std::string& provider, const std::string& innerPath) {
    try {
        SharedLock lk(providerLock_);
        if (auto* p = findLocked(provider)) p->noteLiveRead(innerPath);
    } catch (const std::exception& e) {
        spdlog::debug("[TagManager] noteTagRead ignored for '{}': {}", tagPath, e.what());
    }
}

void TagManager::replayHistoryRouting() {
    for (const auto& p : allProviders()) {
        if (auto* internal = dynamic_cast<InternalProvider*>(p.get())) internal->replayHistoryRouting();
    }
}

void TagManager::loadPersistedValues() {
    for (const auto& p : allProviders()) {
        // Skipping loaded providers keeps a second call from loading saved values again over live
        // ones.
        if (auto* internal = dynamic_cast<InternalProvider*>(p.get()); internal && !internal->isLoaded()) {
            internal->loadPersisted();
        }
    }
}

// The default provider's store is the source of the rows, so that provider is left out of the
// loop, and without it there is nothing to migrate from.
void TagManager::migrateMemoryRows() {
    const auto list = allProviders();
    InternalProvider* shared = nullptr;
    for (const auto& p : list) {
        auto* internal = dynamic_cast<InternalProvider*>(p.get());
        if (internal && internal->getName() == "DEFAULT") {
            shared = internal;
            break;
        }
    }
    if (shared == nullptr) return;
    const auto defaultPersistent = shared->persistentPathsCopy();
    PersistenceStore& sharedStore = shared->persistenceStore();
    for (const auto& p : list) {
        auto* internal = dynamic_cast<InternalProvider*>(p.get());
        if (internal == nullptr || internal == shared) continue;
        // Filled in by the call and fresh for each provider. Ambiguous rows alone log nothing.
        std::int32_t migrated = 0, ambiguous = 0, notMigrated = 0;
        internal->migrateFromSharedStore(sharedStore, defaultPersistent, migrated, ambiguous, notMigrated);
        if (migrated > 0 || notMigrated > 0) {
            spdlog::info(
                "[PersistenceStore] Migrated {} memory rows for '{}' from the shared store ({} ambiguous left in "
                "place, {} not migrated: copy unconfirmed)",
                migrated, internal->getName(), ambiguous, notMigrated);
        }
    }
}

}  // namespace arvane::core
