/*
 * Reads the process's CPU time, resident memory, thread count and open descriptors from getrusage
 * and /proc/self, with 0 standing for a failed reading. Memory and threads share one status-file
 * reader, while CPU time also feeds a sampler that turns two successive readings into a
 * percentage. The sampler keeps its last reading as state, so start() has to come before the first
 * samplePercent().
 */
#include "app/system/ResourceProbes.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace arvane::app {
namespace {

std::int64_t steadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first line of /proc/self/status that starts with `prefix`, parsed with
// `pattern`; nothing when absent or unreadable.
bool readStatusField(const char* prefix, const char* pattern, unsigned long long& out) noexcept {
    try {
        std::ifstream in("/proc/self/status");
        if (!in) return false;
        const std::size_t prefixLength = std::strlen(prefix);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() < prefixLength || line.compare(0, prefixLength, prefix) != 0) continue;
            // The first matching line decides: if its number cannot be parsed, later lines are not
            // tried.
            return std::sscanf(line.c_str(), pattern, &out) == 1;
        }
    } catch (...) {
    }
    return false;
}

}  // namespace

std::int64_t processCpuMicros() noexcept {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000 +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

double readResidentMemoryMb() noexcept {
    unsigned long long kb = 0;
    if (!readStatusField("VmRSS:", "VmRSS: %llu kB", kb)) return 0.0;
    return static_cast<double>(kb) / 1024.0;
}

std::uint32_t readThreadCount() noexcept {
    unsigned long long count = 0;
    if (!readStatusField("Threads:", "Threads: %llu", count)) return 0;
    return static_cast<std::uint32_t>(count);
}

std::uint32_t countOpenHandles() noexcept {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return 0;
    std::uint32_t count = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return count;
        ++count;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // shows up here.
    if (ec) return count;
    // The listing holds a descriptor of its own while it runs.
    return count == 0 ? 0 : count - 1;
}

void CpuUsageSampler::start() noexcept {
    previousSteadyNs_ = steadyNowNs();
    previousCpuMicros_ = processCpuMicros();
}

double CpuUsageSampler::samplePercent() noexcept {
    const std::int64_t now = steadyNowNs();
    const std::int64_t cpu = processCpuMicros();
    const std::int64_t wallMicros = (now - previousSteadyNs_) / 1000;
    double percent = 0.0;
    // A failed CPU reading (0 after a real one) would give a negative figure.
    if (wallMicros > 0 && cpu >= previousCpuMicros_) {
        // Half a second of CPU over two seconds of wall time gives 25; two cores kept busy give
        // 200.
        percent = static_cast<double>(cpu - previousCpuMicros_) / static_cast<double>(wallMicros) * 100.0;
    }
    // The baseline moves even when 0 is returned, so the next interval starts from this call.
    previousSteadyNs_ = now;
    previousCpuMicros_ = cpu;
    return percent;
}

}  // namespace arvane::app
