/*
 * Brings device readings into the write path, turns written values back into device form, and
 * drives outputs to their safe states. For a reading, the enable check and scaling run under the
 * shared provider lock; the result is then written through writeToProvider() with that lock
 * released, and noteTagRead() records the read even when no value was written. Safe states are
 * kept by normalised path under safeStateLock_, and are copied out of the table before the writes
 * begin.
 */
#include <cmath>
#include <limits>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

namespace {

using SharedLock = std::shared_lock<ReentrantSharedMutex>;

bool isNonFiniteNumber(const TagValue& v) noexcept {
    if (const auto* f = std::get_if<float>(&v)) return !std::isfinite(*f);
    if (const auto* d = std::get_if<double>(&v)) return !std::isfinite(*d);
    return false;
}

// NaN never equals itself, so plain comparison could not recognise a repeated bad reading. NaN
// matches NaN and an infinity matches one of the same sign, but a float never matches a double,
// because the variant index must agree.
bool sameNonFiniteKind(const TagValue& a, const TagValue& b) noexcept {
    if (a.index() != b.index() || !isNonFiniteNumber(a) || !isNonFiniteNumber(b)) return false;
    const double x = a.index() == 3 ? static_cast<double>(std::get<float>(a)) : std::get<double>(a);
    const double y = b.index() == 3 ? static_cast<double>(std::get<float>(b)) : std::get<double>(b);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::signbit(x) == std::signbit(y);
}

// A device tag counts as disabled when `Enabled` holds false or anything that
// is not a bool.
bool disabledBy(const std::optional<TagValue>& enabled) {
    return enabled && !(enabled->index() == 0 && std::get<bool>(*enabled));
}

const WriteContext kFromDevice{ChangeOrigin::DeviceReading, nullptr};
const WriteContext kFromSafeState{ChangeOrigin::SafeState, nullptr};

}  // namespace

// A reading that could not be turned into an engineering value: the tag keeps
// its last value, now with Bad quality, so no raw count is ever published as
// if it were scaled.
void TagManager::publishBadReading(const std::string& tagPath, const std::string& provider,
                                   const std::string& innerPath, TimePoint timestamp) {
    std::optional<TagSample> current;
    // A failed read leaves `current` empty, and the code below then falls back to setQuality(), so
    // the Bad mark is still attempted.
    try {
        SharedLock lk(providerLock_);
        if (auto* p = findLocked(provider)) current = p->readTag(innerPath);
    } catch (const std::exception& e) {
        spdlog::warn("[TagManager] Could not read '{}' after a failed scaling: {}", tagPath, e.what());
    }
    spdlog::warn("[TagManager] Scaling failed for a reading of '{}'; published with Bad quality.", tagPath);
    // Writing the stored value again, rather than changing only the quality, lets the reading's
    // timestamp go with it and takes the sample past the alarm hand-off.
    if (current) {
        writeToProvider(tagPath, provider, innerPath, TagSample{current->value, TagQuality::Bad, timestamp},
                        kFromDevice);
    } else {
        setQuality(tagPath, TagQuality::Bad);
    }
    noteTagRead(tagPath, provider, innerPath);
}

// Applies no deadband, unlike ingestReading(), and returns false only for a disabled tag. With an
// unknown provider the unscaled copy goes on to writeToProvider(), which throws.
bool TagManager::applyDeviceValue(const std::string& tagPath, const TagSample& raw, ChangeOrigin origin) {
    const auto [prov, inner] = parsePath(tagPath);
    TagSample copy = raw;
    bool disabled = false;
    bool scaleFailed = false;
    {
        SharedLock lk(providerLock_);
        if (auto* p = findLocked(prov)) {
            try {
                disabled = disabledBy(p->getProperty(inner, "Enabled"));
            } catch (const std::exception&) {
                // An `Enabled` flag that cannot be read counts as disabled, so the reading is not
                // written.
                disabled = true;
            }
            if (!disabled) {
                try {
                    p->scaleIncoming(inner, copy);
                } catch (const std::exception&) {
                    scaleFailed = true;
                }
            }
        }
    }
    if (disabled) {
        setQuality(tagPath, TagQuality::Bad);
        noteTagRead(tagPath, prov, inner);
        return false;
    }
    if (scaleFailed) {
        publishBadReading(tagPath, prov, inner, raw.timestamp);
        return true;
    }
    writeToProvider(tagPath, prov, inner, copy, WriteContext{origin, nullptr});
    noteTagRead(tagPath, prov, inner);
    return true;
}

