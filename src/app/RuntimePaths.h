#pragma once

#include <filesystem>
#include <string_view>

#include "app/CommandLine.h"

namespace arvane::app {

// Where every file of the gateway lives. Resolving reads the environment and
// the working directory only: it creates nothing, checks nothing and keeps
// relative paths relative.
struct RuntimePaths {
    std::filesystem::path dataDir;
    std::filesystem::path projectPath;
    std::filesystem::path secretsPath;
    std::filesystem::path usersPath;
    std::filesystem::path refreshTokensPath;
    std::filesystem::path auditDbPath;
    std::filesystem::path historyBufferDbPath;
    std::filesystem::path historyDbPath;
    std::filesystem::path systemDbPath;
    std::filesystem::path alarmsDbPath;
    std::filesystem::path downloadsDir;
    std::filesystem::path reportOutputDir;
    std::filesystem::path assetsDir;
    std::filesystem::path uploadsDir;
    std::filesystem::path templatesDir;
    std::filesystem::path certsDir;
    std::filesystem::path logPath;
    std::filesystem::path firstBootTokenPath;
};

// The variable's value when it is set and not empty, else `fallback`.
std::filesystem::path pathFromEnvironment(const char* name, const std::filesystem::path& fallback);

RuntimePaths buildRuntimePaths(const std::filesystem::path& dataDir, const std::filesystem::path& projectPath,
                               const std::filesystem::path& logPath);

// Command line first, then ARVANE_DATA_DIR / ARVANE_PROJECT / ARVANE_LOG_PATH,
// then the working directory.
RuntimePaths resolveKordoPaths(const CommandLineOptions& options);

// The same rules without the command line, for components that are not
// handed the record.
RuntimePaths resolveRuntimePaths();

}  // namespace arvane::app
