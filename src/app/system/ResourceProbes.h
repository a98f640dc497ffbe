#pragma once

#include <cstdint>

namespace arvane::app {

// Readings of the process's own resources. Each answers 0 when its source
// cannot be read, so a caller never has to handle an error.
std::int64_t processCpuMicros() noexcept;
double readResidentMemoryMb() noexcept;
std::uint32_t readThreadCount() noexcept;
std::uint32_t countOpenHandles() noexcept;

// CPU use of the process between two readings, in percent of one core.
class CpuUsageSampler final {
public:
    void start() noexcept;
    double samplePercent() noexcept;

private:
    std::int64_t previousSteadyNs_ = 0;
    std::int64_t previousCpuMicros_ = 0;
};

}  // namespace arvane::app
