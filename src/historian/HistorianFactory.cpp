#include "historian/HistorianFactory.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/config/ProjectConfig.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"

namespace arvane::historian {
namespace {

constexpr std::int64_t kReconnectIntervalMs = 30000;
constexpr std::int32_t kMaxRetentionDays = 36500;

// A server database this build cannot reach yet: it never connects, so the
// registry keeps its rows in the local buffer until a build that has the
// backend replays them.
class UnbuiltServerBackend final : public IHistorianBackend {
public:
    UnbuiltServerBackend(std::string type, std::string target) : type_(std::move(type)), target_(std::move(target)) {}
    std::string backendType() const override { return type_; }
    std::string describe() const override { return target_; }
    bool filtersByConnection() const override { return false; }
    bool connect() override {
        spdlog::error("[Historian] The {} history backend is not part of this build; rows for {} stay in the local "
                      "buffer.",
                      type_, target_);
        return false;
    }
    void disconnect() override {}
    bool isConnected() const override { return false; }
    bool reconnect() override { return connect(); }
    void store(std::span<const HistoryRecord>) override {}
    std::vector<HistoryRecord> queryRange(const std::string&, TimePoint, TimePoint, const std::string&,
                                          std::size_t) override {
        return {};
    }
    std::optional<HistoryRecord> queryLatest(const std::string&, const std::string&) override { return std::nullopt; }
    void pruneExpired(TimePoint) override {}
    std::uint64_t pruneExpiredBatch(TimePoint, std::uint64_t, bool) override { return 0; }
    std::vector<std::string> getAllPaths(const std::string&) override { return {}; }
    std::vector<AggregatedBucket> queryAggregated(const std::string&, TimePoint, TimePoint, std::int32_t,
                                                  const std::string&) override {
        return {};
    }
    std::vector<TextRow> runQuery(const std::string&) override { throw std::runtime_error(unavailable()); }
    std::vector<JsonRow> runQuery(const std::string&, const SqlParams&) override {
        throw std::runtime_error(unavailable());
    }
    std::int32_t runNonQuery(const std::string&) override { throw std::runtime_error(unavailable()); }
    std::int32_t runNonQuery(const std::string&, const SqlParams&) override { throw std::runtime_error(unavailable()); }

private:
    std::string unavailable() const { return "the " + type_ + " history backend is not part of this build"; }
    std::string type_;
    std::string target_;
};

}  // namespace

TlsMode tlsModeOf(const core::HistorianConnectionSettings& connection) {
    const std::string& t = connection.tls;
    if (t.empty() || t == "prefer") return TlsMode::Prefer;
    if (t == "off") return TlsMode::Off;
    if (t == "require") return TlsMode::Require;
    if (t == "verify-full") return TlsMode::VerifyFull;
    spdlog::error("[Historian] Connection '{}' has unknown tls value '{}' (expected off, prefer, require or "
                  "verify-full); it will NOT connect until this is fixed.",
                  connection.name, t);
    return TlsMode::Invalid;
}

std::int32_t defaultPortFor(const std::string& backend) {
    if (backend == "mariadb") return 3306;
    if (backend == "postgres" || backend == "postgresql") return 5432;
    return 0;
}

std::filesystem::path resolveSqlitePath(const std::string& dbPath, const std::filesystem::path& baseDir) {
    if (dbPath.empty()) return baseDir / "arvane_history.db";
    const std::filesystem::path p(dbPath);
    if (p.has_root_directory()) return p;
    return baseDir / p;
}

std::unique_ptr<IHistorianBackend> HistorianFactory::makeBackend(const core::HistorianConnectionSettings& connection,
                                                                 const std::filesystem::path& baseDir) {
    const std::string& backend = connection.backend;
    const bool mariadb = backend == "mariadb";
    const bool postgres = backend == "postgres" || backend == "postgresql";
    if (mariadb || postgres) {
        const std::int32_t port = connection.port < 1 ? defaultPortFor(backend) : connection.port;
        if (connection.username.empty()) {
            spdlog::warn("[Historian] Connection '{}' ({}) has no username — connection will likely fail. Set "
                         "historian.connections[].username.",
                         connection.name, mariadb ? "mariadb" : "postgres");
        }
        (void)tlsModeOf(connection);
        return std::make_unique<UnbuiltServerBackend>(
            mariadb ? "MariaDB" : "PostgreSQL",
            connection.host + ":" + std::to_string(port) + " (" + connection.database + ")");
    }
    if (backend != "sqlite") {
        spdlog::warn("[Historian] Connection '{}' specifies unknown backend '{}' — falling back to SQLite.",
                     connection.name, backend);
    }
    return std::make_unique<SqliteBackend>(resolveSqlitePath(connection.dbPath, baseDir).string());
}

std::unique_ptr<Historian> HistorianFactory::create(const core::HistorianSettings& settings,
                                                    const std::filesystem::path& bufferPath) {
    std::filesystem::path baseDir = bufferPath.parent_path();
    if (baseDir.empty()) baseDir = ".";
    auto registry = std::make_unique<DatabaseConnectionRegistry>(std::make_unique<SqliteBackend>(bufferPath.string()),
                                                                 kReconnectIntervalMs);
    if (settings.connections.empty()) {
        spdlog::info("[Historian] No historian config found. Using default SQLite connection.");
        registry->addConnection("default", std::make_unique<SqliteBackend>(resolveSqlitePath("", baseDir).string()));
    }
    for (const auto& connection : settings.connections) {
        if (connection.name.empty()) {
            spdlog::warn("[Historian] Skipping connection with empty name.");
            continue;
        }
        if (!registry->addConnection(connection.name, makeBackend(connection, baseDir))) continue;
        if (settings.singleConnectionForm) {
            spdlog::info("[Historian] Legacy backend config: registered as connection '{}' (type: {}).",
                         connection.name, connection.backend);
        } else {
            spdlog::info("[Historian] Registered connection '{}' (type: {}).", connection.name, connection.backend);
        }
    }
    const std::int32_t retentionDays = std::min(settings.retentionDays, kMaxRetentionDays);
    HistorianOptions options;
    options.flushIntervalMs = settings.flushIntervalMs;
    options.retentionHours = static_cast<std::int64_t>(retentionDays) * 24;
    spdlog::info("[Historian] Configured — {} connection(s), flushInterval={}ms, retention={}d.",
                 settings.connections.empty() ? std::size_t{1} : settings.connections.size(),
                 settings.flushIntervalMs, retentionDays);
    return std::make_unique<Historian>(std::move(registry), options);
}

}  // namespace arvane::historian
