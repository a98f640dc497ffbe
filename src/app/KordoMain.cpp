#include "app/KordoMain.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "app/CommandLine.h"
#include "app/ProjectFileCheck.h"
#include "app/RuntimePaths.h"
#include "app/bootstrap/KordoBootstrap.h"
#include "core/base/Logging.h"
#include "core/base/Shutdown.h"
#include "core/base/Version.h"

namespace arvane::app {
namespace {

// Parse errors name the program by this fixed name, whatever it was started as.
constexpr const char* kExecutableName = "kordo";

int validateProjectFile(const RuntimePaths& paths) {
    const std::string project = paths.projectPath.string();
    const ProjectFileCheck check = checkProjectFile(paths.projectPath);
    switch (check.status) {
        case ProjectFileStatus::Loaded:
            spdlog::info("[Kordo] --validate-config: '{}' parsed OK.", project);
            return 0;
        case ProjectFileStatus::Missing:
            spdlog::error("[Kordo] --validate-config: '{}' is missing.", project);
            return 2;
        case ProjectFileStatus::Unparseable:
            spdlog::error("[Kordo] --validate-config: '{}' is unparseable: {}", project, check.errorText);
            return 2;
    }
    return 2;
}

// The web server sizes its connection cap from the descriptors the process
// may open; the soft limit a shell hands down (often 1,024) is raised to the
// hard one so that the cap is not a few hundred connections.
void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        spdlog::warn("[Kordo] Could not raise the open-file limit from {}", static_cast<unsigned long long>(before));
        return;
    }
    spdlog::info("[Kordo] Open-file limit raised from {} to {}", static_cast<unsigned long long>(before),
                 limit.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                                 : std::to_string(static_cast<unsigned long long>(limit.rlim_max)));
}

int runGateway(const CommandLineOptions& options, const RuntimePaths& paths) {
    raiseFileLimit();
    {
        app::KordoBootstrap bootstrap(options, paths);
        if (const auto failure = bootstrap.run()) {
            spdlog::critical("[Kordo] Bootstrap failed: {}", *failure);
            return 1;
        }
        core::waitForShutdown();
        bootstrap.shutdown();
    }
    spdlog::info("[Kordo] Kordo stopped cleanly.");
    spdlog::default_logger()->flush();
    return 0;
}

}  // namespace

int runKordo(int argc, char** argv) {
    const std::string invokedAs = (argc > 0 && argv[0] != nullptr) ? argv[0] : kExecutableName;

    const ParsedCommandLine parsed = parseCommandLine(argc, argv);
    if (parsed.error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for usage.\n", kExecutableName, parsed.error->c_str(),
                     invokedAs.c_str());
        return 2;
    }
    const CommandLineOptions& options = parsed.options;
    if (options.showHelp) {
        std::fputs(usageText(invokedAs).c_str(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("Arvane Kordo v%s\n", core::kKordoVersion);
        return 0;
    }

    // The state files name users, addresses and the values they wrote: every
    // file and folder this process creates is its owner's alone (0600, 0700),
    // whatever umask it was started with.
    ::umask(077);
    const RuntimePaths paths = resolveKordoPaths(options);
    core::setupLogging(paths.logPath, options.logLevel);
    core::blockShutdownSignals();
    core::startPeriodicLogFlush();
    spdlog::info("[Kordo] Arvane Kordo v{} starting (data dir: {}).", core::kKordoVersion, paths.dataDir.string());

    const int status = options.validateConfig ? validateProjectFile(paths) : runGateway(options, paths);

    core::stopPeriodicLogFlush();
    spdlog::default_logger()->flush();
    return status;
}

}  // namespace arvane::app
