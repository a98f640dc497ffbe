/*
 * Reads and changes tag properties by full path and derives write checks, scaling, alarm and
 * history settings from them. In general a method splits the path with parsePath, takes
 * providerLock_ shared, finds the provider and passes the inner path on. Failures are turned into
 * a default that suits the question: a write check that cannot be read blocks the write, while an
 * alarm flag that cannot be read leaves evaluation on. Property names are first brought to their
 * schema spelling where setters and the single-property getter are involved. Write rate limits
 * stand apart: they live in limiter_ and are keyed by the normalised path.
 */
#include <array>
#include <mutex>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagPropertySchema.h"

namespace arvane::core {

namespace {
using SharedLock = std::shared_lock<ReentrantSharedMutex>;

// The properties a write checks, in the order of their slots.
enum CheckSlot : std::size_t { kReadOnly, kCanWrite, kEnabled, kRequiresSignature, kEngLow, kEngHigh, kCheckSlots };

// The order has to match CheckSlot, because writeChecks picks each result by slot number. The
// names use the schema spelling since readTagProperties hands them to the provider as they are.
// The static array is built once, not on each write.
const std::array<std::string, kCheckSlots>& checkNames() {
    static const std::array<std::string, kCheckSlots> names{"ReadOnly",          "CanWrite", "Enabled",
                                                             "RequiresSignature", "EngLow",   "EngHigh"};
    return names;
}

// An absent flag leaves the tag as it is; only a real bool can lift a
// restriction.
bool restricts(const std::optional<TagValue>& value, bool restrictive) {
    if (!value) return false;
    // Index 0 is the bool alternative. Any other type counts as a restriction whatever it holds,
    // so CanWrite stored as the integer 1 blocks a write just as false does.
    if (value->index() != 0) return true;
    return std::get<bool>(*value) == restrictive;
}
}  // namespace

SubscriptionId TagManager::subscribe(const std::string& tagPath, TagChangeCallback callback) {
    return bus_->subscribe(tagPath, std::move(callback));
}

SubscriptionId TagManager::subscribeToAll(TagChangeCallback callback) {
    return bus_->subscribeGlobal(std::move(callback));
}

void TagManager::unsubscribe(SubscriptionId id) { bus_->unsubscribe(id); }

// Four members are taken from the current reading, the others from the provider's stored
// properties. Only that second group turns a malformed path into nullopt.
std::optional<TagValue> TagManager::getTagProperty(const std::string& tagPath, const std::string& name) const {
    const std::string canonical = canonicalTagPropertyName(name);
    if (canonical == "value" || canonical == "Name" || canonical == "Quality" || canonical == "Timestamp") {
        const auto reading = readTag(tagPath);  // a malformed path throws here
        if (!reading) return std::nullopt;
        if (canonical == "value") return reading->value;
        if (canonical == "Quality") return TagValue{std::string(qualityName(reading->quality))};
        // The integer division drops the last six digits: 1700000000123456789 becomes
        // 1700000000123.
        if (canonical == "Timestamp") return TagValue{static_cast<std::int64_t>(reading->timestamp / 1'000'000)};
        // The name is what follows the last '/', or the ']' when the tag sits at the provider's
        // root: "[PLANT]Area/Pump" and "[PLANT]Pump" both give "Pump".
        auto cut = tagPath.rfind('/');
        if (cut == std::string::npos) cut = tagPath.rfind(']');
        return TagValue{cut == std::string::npos ? tagPath : tagPath.substr(cut + 1)};
    }
    try {
        const auto [prov, inner] = parsePath(tagPath);
        // The pointer from findLocked is used only while this lock is held, so the lock has to
        // outlive the provider call. The same pattern recurs in the methods below.
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        return p ? p->getProperty(inner, canonical) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A malformed path, an unknown provider and a tag without properties all give an empty list, so
// the caller cannot tell them apart.
PropertyList TagManager::getTagProperties(const std::string& tagPath) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        return p ? p->properties(inner) : PropertyList{};
    } catch (const std::exception&) {
        return {};
    }
}

// There is no catch here, so whatever parsePath or the provider throws reaches the caller; nullopt
// for an unknown provider is a separate outcome.
std::optional<SampleWithProperties> TagManager::readTagWithProperties(const std::string& tagPath) const {
    const auto [prov, inner] = parsePath(tagPath);
    SharedLock lk(providerLock_);
    const auto* p = findLocked(prov);
    return p ? p->readTagWithProperties(inner) : std::nullopt;
}

bool TagManager::hasCustomProperty(const std::string& tagPath, const std::string& name) const {
    // Schema names are matched without regard to case, so "readonly" is not custom even when the
    // tag stores a value for it.
    if (isKnownTagProperty(name)) return false;
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        return p && p->getProperty(inner, name).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

void TagManager::reportScalingProblem(const std::string& tagPath, const std::optional<ScalingConfig>& cfg) const {
    if (!cfg || cfg->errorCode == ScalingOk) return;
    // Picks which half of the configuration the log blames. An error on EngLow reports the
    // deadband as off, while one on RawLow with an unrelated code reports unscaled readings.
    const bool deadbandProblem = cfg->errorCode == BadDeadbandMode || cfg->errorCode == EngRangeEmpty ||
                                 cfg->errorKey == "EngLow" || cfg->errorKey == "EngHigh";
    spdlog::warn("[TagManager] Tag '{}': {} — {} until the tag's configuration is fixed.", tagPath,
                 scalingErrorMessage(cfg->errorCode, cfg->errorKey),
                 deadbandProblem ? "its deadband is off" : "readings pass through unscaled");
}

bool TagManager::setTagProperty(const std::string& tagPath, const std::string& name, const TagValue& value) {
    // Schema members are stored under their canonical spelling, so a flag
    // written as "readonly" is the ReadOnly every check reads.
    const std::string canonical = canonicalTagPropertyName(name);
    // Filled under the lock but reported after the try block has released it, so logging does not
    // hold up a writer waiting for providerLock_.
    std::optional<ScalingConfig> cfg;
    try {
        const auto [prov, inner] = parsePath(tagPath);
        // A shared lock is enough because the provider table does not change. It also lets other
        // threads into the same provider, so it does not serialise property changes.
        SharedLock lk(providerLock_);
        auto* p = findLocked(prov);
        if (p == nullptr || !p->setProperty(inner, canonical, value)) return false;
        // For other keys cfg stays empty and reportScalingProblem returns at once. A bad scaling
        // value is stored and logged, and the call still returns true.
        if (isScalingKey(canonical)) cfg = p->scalingConfig(inner);
    } catch (const std::exception&) {
        return false;
    }
    reportScalingProblem(tagPath, cfg);
    return true;
}

bool TagManager::applyPropertyChanges(const std::string& tagPath, const std::vector<PropertyChange>& changes) {
    // The input is const, so names are rewritten in a copy. Entries that differ only in case, such
    // as "engLow" and "EngLow", reach the provider under one name, in their given order.
    std::vector<PropertyChange> canonical = changes;
    for (auto& change : canonical) change.name = canonicalTagPropertyName(change.name);
    std::optional<ScalingConfig> cfg;
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        auto* p = findLocked(prov);
        if (p == nullptr || !p->applyPropertyChanges(inner, canonical)) return false;
        // Read once after the whole batch, so a range that is invalid only between two of its
        // changes, say RawLow before RawHigh, is not reported.
        cfg = p->scalingConfig(inner);
    } catch (const std::exception&) {
        return false;
    }
    reportScalingProblem(tagPath, cfg);
    return true;
}

bool TagManager::removeTagProperty(const std::string& tagPath, const std::string& name) {
    // Uses the spelling setTagProperty stores under, so removing "readonly" finds ReadOnly.
    const std::string canonical = canonicalTagPropertyName(name);
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        auto* p = findLocked(prov);
        return p && p->removeProperty(inner, canonical);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<ScalingConfig> TagManager::scalingFor(const std::string& tagPath) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        return p ? p->scalingConfig(inner) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Fills out[i] for names[i] with one provider call under one lock. False means an exception was
// caught. An unknown provider still gives true and leaves out untouched, so callers pass in empty
// optionals and see absent values.
bool TagManager::readTagProperties(const std::string& tagPath, std::span<const std::string> names,
                                   std::span<std::optional<TagValue>> out) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        if (const auto* p = findLocked(prov)) p->getProperties(inner, names, out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TagWriteChecks TagManager::writeChecks(const std::string& tagPath) const {
    std::array<std::optional<TagValue>, kCheckSlots> values;
    if (!readTagProperties(tagPath, checkNames(), values)) {
        // A flag that cannot be read does not grant anything.
        return TagWriteChecks{WriteBlock::ReadOnly, true, std::nullopt, std::nullopt};
    }
    TagWriteChecks checks;
    // Only the first restriction found is reported, in this order: a tag with ReadOnly true and
    // Enabled false gives WriteBlock::ReadOnly, not Disabled.
    if (restricts(values[kReadOnly], true))
        checks.block = WriteBlock::ReadOnly;
    else if (restricts(values[kCanWrite], false))
        checks.block = WriteBlock::CannotWrite;
    else if (restricts(values[kEnabled], false))
        checks.block = WriteBlock::Disabled;
    // Worked out separately from block, so a blocked tag can also ask for a signature.
    checks.requiresSignature = restricts(values[kRequiresSignature], true);
    checks.engLow = std::move(values[kEngLow]);
    checks.engHigh = std::move(values[kEngHigh]);
    return checks;
}

// The restrictive argument is the bool that limits the tag: true for a flag like ReadOnly, false
// for one like CanWrite. The spans wrap the single name and value in place, so no container is
// built.
bool TagManager::restrictiveFlag(const std::string& tagPath, const std::string& name, bool restrictive) const {
    std::optional<TagValue> value;
    if (!readTagProperties(tagPath, std::span(&name, 1), std::span(&value, 1)))
        return true;  // a flag that cannot be read does not grant anything
    return restricts(value, restrictive);
}

bool TagManager::requiresSignature(const std::string& tagPath) const { return writeChecks(tagPath).requiresSignature; }

// This and requiresSignature each repeat the full read of all slots. A caller that needs both
// answers gets them from the same moment with one writeChecks call.
WriteBlock TagManager::writePermissions(const std::string& tagPath) const { return writeChecks(tagPath).block; }

bool TagManager::isAlarmEvalEnabled(const std::string& tagPath) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        // No lock is held at this point; the overload takes providerLock_ itself.
        return isAlarmEvalEnabled(prov, inner);
    } catch (const std::exception&) {
        return true;
    }
}

bool TagManager::isAlarmEvalEnabled(const std::string& provider, const std::string& innerPath) const {
    try {
        SharedLock lk(providerLock_);
        const auto* p = findLocked(provider);
        if (p == nullptr) return true;
        // Asked on every write of an alarmed tag: the name is built once.
        static const std::string kAlarmEvalEnabled = "AlarmEvalEnabled";
        const auto flag = p->getProperty(innerPath, kAlarmEvalEnabled);
        // Only a real false switches evaluation off. A string "false" or an integer 0 leaves it
        // on, the reverse of how restricts treats values that are not bool.
        if (flag && flag->index() == 0) return std::get<bool>(*flag);
        return true;
    } catch (const std::exception&) {
        return true;
    }
}

void TagManager::setHistoryRoutingCallback(HistoryRoutingListener callback) {
    // Exclusive, so the stored callback and the listeners of the internal providers change
    // together as seen by anyone holding the shared lock.
    std::unique_lock lk(providerLock_);
    historyRouting_ = std::move(callback);
    for (const auto& entry : providers_) {
        if (auto* internal = dynamic_cast<InternalProvider*>(entry.second.get())) {
            internal->setHistoryRoutingListener(historyRouting_);
        }
    }
}

std::optional<HistoryReading> TagManager::readForHistory(const std::string& tagPath) const {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        // dynamic_cast of a null pointer gives null, so the one check below covers both an unknown
        // provider and one that is not internal.
        const auto* internal = dynamic_cast<const InternalProvider*>(findLocked(prov));
        if (internal == nullptr) return std::nullopt;
        auto s = internal->historySample(inner);
        if (!s) return std::nullopt;
        return HistoryReading{std::move(s->sample.value), s->sample.quality, s->sample.timestamp,
                              std::move(s->historyConnection)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool TagManager::setHistoryConnection(const std::string& tagPath, const std::string& connection) {
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        auto* p = findLocked(prov);
        return p && p->setHistoryConnection(inner, connection);
    } catch (const std::exception&) {
        return false;
    }
}

bool TagManager::setHistoryMaxInterval(const std::string& tagPath, std::int64_t seconds) {
    // Declared outside the try block so that p keeps hold of the provider for the call at the end,
    // which runs without providerLock_ taken here and lets its exceptions through.
    ProviderPtr p;
    std::string inner;
    try {
        auto parts = parsePath(tagPath);
        inner = std::move(parts.second);
        p = findShared(parts.first);
    } catch (const std::exception&) {
        return false;
    }
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    return internal && internal->setHistoryMaxInterval(inner, seconds);
}

void TagManager::configureWriteRateLimit(double writesPerSec) { limiter_.setDefault(writesPerSec); }

void TagManager::setWriteRateLimit(const std::string& tagPath, double writesPerSec) {
    // allowWrite looks up the same normalised form, so "[plant]Pump" and "[PLANT]Pump" share one
    // limit. The inner path stays case-sensitive.
    limiter_.setOverride(normaliseTagPath(tagPath), writesPerSec);
}

void TagManager::clearWriteRateOverrides() { limiter_.clearOverrides(); }

void TagManager::replaceWriteRateLimits(std::unordered_map<std::string, double> limitsByPath) {
    std::unordered_map<std::string, double> table;
    table.reserve(limitsByPath.size());
    // Paths that differ only in provider case fall on one key. The last one visited wins, and an
    // unordered_map promises no order.
    for (const auto& [path, cap] : limitsByPath) table[normaliseTagPath(path)] = cap;
    limiter_.replaceOverrides(std::move(table));
}

bool TagManager::allowWrite(const std::string& tagPath) {
    return limiter_.tryAcquire(normaliseTagPath(tagPath), steadyClockNow());
}

}  // namespace arvane::core
