#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace arvane::core {
struct HistorianSettings;
struct HistorianConnectionSettings;
}  // namespace arvane::core

namespace arvane::historian {

class Historian;
class IHistorianBackend;

enum class TlsMode : std::int32_t { Off = 0, Prefer = 1, Require = 2, VerifyFull = 3, Invalid = 4 };

// Builds the historian from the project's historian section: the local
// buffer, the registry and one backend per connection. Opens nothing.
class HistorianFactory final {
public:
    static std::unique_ptr<Historian> create(const core::HistorianSettings& settings,
                                             const std::filesystem::path& bufferPath);
    // Always answers a backend: a name this build has no backend for gives one
    // that never connects, so its rows wait in the local buffer.
    static std::unique_ptr<IHistorianBackend> makeBackend(const core::HistorianConnectionSettings& connection,
                                                          const std::filesystem::path& baseDir);
};

// The TLS mode of a connection's `tls` text; logs an unknown text.
TlsMode tlsModeOf(const core::HistorianConnectionSettings& connection);
// 3306 for "mariadb", 5432 for "postgres" and "postgresql", else 0.
std::int32_t defaultPortFor(const std::string& backend);
// Empty: baseDir/arvane_history.db; absolute: unchanged; else below baseDir.
std::filesystem::path resolveSqlitePath(const std::string& dbPath, const std::filesystem::path& baseDir);

}  // namespace arvane::historian
