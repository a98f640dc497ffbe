#pragma once

#include <cstdint>
#include <string>

namespace arvane::drivers {

// Settings records of the socket drivers, filled and checked by the driver
// factory; the drivers trust them as given.

struct S7Options {
    std::string host;
    std::uint16_t port = 102;
    std::int32_t rack = 0;
    std::int32_t slot = -1;    // -1: chosen by family when connecting
    std::int32_t family = 0;   // 0 S7-1200, 1 S7-1500, 2 S7-300, 3 S7-400
    std::int32_t timeoutMs = 2000;
    std::uint16_t pduSize = 960;
};

struct FinsOptions {
    std::int32_t transport = 0;  // 0 FINS/TCP ("omron-fins"), 1 FINS/UDP ("omron-fins-udp")
    std::string host;
    std::uint16_t port = 9600;
    std::int32_t timeoutMs = 2000;
    std::int32_t localNode = -1;   // -1: learnt when connecting
    std::int32_t remoteNode = -1;  // -1: learnt when connecting
    std::int32_t maxWordsPerRead = 990;
};
inline constexpr std::int32_t kFinsMaxWordsPerRead = 990;

struct BacnetOptions {
    std::string host;
    std::uint16_t port = 47808;
    std::int32_t timeoutMs = 3000;
    std::uint64_t maxObjectsPerRequest = 20;
    std::uint8_t writePriority = 16;
};

struct Dnp3Options {
    std::string host;
    std::uint16_t port = 20000;
    std::uint16_t masterAddress = 1;
    std::uint16_t outstationAddress = 10;
    std::int32_t timeoutMs = 3000;
    std::int32_t selectTimeoutMs = 5000;
    std::int32_t controlMode = 0;  // 0 select-before-operate, 1 direct-operate
    bool pollClass1Events = true;
    bool pollClass2Events = true;
    bool pollClass3Events = true;
    std::int32_t eventPollEveryNCycles = 1;
};

// What the factory hands an Allen-Bradley driver.
struct ABDriverOptions {
    std::string attributes;  // attribute string of the CIP tag handle
    std::string gateway;
    std::string path;  // as configured, before the family rule drops it
    std::int32_t timeoutMs = 5000;
    std::int32_t maxConcurrentReads = 200;
    // Read planning, fixed by the factory.
    std::int32_t maxBytesInFlight = 3600;
    std::int32_t perReadOverheadBytes = 96;
    std::int32_t perMemberAllowanceBytes = 16;
    std::int32_t maxAggregateBytes = 512;
    std::int32_t aggregationMode = 0;
};

enum class ABPlcFamily { Logix, Micro800, Other };

ABPlcFamily abPlcFamily(const std::string& plcType);
std::string abDefaultPath(const std::string& plcType);
std::string abEffectivePath(const std::string& plcType, const std::string& configuredPath);
std::string abConnectionAttributes(const std::string& protocol, const std::string& gateway, const std::string& path,
                                   const std::string& plcType);

}  // namespace arvane::drivers
