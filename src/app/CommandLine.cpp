/*
 * Turns the argument vector into a CommandLineOptions record and holds the help text that
 * describes the same flags. Parsing is one left-to-right pass: switches set a boolean, value flags
 * also consume the next word, and everything else ends the pass with an error. The outcome comes
 * back as a record rather than an exception or printed text, so the caller picks the stream and
 * the exit status. A flag added to the parser has to be added to the help text by hand, since
 * nothing ties the two together.
 */
#include "app/CommandLine.h"

#include <array>

#include <fmt/format.h>

namespace arvane::app {
namespace {

// The accepted spellings are repeated in the error message below and in the help text, so a new
// level has to be added in all three places.
constexpr std::array<std::string_view, 4> kLogLevels{"debug", "info", "warn", "error"};

// Compares whole words with case, so "warn" passes while "WARN", "warning" and an empty string do
// not.
bool isLogLevel(std::string_view text) {
    for (auto level : kLogLevels)
        if (text == level) return true;
    return false;
}

// Keeps the options gathered before the bad word next to the error, so a caller has to test the
// error before it uses them.
ParsedCommandLine failure(CommandLineOptions options, std::string error) {
    return ParsedCommandLine{std::move(options), std::move(error)};
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLineOptions options;
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as an empty word, because building a string_view from a null
        // pointer is undefined. The empty word matches no flag and ends as an unknown argument.
        const std::string_view word = argv[i] ? argv[i] : "";
        if (word == "-h" || word == "--help") {
            options.showHelp = true;
            // Returning here leaves later words unread: "--help --bogus" succeeds, while "--bogus
            // --help" fails on its first word.
            return {options, std::nullopt};
        }
        if (word == "-v" || word == "--version") {
            options.showVersion = true;
            return {options, std::nullopt};
        }
        if (word == "--validate-config") {
            options.validateConfig = true;
            continue;
        }
        if (word == "--allow-missing-config") {
            options.allowMissingConfig = true;
            continue;
        }
        // Flags match only as whole words, so "--config=a.json" is an unknown argument. When a
        // flag is repeated, the last value wins.
        if (word == "--config" || word == "--data-dir" || word == "--web-dist" || word == "--log-level") {
            // With argc 2 and "--config" at index 1, 1 + 1 >= 2 holds, so the missing value is
            // reported before argv is read past its last word.
            if (i + 1 >= argc) return failure(options, fmt::format("flag '{}' requires a value", word));
            // The increment is complete before argv[i] is read again, so both reads see the same
            // word. That word is taken whatever it looks like: "--config --help" sets the path to
            // "--help".
            const std::string_view value = argv[++i] ? argv[i] : "";
            if (word == "--config") {
                options.configPath = std::filesystem::path(value);
            } else if (word == "--data-dir") {
                options.dataDir = std::filesystem::path(value);
            } else if (word == "--web-dist") {
                options.webDist = std::filesystem::path(value);
            } else {
                if (!isLogLevel(value)) {
                    return failure(options, fmt::format(
                        "invalid --log-level '{}' (expected: debug | info | warn | error)", value));
                }
                options.logLevel = std::string(value);
            }
            continue;
        }
        return failure(options, fmt::format("unknown argument '{}'", word));
    }
    return {options, std::nullopt};
}

std::string usageText(std::string_view programName) {
    // The whole text is a format string with one placeholder, so a literal brace added to it would
    // have to be doubled.
    return fmt::format(
        "Usage: {} [options]\n"
        "\n"
        "  --config <path>          Override the project file path (default: arvane_project.json\n"
        "                           in ARVANE_DATA_DIR or the working directory).\n"
        "  --data-dir <path>        Override ARVANE_DATA_DIR (base path for derived files).\n"
        "  --web-dist <path>        Override ARVANE_WEB_DIST (built Vantrell bundle). Required by\n"
        "                           any install whose working directory is not the repo root —\n"
        "                           the config default 'web/dist' is relative.\n"
        "  --log-level <level>      Console+file log level. One of: debug | info | warn | error.\n"
        "  --validate-config        Parse the project file and exit (0 = OK, 2 = invalid).\n"
        "  --allow-missing-config   Continue boot even when the project file is missing.\n"
        "  -v, --version            Print version and exit.\n"
        "  -h, --help               Show this help and exit.\n"
        "\n"
        "Environment variables:\n"
        "  ARVANE_DATA_DIR   Base directory for arvane_*.db, downloads/, logs/, etc.\n"
        "  ARVANE_PROJECT    Full path to the project JSON file.\n"
        "  ARVANE_LOG_PATH   Full path to the log file.\n"
        "  ARVANE_JWT_SECRET Override the JWT signing secret (CI / sealed deployments). Must be\n"
        "                   at least 32 bytes; a shorter one is ignored (with an error in the\n"
        "                   log) and the generated secret in the data directory is used.\n"
        "  ARVANE_WEB_DIST   Path to the built React frontend (web/dist). Overrides the\n"
        "                   webDistPath value in the project config. Useful when running\n"
        "                   Kordo from a build directory rather than the repo root.\n",
        programName);
}

}  // namespace arvane::app