bool TagManager::ingestReading(const std::string& tagPath, const TagSample& raw) {
    const auto [prov, inner] = parsePath(tagPath);
    TagSample copy = raw;
    ScalingConfig cfg;
    std::optional<TagValue> previous;
    // The case is chosen under the provider lock and acted on after its release. True means a
    // value or a Bad sample was written; false means the tag is disabled or the reading brought
    // nothing new.
    enum class Outcome { Evaluate, Disabled, Repeated, ScaleFailed, UnknownProvider } outcome = Outcome::Evaluate;
    {
        SharedLock lk(providerLock_);
        auto* p = findLocked(prov);
        if (p == nullptr) {
            outcome = Outcome::UnknownProvider;
        } else {
            try {
                if (disabledBy(p->getProperty(inner, "Enabled"))) {
                    outcome = Outcome::Disabled;
                    p->writeTagQuality(inner, TagQuality::Bad);
                } else {
                    cfg = p->scaleIncoming(inner, copy);
                    const bool nonFinite = isNonFiniteNumber(copy.value);
                    // The stored value is fetched only when the deadband or the repeat test needs
                    // it, which spares other readings a look-up.
                    if (cfg.deadband > 0.0 || nonFinite) {
                        const auto current = p->readTag(inner);
                        if (current) previous = current->value;
                        // A device stuck on NaN is written once and then dropped. The stored
                        // quality must already be Bad; otherwise the reading goes on, so that the
                        // downgrade in writeToProvider() can still take place.
                        if (nonFinite && current && current->quality == TagQuality::Bad &&
                            sameNonFiniteKind(current->value, copy.value)) {
                            outcome = Outcome::Repeated;
                        }
                    }
                }
            } catch (const std::exception&) {
                // `outcome` is set before writeTagQuality(), so a failure there still ends as
                // Disabled. An exception from any other step here ends as ScaleFailed.
                if (outcome != Outcome::Disabled) outcome = Outcome::ScaleFailed;
            }
        }
    }
    switch (outcome) {
        case Outcome::UnknownProvider:
            writeToProvider(tagPath, prov, inner, copy, kFromDevice);  // throws "Unknown Provider"
            return true;
        case Outcome::Disabled:
        case Outcome::Repeated:
            noteTagRead(tagPath, prov, inner);
            return false;
        case Outcome::ScaleFailed:
            publishBadReading(tagPath, prov, inner, raw.timestamp);
            return true;
        case Outcome::Evaluate: break;
    }
    if (!passesDeadband(cfg, previous, copy.value)) {
        noteTagRead(tagPath, prov, inner);
        return false;
    }
    writeToProvider(tagPath, prov, inner, copy, kFromDevice);
    noteTagRead(tagPath, prov, inner);
    return true;
}

// An unchanged raw value normally just refreshes the read mark. An exponential filter still moves
// towards a steady input, for instance 5, 7.5, 8.75 on the way from 0 to 10 with a weight of one
// half, so such a tag takes the full path.
bool TagManager::ingestUnchangedReading(const std::string& tagPath, const TagSample& raw) {
    std::pair<std::string, std::string> parts;
    bool filtered = false;
    try {
        parts = parsePath(tagPath);
        SharedLock lk(providerLock_);
        if (auto* p = findLocked(parts.first)) {
            const auto cfg = p->scalingConfig(parts.second);
            filtered = cfg && cfg->scaleMode == ScaleExponentialFilter;
        }
    } catch (const std::exception& e) {
        spdlog::debug("[TagManager] ingestUnchangedReading ignored for '{}': {}", tagPath, e.what());
        return false;
    }
    if (filtered) return ingestReading(tagPath, raw);
    noteTagRead(tagPath, parts.first, parts.second);
    return false;
}

