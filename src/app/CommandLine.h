#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::app {

// An empty path or level means the option was not given (an option given
// with an empty value counts the same). Values are kept as written.
struct CommandLineOptions {
    std::filesystem::path configPath;
    std::filesystem::path dataDir;
    std::filesystem::path webDist;
    std::string logLevel;  // "", "debug", "info", "warn" or "error"
    bool validateConfig = false;
    bool allowMissingConfig = false;
    bool showVersion = false;
    bool showHelp = false;
};

struct ParsedCommandLine {
    CommandLineOptions options;
    std::optional<std::string> error;  // one line, no newline; set when parsing failed
};

// Skips the program name. Stops at the first -h/--help or -v/--version and at
// the first error. Prints nothing and touches nothing.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// The help text for `programName`, ending with one newline.
std::string usageText(std::string_view programName);

}  // namespace arvane::app
