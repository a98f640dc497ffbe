/*
 * Holds the expected help text as a second, independent copy for the command-line test and the
 * process test. The raw string is compared byte for byte, so line breaks, indentation and the
 * final newline all count. Callers pass the program name through expectedUsage, which fills the
 * placeholder in a copy.
 */
#pragma once

#include <string>
#include <string_view>

namespace kordo_test {

// The help text exactly as users see it, "{}" standing for the program name.
inline constexpr std::string_view kUsageTemplate = R"USAGE(Usage: {} [options]

  --config <path>          Override the project file path (default: arvane_project.json
                           in ARVANE_DATA_DIR or the working directory).
  --data-dir <path>        Override ARVANE_DATA_DIR (base path for derived files).
  --web-dist <path>        Override ARVANE_WEB_DIST (built Vantrell bundle). Required by
                           any install whose working directory is not the repo root —
                           the config default 'web/dist' is relative.
  --log-level <level>      Console+file log level. One of: debug | info | warn | error.
  --validate-config        Parse the project file and exit (0 = OK, 2 = invalid).
  --allow-missing-config   Continue boot even when the project file is missing.
  -v, --version            Print version and exit.
  -h, --help               Show this help and exit.

Environment variables:
  ARVANE_DATA_DIR   Base directory for arvane_*.db, downloads/, logs/, etc.
  ARVANE_PROJECT    Full path to the project JSON file.
  ARVANE_LOG_PATH   Full path to the log file.
  ARVANE_JWT_SECRET Override the JWT signing secret (CI / sealed deployments). Must be
                   at least 32 bytes; a shorter one is ignored (with an error in the
                   log) and the generated secret in the data directory is used.
  ARVANE_WEB_DIST   Path to the built React frontend (web/dist). Overrides the
                   webDistPath value in the project config. Useful when running
                   Kordo from a build directory rather than the repo root.
)USAGE";

inline std::string expectedUsage(const std::string& programName) {
    std::string text(kUsageTemplate);
    // Only the first "{}" is replaced, and 2 is its length. With "./kordo-as-named" the first line
    // becomes "Usage: ./kordo-as-named [options]". The template must keep its placeholder: without
    // it find returns npos and replace throws std::out_of_range.
    text.replace(text.find("{}"), 2, programName);
    return text;
}

}  // namespace kordo_test