std::optional<UnscaledValue> TagManager::toDeviceValue(const std::string& tagPath, const TagValue& value) const {
    const char* reason = nullptr;
    try {
        const auto [prov, inner] = parsePath(tagPath);
        SharedLock lk(providerLock_);
        const auto* p = findLocked(prov);
        if (p == nullptr) {
            reason = "unknown provider";
        } else if (auto result = p->unscaleForWrite(inner, value)) {
            return result;
        } else {
            // The extra read serves only to word the log line; the value is refused either way.
            reason = p->readTag(inner) ? "the value does not fit the device's data type" : "unknown tag";
        }
    } catch (const std::exception& e) {
        spdlog::warn("[TagManager] Device write to '{}' refused: {}", tagPath, e.what());
        return std::nullopt;
    }
    spdlog::warn("[TagManager] Device write to '{}' refused: {}", tagPath, reason);
    return std::nullopt;
}

void TagManager::setSafeState(const std::string& tagPath, const TagSample& sample) {
    std::lock_guard lk(safeStateLock_);
    // Keys are normalised here and in the look-ups, so different spellings of a path meet the same
    // entry.
    safeStates_[normaliseTagPath(tagPath)] = sample;
}

void TagManager::clearSafeStates() {
    std::lock_guard lk(safeStateLock_);
    safeStates_.clear();
}

void TagManager::replaceSafeStates(std::unordered_map<std::string, TagSample> byPath) {
    std::unordered_map<std::string, TagSample> table;
    table.reserve(byPath.size());
    for (auto& [path, sample] : byPath) table[normaliseTagPath(path)] = std::move(sample);
    // The new table is built before locking, so writers wait only for the swap. `table` is
    // declared before the lock and therefore frees the old entries after the unlock.
    std::lock_guard lk(safeStateLock_);
    safeStates_.swap(table);
}

void TagManager::driveSafeStatesForTags(const std::vector<std::string>& tagPaths) {
    std::unordered_map<std::string, TagSample> table;
    {
        // Copies the matches and unlocks before writing. The mutex is not recursive, so a
        // setSafeState() call made in response to a write would otherwise lock it twice on one
        // thread. Paths without a declared safe state are skipped.
        std::lock_guard lk(safeStateLock_);
        for (const auto& path : tagPaths) {
            auto key = normaliseTagPath(path);
            if (const auto it = safeStates_.find(key); it != safeStates_.end()) table[std::move(key)] = it->second;
        }
    }
    // The device is gone, so nothing confirms the safe value: it is published
    // with Bad quality rather than as a good reading.
    driveSafeState(table, " for " + std::to_string(tagPaths.size()) + " device tag(s)", TagQuality::Bad);
}

void TagManager::driveSafeStatesUnder(const std::string& prefix) {
    std::unordered_map<std::string, TagSample> table;
    {
        std::lock_guard lk(safeStateLock_);
        // An empty prefix selects the whole table.
        if (prefix.empty()) {
            table = safeStates_;
        } else {
            const std::string key = normaliseTagPath(prefix);
            for (const auto& [path, sample] : safeStates_) {
                if (path.compare(0, key.size(), key) == 0) table[path] = sample;
            }
        }
    }
    driveSafeState(table, prefix.empty() ? std::string{} : " for '" + prefix + "'");
}

void TagManager::driveSafeState(const std::unordered_map<std::string, TagSample>& table, const std::string& context,
                                std::optional<TagQuality> qualityOverride) {
    if (table.empty()) return;
    spdlog::warn(
        "[TagManager] Driving {} output tag(s) to declared safe-state{} (FINDING-024/ADR-098). Ultimate fail-safe "
        "remains a PLC responsibility.",
        table.size(), context);
    for (const auto& [path, stored] : table) {
        // Caught per tag, so one failed write does not keep the remaining outputs from their safe
        // state. The current time replaces the stored timestamp, and the declared quality applies
        // unless the caller overrides it. The order of the writes is unspecified.
        try {
            writeTag(path, TagSample{stored.value, qualityOverride.value_or(stored.quality), wallClockNow()},
                     kFromSafeState);
        } catch (const std::exception& e) {
            spdlog::error("[TagManager] Safe-state write to '{}' failed: {}", path, e.what());
        }
    }
}

}  // namespace arvane::core
