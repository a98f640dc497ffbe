/*
 * Turns the project's historian settings into a ready-to-start history service. The path of the
 * local buffer file also fixes the data directory, below which the SQLite connection files are
 * placed. Each configured connection is checked and translated into a backend, which is then
 * handed over to the registry; the registry and the retention and flush numbers finally go into
 * the service. Bad settings do not throw here: depending on the problem they are logged and
 * replaced by a default, turned into a refusing backend, or skipped.
 */
#include "historian/HistorianFactory.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/config/ProjectConfig.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/MariaDbBackend.h"
#include "historian/PostgreSqlBackend.h"
#include "historian/RefusedBackend.h"
#include "historian/SqliteBackend.h"

namespace arvane::historian {
namespace {

// Short enough that rows buffered through an outage reach their server
// within half a minute of its return.
constexpr std::int64_t kReconnectIntervalMs = 10000;
// Caps retention at 36500 days, which is 876000 hours or about 3.15e18 ns, so the cutoff
// arithmetic in runRetention still fits a signed 64-bit number (limit about 9.2e18).
constexpr std::int32_t kMaxRetentionDays = 36500;

}  // namespace

// The comparison is exact and case-sensitive, so "Require" ends up as Invalid rather than as a
// weaker mode. An empty text counts as "prefer".
DbTlsMode tlsModeOf(const core::HistorianConnectionSettings& connection) {
    const std::string& t = connection.tls;
    if (t.empty() || t == "prefer") return DbTlsMode::Prefer;
    if (t == "off") return DbTlsMode::Off;
    if (t == "require") return DbTlsMode::Require;
    if (t == "verify-full") return DbTlsMode::VerifyFull;
    spdlog::error("[Historian] Connection '{}' has unknown tls value '{}' (expected off, prefer, require or "
                  "verify-full); it will NOT connect until this is fixed.",
                  connection.name, t);
    return DbTlsMode::Invalid;
}

std::int32_t defaultPortFor(const std::string& backend) {
    if (backend == "mariadb") return 3306;
    if (backend == "postgres" || backend == "postgresql") return 5432;
    return 0;
}

bool isKnownHistoryBackend(const std::string& backend) {
    return backend == "sqlite" || backend == "mariadb" || backend == "postgres" || backend == "postgresql";
}

// The checks look only at the text of the path and do not touch the disk. An empty optional means
// refused; the caller must not use a fallback path for it.
std::optional<std::filesystem::path> resolveSqlitePath(const std::string& dbPath,
                                                       const std::filesystem::path& baseDir) {
    if (dbPath.empty()) return baseDir / "arvane_history.db";
    // A NUL inside the string would cut the name short once it is passed on as a C string, so the
    // file opened would differ from the one checked here.
    if (dbPath.size() > 1024 || dbPath.find('\0') != std::string::npos) return std::nullopt;
    const std::filesystem::path p(dbPath);
    // Joining baseDir with a rooted path would discard baseDir altogether, so this has to be
    // refused before the `/` at the end.
    if (p.has_root_path()) return std::nullopt;
    // Compares whole path components, not substrings: "a/../b.db" is refused while "a..b.db" is
    // accepted.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    return baseDir / p;
}

// The two server backends are dealt with first and return from inside their block; whatever gets
// past it is built as SQLite, including a name that is not known.
std::unique_ptr<IHistorianBackend> HistorianFactory::makeBackend(const core::HistorianConnectionSettings& connection,
                                                                 const std::filesystem::path& baseDir) {
    const std::string& backend = connection.backend;
    const bool mariadb = backend == "mariadb";
    const bool postgres = backend == "postgres" || backend == "postgresql";
    if (mariadb || postgres) {
        // Zero and negative ports mean "not set" and take the backend's default, so a "mariadb"
        // connection with port 0 uses 3306.
        const std::int32_t port = connection.port < 1 ? defaultPortFor(backend) : connection.port;
        if (connection.username.empty()) {
            spdlog::warn("[Historian] Connection '{}' ({}) has no username — connection will likely fail. Set "
                         "historian.connections[].username.",
                         connection.name, mariadb ? "mariadb" : "postgres");
        }
        // Both server settings types share the ServerBackendSettings base, so one lambda fills
        // either. It captures by reference and must stay within this call.
        const auto fill = [&](ServerBackendSettings& s) {
            s.host = connection.host;
            s.port = port;
            s.database = connection.database;
            s.username = connection.username;
            s.password = connection.password;
            s.tls = tlsModeOf(connection);
            s.tlsCaPath = connection.tlsCaPath;
        };
        if (mariadb) {
            MariaDbSettings s;
            fill(s);
            return std::make_unique<MariaDbBackend>(std::move(s));
        }
        PostgreSqlSettings s;
        fill(s);
        return std::make_unique<PostgreSqlBackend>(std::move(s));
    }
    // Only warns and carries on: the connection's dbPath, or the default file when that is empty,
    // is used as for "sqlite".
    if (!isKnownHistoryBackend(backend)) {
        spdlog::warn("[Historian] Connection '{}' specifies unknown backend '{}' — falling back to SQLite.",
                     connection.name, backend);
    }
    const auto path = resolveSqlitePath(connection.dbPath, baseDir);
    if (!path) {
        // Kept registered, never connected: its tags' rows wait in the local
        // buffer instead of being dropped at every flush.
        spdlog::error("[Historian] Connection '{}' has a dbPath outside the data directory — it will NOT store "
                      "history until this is fixed; its rows are kept in the local buffer.",
                      connection.name);
        return std::make_unique<RefusedBackend>("sqlite", "the dbPath of '" + connection.name +
                                                              "' is outside the data directory");
    }
    return std::make_unique<SqliteBackend>(path->string());
}

std::unique_ptr<Historian> HistorianFactory::create(const core::HistorianSettings& settings,
                                                    const std::filesystem::path& bufferPath) {
    // A bare file name such as "buffer.db" has no parent path; "." then keeps the connection files
    // in the working directory.
    std::filesystem::path baseDir = bufferPath.parent_path();
    if (baseDir.empty()) baseDir = ".";
    auto registry = std::make_unique<DatabaseConnectionRegistry>(std::make_unique<SqliteBackend>(bufferPath.string()),
                                                                 kReconnectIntervalMs);
    // The default connection appears only when the list itself is empty. If entries exist but are
    // all skipped below, no default is added.
    if (settings.connections.empty()) {
        spdlog::info("[Historian] No historian config found. Using default SQLite connection.");
        registry->addConnection("default", std::make_unique<SqliteBackend>((baseDir / "arvane_history.db").string()));
    }
    for (const auto& connection : settings.connections) {
        if (connection.name.empty()) {
            spdlog::warn("[Historian] Skipping connection with empty name.");
            continue;
        }
        auto backend = makeBackend(connection, baseDir);
        // When the registry turns the connection down, the success message is skipped and the
        // remaining connections are still tried.
        if (!backend || !registry->addConnection(connection.name, std::move(backend))) continue;
        if (settings.singleConnectionForm) {
            spdlog::info("[Historian] Legacy backend config: registered as connection '{}' (type: {}).",
                         connection.name, connection.backend);
        } else {
            spdlog::info("[Historian] Registered connection '{}' (type: {}).", connection.name, connection.backend);
        }
    }
    // Only the upper end is limited. Zero or negative days become fewer than one hour, which
    // runRetention takes as "prune nothing".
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
