// The unified diff a file-change proposal carries, beside `git diff
// --no-index` on the same two files in the same run: a 1 MiB file with one
// changed line, and the worst case the diff still matches line by line (a
// 2,000 x 2,000 line middle with nothing in common). The git figures include
// starting the git process, which is what a reviewer pays to ask it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

#include "ai/proposals/UnifiedDiff.h"

namespace {

namespace fs = std::filesystem;
using arvane::ai::proposals::unifiedDiff;

// The same two texts in memory, for unifiedDiff, and on disk, for git.
struct Pair {
    std::string oldText;
    std::string newText;
    fs::path oldFile;
    fs::path newFile;
};

fs::path benchDir() {
    static const fs::path dir = [] {
        // The process id in the name keeps benchmark processes running at the same time out of
        // each other's files.
        fs::path d = fs::temp_directory_path() / ("kordo_bench_proposals_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

Pair written(const std::string& name, std::string oldText, std::string newText) {
    Pair p{std::move(oldText), std::move(newText), benchDir() / (name + ".old"), benchDir() / (name + ".new")};
    // Each stream is a temporary, so it is flushed and closed at the end of its statement, before
    // git can be asked to read the file. Binary mode keeps the bytes equal to the text in memory.
    std::ofstream(p.oldFile, std::ios::binary) << p.oldText;
    std::ofstream(p.newFile, std::ios::binary) << p.newText;
    return p;
}

const Pair& oneLineInOneMiB() {
    static const Pair pair = [] {
        std::string text;
        // Stopping 64 bytes short keeps the text under 1 MiB, as a line here is about 25 bytes.
        // That gives some 43,000 lines, so member20000 falls near the middle.
        for (int i = 0; text.size() < 1048576 - 64; ++i) text += "  \"member" + std::to_string(i) + "\": " + std::to_string(i * 7) + ",\n";
        std::string changed = text;
        const auto at = changed.find("\"member20000\"");
        // The quoted name is 13 characters long and so is its replacement, which leaves the file
        // size and all the other lines as they were. The closing quote keeps a longer number from
        // matching.
        changed.replace(at, 13, "\"MEMBER20000\"");
        return written("onemib", text, changed);
    }();
    return pair;
}

const Pair& worstCase() {
    static const Pair pair = [] {
        std::string a;
        std::string b;
        for (int i = 0; i < 2000; ++i) {
            // The old and new lines differ in both name and value, so no line of one text equals a
            // line of the other.
            a += "  \"old" + std::to_string(i) + "\": 1,\n";
            b += "  \"new" + std::to_string(i) + "\": 2,\n";
        }
        return written("worst", a, b);
    }();
    return pair;
}

void runGit(benchmark::State& state, const Pair& pair) {
    // The missing home folder and the NOSYSTEM setting keep user and system git configuration from
    // changing the work or the output.
    const std::string command = "env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git diff --no-index --no-color '" +
                                pair.oldFile.string() + "' '" + pair.newFile.string() + "'";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("git could not be started");
            return;
        }
        char buffer[65536];
        std::size_t bytes = 0;
        // Reading to the end of the stream keeps git from blocking on a full pipe, and makes the
        // measured time cover the whole diff.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes += n;
        ::pclose(pipe);
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_KordoDiffOneLineInOneMiB(benchmark::State& state) {
    // Fetched before the loop so that building the texts and writing the files is not timed.
    const Pair& p = oneLineInOneMiB();
    for (auto _ : state) benchmark::DoNotOptimize(unifiedDiff(p.oldText, p.newText, "projects/p/screens/big.json"));
}
void BM_GitDiffOneLineInOneMiB(benchmark::State& state) { runGit(state, oneLineInOneMiB()); }
void BM_KordoDiffWorstCase(benchmark::State& state) {
    const Pair& p = worstCase();
    for (auto _ : state) benchmark::DoNotOptimize(unifiedDiff(p.oldText, p.newText, "projects/p/screens/worst.json"));
}
void BM_GitDiffWorstCase(benchmark::State& state) { runGit(state, worstCase()); }

BENCHMARK(BM_KordoDiffOneLineInOneMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiffOneLineInOneMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KordoDiffWorstCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiffWorstCase)->Unit(benchmark::kMillisecond);

class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Real time is stored because git works in a child process, whose CPU time does not show
        // in this one's.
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
    const auto ratio = [&](const char* ours, const char* theirs, const char* label) {
        const auto a = reporter.times.find(ours);
        const auto b = reporter.times.find(theirs);
        // A benchmark left out by a filter has no entry, so its ratio is skipped. Otherwise 2 ms
        // against 8 ms prints 0.25, and below 1 means unifiedDiff was faster.
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::cout << label << ": kordo / git = " << a->second / b->second << "\n";
    };
    ratio("BM_KordoDiffOneLineInOneMiB", "BM_GitDiffOneLineInOneMiB", "1 MiB file, one changed line");
    ratio("BM_KordoDiffWorstCase", "BM_GitDiffWorstCase", "2,000 x 2,000 lines, nothing in common");
    std::error_code ec;
    fs::remove_all(benchDir(), ec);
    benchmark::Shutdown();
    return 0;
}
