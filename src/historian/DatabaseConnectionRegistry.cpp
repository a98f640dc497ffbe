#include "historian/DatabaseConnectionRegistry.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/base/Clock.h"
#include "historian/SqliteBackend.h"
#include "historian/TimeWeighted.h"

namespace arvane::historian {

DatabaseConnectionRegistry::DatabaseConnectionRegistry(std::unique_ptr<SqliteBackend> buffer,
                                                       std::int64_t reconnectIntervalMs)
    : buffer_(std::move(buffer)), reconnectIntervalMs_(reconnectIntervalMs) {}

DatabaseConnectionRegistry::~DatabaseConnectionRegistry() { stop(); }

bool DatabaseConnectionRegistry::addConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend) {
    auto entry = std::make_unique<Connection>();
    entry->backend = std::move(backend);
    Connection* added = nullptr;
    {
        std::unique_lock lock(lock_);
        if (connections_.count(name) != 0) {
            lock.unlock();
            spdlog::warn("[DatabaseConnectionRegistry] addConnection: name '{}' already exists.", name);
            return false;
        }
        added = entry.get();
        connections_.emplace(name, std::move(entry));
    }
    if (!running_) {
        spdlog::info("[DatabaseConnectionRegistry] Connection '{}' registered.", name);
        return true;
    }
    std::shared_lock lock(lock_);
    added->available = added->backend->connect();
    if (added->available) {
        spdlog::info("[DatabaseConnectionRegistry] Hot-added connection '{}' opened.", name);
    } else {
        spdlog::warn("[DatabaseConnectionRegistry] Hot-added connection '{}' unavailable, buffering.", name);
    }
    return true;
}

bool DatabaseConnectionRegistry::replaceConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend,
                                                   std::string* error) {
    {
        std::shared_lock lock(lock_);
        if (connections_.count(name) == 0) {
            if (error != nullptr) *error = "unknown connection '" + name + "'";
            return false;
        }
    }
    if (!backend->connect()) {
        const std::string reason = "the new connection could not be opened: " + backend->describe();
        spdlog::warn("[DatabaseConnectionRegistry] replaceConnection '{}': {}; the existing backend stays.", name,
                     reason);
        if (error != nullptr) *error = reason;
        return false;
    }
    std::unique_ptr<IHistorianBackend> old;
    {
        std::unique_lock lock(lock_);
        const auto it = connections_.find(name);
        if (it == connections_.end()) {
            if (error != nullptr) *error = "unknown connection '" + name + "'";
            return false;
        }
        old = std::move(it->second->backend);
        it->second->backend = std::move(backend);
        it->second->available = true;
    }
    if (old) old->disconnect();
    spdlog::info("[DatabaseConnectionRegistry] Connection '{}' replaced.", name);
    return true;
}

void DatabaseConnectionRegistry::start() {
    if (running_) return;
    if (!buffer_ || !buffer_->connect()) {
        spdlog::critical("[DatabaseConnectionRegistry] Shared buffer failed to open. Cannot continue.");
        throw std::runtime_error("DatabaseConnectionRegistry: shared buffer failed to open");
    }
    std::shared_lock lock(lock_);
    for (auto& [name, c] : connections_) {
        c->available = c->backend->connect();
        if (c->available) {
            spdlog::info("[DatabaseConnectionRegistry] Connection '{}' opened.", name);
        } else {
            spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Buffering locally.", name);
        }
    }
    running_ = true;
    spdlog::info("[DatabaseConnectionRegistry] Started. {} connection(s) registered.", connections_.size());
}

void DatabaseConnectionRegistry::stop() {
    if (!running_.exchange(false)) return;
    {
        std::shared_lock lock(lock_);
        for (auto& [name, c] : connections_) {
            c->available = false;
            c->backend->disconnect();
        }
    }
    if (buffer_) buffer_->disconnect();
    spdlog::info("[DatabaseConnectionRegistry] Stopped.");
}

