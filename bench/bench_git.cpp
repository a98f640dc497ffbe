// The repository the gateway keeps, beside the git command line on the same
// repository in the same run: a history page filtered by a path on a
// 20,000-commit repository (`git log --name-status -- path`), and the
// working-copy status (`git status`). The git figures include starting the
// git process, which is what a person or a script pays to ask it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <variant>

#include "core/vcs/GitRepository.h"

namespace {

namespace fs = std::filesystem;
using arvane::core::vcs::GitRepository;

// Fewer commits would need the checks below looked at again: 20,000 / 100 gives 200 commits on the
// filtered path, and a page of 50 reaches from commit 20000 back to commit 15100.
constexpr int kCommits = 20000;
constexpr int kFiles = 200;
constexpr int kHotEvery = 100;  // the filtered path changes in one commit of this many
const std::string kHotPath = "projects/Plant/screens/hot.json";

// The directory must stay on disk while the repository object is in use; main() deletes it once
// the benchmarks are done.
struct Fixture {
    fs::path root;
    std::unique_ptr<GitRepository> repo;
};

// Writes one file change in fast-import's inline form. The data count is in bytes and must match
// the text exactly: the text {"v": 0} with its newline is sent as "data 9".
void blob(std::ostream& out, const std::string& path, const std::string& text) {
    out << "M 100644 inline " << path << "\ndata " << text.size() << "\n" << text << "\n";
}

// A repository of kCommits linear commits made with git fast-import, checked out.
Fixture& fixture() {
    // Built on the first call and shared by all four benchmarks. A failing step aborts, since no
    // figure would mean anything without the repository.
    static Fixture made = [] {
        Fixture f;
        // The process id keeps runs at the same time apart, and remove_all clears what an earlier
        // process with the same id left.
        f.root = fs::temp_directory_path() / ("kordo_bench_git_" + std::to_string(::getpid()));
        fs::remove_all(f.root);
        fs::create_directories(f.root);
        // Keeps the user's and the machine's git configuration out of the figures. Ends in a space
        // so that arguments can be appended.
        const std::string git = "env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C " + f.root.string() + " ";
        if (std::system((git + "init -q -b main").c_str()) != 0) std::abort();
        // Beside the repository, not inside it, so it can't show up as an untracked file.
        const fs::path stream = f.root.string() + ".import";
        {
            // The block closes the stream, and so flushes it, before git reads the file.
            std::ofstream out(stream, std::ios::binary);
            for (int i = 1; i <= kCommits; ++i) {
                const std::string message = "change " + std::to_string(i) + "\n";
                out << "commit refs/heads/main\nmark :" << i << "\ncommitter Bench <b@example.com> "
                    << 1700000000 + i << " +0000\ndata " << message.size() << "\n" << message;
                // The first commit has no parent; each later one names the mark before it, which
                // makes a straight line.
                if (i > 1) out << "from :" << i - 1 << "\n";
                if (i == 1) {
                    blob(out, ".gitignore", GitRepository::ignoreFileText("arvane_project.json"));
                    blob(out, "arvane_project.json", "{\n  \"schemaVersion\": 5\n}");
                    for (int k = 0; k < kFiles; ++k) {
                        blob(out, "projects/Plant/screens/s" + std::to_string(k) + ".json", "{\"v\": 0}\n");
                    }
                }
                // Commit 100 changes hot.json and commit 101 changes s101.json. As multiples of
                // 100 go to the hot path, s0 and s100 keep their first text.
                if (i % kHotEvery == 0) {
                    blob(out, kHotPath, "{\"v\": " + std::to_string(i) + "}\n");
                } else {
                    blob(out, "projects/Plant/screens/s" + std::to_string(i % kFiles) + ".json",
                         "{\"v\": " + std::to_string(i) + "}\n");
                }
                out << "\n";
            }
        }
        if (std::system((git + "fast-import --quiet < " + stream.string()).c_str()) != 0) std::abort();
        fs::remove(stream);
        // fast-import writes objects and the branch but no working files, so the checkout is made
        // here.
        if (std::system((git + "reset -q --hard main").c_str()) != 0) std::abort();
        auto opened = GitRepository::open(f.root, "arvane_project.json", {"Bench", ""});
        if (!std::holds_alternative<std::unique_ptr<GitRepository>>(opened)) std::abort();
        f.repo = std::move(std::get<std::unique_ptr<GitRepository>>(opened));
        // A few edits, so both status views have something to find.
        std::ofstream(f.root / "projects/Plant/screens/s1.json") << "{\"v\": \"edited\"}\n";
        // An untracked file; with the modified s1.json it makes the two entries that
        // BM_KordoStatus insists on.
        std::ofstream(f.root / "projects/Plant/screens/new.json") << "{}\n";
        return f;
    }();
    return made;
}

void runGit(const std::string& args) {
    const std::string command = "env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C " + fixture().root.string() + " " +
                                args + " > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
}

void BM_KordoLogPathFilter(benchmark::State& state) {
    auto& repo = *fixture().repo;
    for (auto _ : state) {
        auto page = repo.history(50, 0, kHotPath);
        // A short or failed page would make the timing look good for less work, so it aborts. With
        // 200 matches, 50 are there to find.
        if (!page || page.value().size() != 50) std::abort();
        benchmark::DoNotOptimize(page);
    }
}

void BM_GitLogPathFilter(benchmark::State& state) {
    // Builds the repository before the clock starts; otherwise the first runGit call would do so
    // inside the timed loop.
    fixture();
    for (auto _ : state) runGit("log --name-status -n 50 -- " + kHotPath);
}

void BM_KordoStatus(benchmark::State& state) {
    auto& repo = *fixture().repo;
    for (auto _ : state) {
        auto status = repo.status();
        if (!status || status.value().outOfBand.size() != 2) std::abort();
        benchmark::DoNotOptimize(status);
    }
}

void BM_GitStatus(benchmark::State& state) {
    fixture();
    for (auto _ : state) runGit("status --porcelain");
}

BENCHMARK(BM_KordoLogPathFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLogPathFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KordoStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond);

// Keeps each run's time so the ratios can be printed after the table.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A name reported again replaces its earlier time. The times are in each benchmark's own
        // unit, so both sides of a ratio must be registered with the same one.
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Prints nothing when a filter left out either side or the divisor is not positive. 2 ms
    // against 8 ms prints 0.25, so below 1 means faster than git.
    const auto ratio = [&](const char* ours, const char* theirs, const char* label) {
        const auto a = reporter.times.find(ours);
        const auto b = reporter.times.find(theirs);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::cout << label << ": kordo / git = " << a->second / b->second << "\n";
    };
    ratio("BM_KordoLogPathFilter", "BM_GitLogPathFilter", "log filtered by a path, 20000 commits");
    ratio("BM_KordoStatus", "BM_GitStatus", "status");
    std::error_code ec;
    // The error_code form keeps a failed delete from throwing after the results are printed.
    fs::remove_all(fixture().root, ec);
    benchmark::Shutdown();
    return 0;
}
