/*
 * Takes a range and options and gives back the devices with counts of how far the scan came. The
 * single-host probe and the identification parser are declared as well, so each can be used
 * without a scan.
 */
#pragma once

// A bounded Modbus TCP scan of an address range.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/discovery/DiscoveredDevice.h"
#include "drivers/discovery/DiscoveryTransports.h"

namespace arvane::drivers::discovery {

// A wider range is cut to its first 256 addresses, and hostsTotal counts only those.
inline constexpr std::uint64_t kMaxScanHosts = 256;
inline constexpr std::int32_t kMaxScanWorkers = 32;

struct ModbusScanOptions {
    std::uint16_t port = 502;
    // Bounds one step, not one host: it is handed to the connect and again to each of the two
    // requests, so a silent host that accepts the connection can take about 2400 ms.
    std::int64_t probeTimeoutMs = 800;
    std::int64_t budgetMs = 10000;
    // Brought into the range 1 to kMaxScanWorkers, so 0 still scans with one thread.
    std::int32_t workers = 32;
    // Raised when the scan must end early; null: only the budget ends it.
    const std::atomic<bool>* stop = nullptr;
};

struct ModbusScanOutcome {
    std::vector<DiscoveredDevice> devices;
    std::uint64_t hostsTotal = 0;
    std::uint64_t hostsScanned = 0;
    // Set when fewer hosts were probed than hostsTotal, as when the budget or the stop flag ended
    // the scan.
    bool truncated = false;
};

enum class ModbusProbeKind { Unreachable = 0, PortOpen = 1, AnsweredRead = 2, AnsweredIdentification = 3 };

struct ModbusProbeResult {
    ModbusProbeKind kind = ModbusProbeKind::Unreachable;
    std::string vendorName;
    std::string productCode;
    std::string revision;
};

// vendor name, product code, revision
using DeviceIdentificationTexts = std::array<std::string, 3>;

std::vector<std::uint8_t> buildReadDeviceIdRequest(std::uint16_t transactionId, std::uint8_t unitId);
std::optional<DeviceIdentificationTexts> parseDeviceIdentification(const std::vector<std::uint8_t>& pdu);
ModbusProbeResult probeModbusHost(const std::string& host, std::uint16_t port, std::int64_t probeTimeoutMs,
                                  const ModbusConnectorFn& connector);
ModbusScanOutcome scanModbus(const Ipv4Range& range, const ModbusScanOptions& options,
                             const ModbusConnectorFn& connector);

}  // namespace arvane::drivers::discovery
