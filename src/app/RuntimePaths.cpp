/*
 * Works out where the gateway's files live, in two stages. Resolving picks the data directory, the
 * project file and the log file from the command line, the environment and defaults; building then
 * derives the remaining paths from the data directory by fixed names. The data directory has to be
 * settled first, because the defaults of the other two hang off it.
 */
#include "app/RuntimePaths.h"

#include <cstdlib>

namespace arvane::app {

namespace fs = std::filesystem;

// The text is copied into a path at once, so the result does not depend on the environment's own
// buffer staying unchanged.
fs::path pathFromEnvironment(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return fs::path(value);
}

// The project and log paths are taken as given and may lie outside the data directory; the other
// files and folders are always placed under it.
RuntimePaths buildRuntimePaths(const fs::path& dataDir, const fs::path& projectPath, const fs::path& logPath) {
    RuntimePaths p;
    p.dataDir = dataDir;
    p.projectPath = projectPath;
    p.secretsPath = dataDir / "arvane_secrets.json";
    p.usersPath = dataDir / "arvane_users.json";
    p.refreshTokensPath = dataDir / "arvane_refresh_tokens.json";
    p.auditDbPath = dataDir / "arvane_audit.db";
    p.historyBufferDbPath = dataDir / "arvane_history_buffer.db";
    p.historyDbPath = dataDir / "arvane_history.db";
    p.systemDbPath = dataDir / "arvane_system.db";
    p.alarmsDbPath = dataDir / "arvane_alarms.db";
    p.downloadsDir = dataDir / "downloads";
    p.reportOutputDir = dataDir / "report-output";
    p.assetsDir = dataDir / "assets";
    p.uploadsDir = dataDir / "uploads";
    p.templatesDir = dataDir / "templates";
    p.certsDir = dataDir / "certs";
    p.logPath = logPath;
    p.firstBootTokenPath = dataDir / "arvane_first_boot.txt";
    return p;
}

RuntimePaths resolveKordoPaths(const CommandLineOptions& options) {
    // The working directory is read only when nothing else names the data directory.
    const fs::path dataDir = !options.dataDir.empty()
                                 ? options.dataDir
                                 : pathFromEnvironment("ARVANE_DATA_DIR", {});
    // The fallback makes the directory absolute, whereas a relative one from a flag or variable
    // stays relative.
    const fs::path resolvedDataDir = dataDir.empty() ? fs::current_path() : dataDir;
    // ARVANE_PROJECT outranks the default built from --data-dir. With "--data-dir /srv/a" and no
    // variable set, the result is /srv/a/arvane_project.json.
    const fs::path projectPath = !options.configPath.empty()
                                     ? options.configPath
                                     : pathFromEnvironment("ARVANE_PROJECT", resolvedDataDir / "arvane_project.json");
    // No flag names the log file, so the variable is the only way to move it out of the data
    // directory's logs folder.
    const fs::path logPath = pathFromEnvironment("ARVANE_LOG_PATH", resolvedDataDir / "logs" / "arvane_kordo.log");
    return buildRuntimePaths(resolvedDataDir, projectPath, logPath);
}

RuntimePaths resolveRuntimePaths() { return resolveKordoPaths(CommandLineOptions{}); }

}  // namespace arvane::app