bool DatabaseConnectionRegistry::store(const std::string& name, std::span<const HistoryRecord> rows) {
    if (rows.empty()) return true;
    std::shared_lock lock(lock_);
    const auto it = connections_.find(name);
    if (it == connections_.end()) {
        spdlog::warn("[DatabaseConnectionRegistry] store(): unknown connection '{}'. Dropping {} record(s).", name,
                     rows.size());
        return true;
    }
    Connection& c = *it->second;
    if (c.available) {
        std::string failure;
        try {
            c.backend->store(rows);
            if (c.backend->isConnected()) return true;
            failure = "the backend disconnected";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        c.available = false;
        spdlog::error("[DatabaseConnectionRegistry] Connection '{}' store failed: {}. Buffering.", name, failure);
    }
    return buffer_->storeTagged(rows, name);
}

std::map<std::string, bool> DatabaseConnectionRegistry::connectionStatus() const {
    std::shared_lock lock(lock_);
    std::map<std::string, bool> out;
    for (const auto& [name, c] : connections_) out.emplace(name, c->available.load());
    return out;
}

DatabaseConnectionRegistry::PruneStep DatabaseConnectionRegistry::pruneExpiredStep(TimePoint cutoff,
                                                                                   std::uint64_t batchSize,
                                                                                   std::int64_t deadlineSteadyNs,
                                                                                   bool fullPass) {
    PruneStep step;
    if (batchSize == 0) return step;
    std::shared_lock lock(lock_);
    std::vector<IHistorianBackend*> targets;
    if (buffer_ && buffer_->isConnected()) targets.push_back(buffer_.get());
    for (const auto& [name, c] : connections_) {
        if (c->available) targets.push_back(c->backend.get());
    }
    if (targets.empty()) {
        pruneTarget_ = 0;
        return step;
    }
    std::size_t index = pruneTarget_ % targets.size();
    for (std::size_t done = 0; done < targets.size(); ++done) {
        while (true) {
            const std::uint64_t removed = targets[index]->pruneExpiredBatch(cutoff, batchSize, fullPass);
            if (removed == 0) break;
            step.removed += removed;
            if (core::steadyClockNow() >= deadlineSteadyNs) {
                pruneTarget_ = index;
                step.complete = false;
                return step;
            }
        }
        index = (index + 1) % targets.size();
    }
    pruneTarget_ = 0;
    return step;
}

const DatabaseConnectionRegistry::Connection& DatabaseConnectionRegistry::find(const std::string& name) const {
    const auto it = connections_.find(name);
    if (it == connections_.end()) {
        throw std::runtime_error("DatabaseConnectionRegistry: unknown connection '" + name + "'");
    }
    return *it->second;
}

std::optional<HistoryRecord> DatabaseConnectionRegistry::queryLatest(const std::string& name,
                                                                     const std::string& tagPath) const {
    std::shared_lock lock(lock_);
    const Connection& c = find(name);
    if (c.available) return c.backend->queryLatest(tagPath, "");
    return buffer_->queryLatest(tagPath, name);
}

std::vector<HistoryRecord> DatabaseConnectionRegistry::queryRange(const std::string& name, const std::string& tagPath,
                                                                  TimePoint from, TimePoint to,
                                                                  std::size_t maxRows) const {
    std::shared_lock lock(lock_);
    const Connection& c = find(name);
    if (c.available) return c.backend->queryRange(tagPath, from, to, "", maxRows);
    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Querying buffer for '{}'.", name, tagPath);
    return buffer_->queryRange(tagPath, from, to, name, maxRows);
}

std::vector<AggregatedBucket> DatabaseConnectionRegistry::queryAggregated(const std::string& name,
                                                                          const std::string& tagPath, TimePoint from,
                                                                          TimePoint to, std::int32_t buckets) const {
    std::shared_lock lock(lock_);
    const Connection& c = find(name);
    if (c.available) return c.backend->queryAggregated(tagPath, from, to, buckets, "");
    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Querying buffer (aggregated) for '{}'.",
                 name, tagPath);
    return buffer_->queryAggregated(tagPath, from, to, buckets, name);
}

std::vector<AggregatedBucket> DatabaseConnectionRegistry::queryTimeWeighted(const std::string& name,
                                                                            const std::vector<std::string>& paths,
                                                                            TimePoint from, TimePoint to,
                                                                            std::int32_t buckets,
                                                                            const TimeWeightedOptions& options) const {
    std::shared_lock lock(lock_);
    const Connection& c = find(name);
    if (c.available) return computeTimeWeighted(*c.backend, paths, from, to, buckets, "", options);
    spdlog::warn("[DatabaseConnectionRegistry] Connection '{}' unavailable. Querying buffer (time-weighted) for '{}'.",
                 name, paths.empty() ? std::string() : paths.front());
    return computeTimeWeighted(*buffer_, paths, from, to, buckets, name, options);
}

}  // namespace arvane::historian
