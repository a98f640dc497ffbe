/*
 * Looks for Modbus TCP servers by connecting to the addresses of a range. scanModbus starts worker
 * threads that claim addresses from a shared counter; each worker runs probeModbusHost, which
 * connects, asks for the device identification and falls back to reading one register, and then
 * builds a device entry from the result. The workers share atomic counters and a device list
 * behind a mutex. A host that accepts the connection without answering in Modbus is listed too,
 * but not recommended.
 */
#include "drivers/discovery/ModbusScan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "drivers/modbus/ModbusFrames.h"

namespace arvane::drivers::discovery {

namespace {

using Clock = std::chrono::steady_clock;

std::string lastAddressField(const std::string& address) {
    const auto dot = address.rfind('.');
    return dot == std::string::npos ? address : address.substr(dot + 1);
}

DiscoveredDevice toDevice(const std::string& host, std::uint16_t port, const ModbusProbeResult& probe) {
    DiscoveredDevice d;
    d.protocol = DiscoveryProtocol::ModbusTcp;
    if (probe.kind == ModbusProbeKind::AnsweredIdentification) {
        // The product code stands in only when the vendor name is empty. If sanitizing leaves
        // nothing, "Modbus" keeps the name from starting with a bare underscore.
        std::string base = sanitizeDeviceName(!probe.vendorName.empty() ? probe.vendorName : probe.productCode);
        if (base.empty()) base = "Modbus";
        d.suggestedName = base + "_" + lastAddressField(host);
    } else {
        std::string name = sanitizeDeviceName(host);
        std::replace(name.begin(), name.end(), '.', '_');
        d.suggestedName = "Modbus_" + name;
    }
    d.address = host;
    d.port = port;
    d.endpoint = "modbus-tcp://" + host + ":" + std::to_string(port);
    d.identity = nlohmann::json::object();
    if (probe.kind == ModbusProbeKind::AnsweredIdentification) {
        d.identity["vendorName"] = probe.vendorName;
        d.identity["productCode"] = probe.productCode;
        d.identity["revision"] = probe.revision;
    }
    d.identity["unitId"] = 1u;
    switch (probe.kind) {
        case ModbusProbeKind::PortOpen: d.note = "Port open, no Modbus reply"; break;
        case ModbusProbeKind::AnsweredRead: d.note = "Answered a Modbus read"; break;
        default: d.note = "Answered Read Device Identification"; break;
    }
    d.recommended = probe.kind != ModbusProbeKind::PortOpen;
    d.device = {{"name", d.suggestedName},
                {"protocol", "Modbus TCP"},
                {"endpoint", d.endpoint},
                {"driver", "modbus-tcp"},
                {"unitId", 1}};
    return d;
}

}  // namespace

// 0x2B with 0x0E is Read Device Identification; 0x01 asks for the basic objects (vendor name,
// product code, revision) and 0x00 starts at the first of them.
std::vector<std::uint8_t> buildReadDeviceIdRequest(std::uint16_t transactionId, std::uint8_t unitId) {
    return buildMbapFrame(transactionId, unitId, {0x2B, 0x0E, 0x01, 0x00});
}

// Byte 6 holds the object count and the objects start at byte 7, each an id, a length and that
// many bytes. An object with 4 bytes of text moves the position from 7 to 13. The position stays
// at or below the PDU size, so the subtractions in the checks cannot wrap.
std::optional<DeviceIdentificationTexts> parseDeviceIdentification(const std::vector<std::uint8_t>& pdu) {
    if (pdu.size() < 7 || pdu[0] != 0x2B || pdu[1] != 0x0E) return std::nullopt;
    const std::size_t count = pdu[6];
    if (count < 1 || count > 32) return std::nullopt;
    DeviceIdentificationTexts texts;
    bool anyText = false;
    std::size_t at = 7;
    for (std::size_t i = 0; i < count; ++i) {
        if (pdu.size() - at < 2) return std::nullopt;
        const std::uint8_t id = pdu[at];
        const std::size_t length = pdu[at + 1];
        at += 2;
        if (pdu.size() - at < length) return std::nullopt;
        auto text = printableText(pdu.data() + at, length);
        at += length;
        if (!text.empty()) anyText = true;
        if (id <= 2) texts[id] = std::move(text);
    }
    // An answer without any readable text counts as no identification, which sends the probe on to
    // the register read. Text under an id above 2 satisfies this check although it is not stored.
    if (!anyText) return std::nullopt;
    return texts;
}

ModbusProbeResult probeModbusHost(const std::string& host, std::uint16_t port, std::int64_t probeTimeoutMs,
                                  const ModbusConnectorFn& connector) {
    ModbusProbeResult result;
    if (!connector) return result;
    auto stream = connector(host, port, probeTimeoutMs);
    if (!stream) return result;
    // The connection alone proves an open port; the steps below only raise the kind from here.
    result.kind = ModbusProbeKind::PortOpen;
    if (const auto reply = stream->exchange(buildReadDeviceIdRequest(1, 1), probeTimeoutMs)) {
        const auto frame = parseMbapFrame(*reply);
        if (frame.ok && frame.transactionId == 1) {
            if (const auto texts = parseDeviceIdentification(frame.pdu)) {
                result.kind = ModbusProbeKind::AnsweredIdentification;
                result.vendorName = (*texts)[0];
                result.productCode = (*texts)[1];
                result.revision = (*texts)[2];
                return result;
            }
            // 0xAB is 0x2B with the exception bit 0x80 set: the device refuses the function, but
            // it does speak Modbus.
            if (!frame.pdu.empty() && frame.pdu[0] == 0xAB) result.kind = ModbusProbeKind::AnsweredRead;
        }
    }
    // Uses transaction number 2, so that a late answer to the identification request is not
    // mistaken for the answer to this read.
    if (const auto reply = stream->exchange(buildMbapFrame(2, 1, buildReadRequest(0x03, 0, 1)), probeTimeoutMs)) {
        const auto frame = parseMbapFrame(*reply);
        // Masking the top bit accepts the exception 0x83 as well as 0x03, because a refused read
        // still proves a Modbus server.
        if (frame.ok && frame.transactionId == 2 && !frame.pdu.empty() && (frame.pdu[0] & 0x7F) == 0x03)
            result.kind = ModbusProbeKind::AnsweredRead;
    }
    return result;
}

ModbusScanOutcome scanModbus(const Ipv4Range& range, const ModbusScanOptions& options,
                             const ModbusConnectorFn& connector) {
    ModbusScanOutcome outcome;
    if (range.last < range.first) return outcome;
    // Widened to 64 bits before adding 1: the full range 0 to 0xFFFFFFFF would otherwise count as
    // 0 hosts instead of being capped at 256.
    outcome.hostsTotal = std::min<std::uint64_t>(static_cast<std::uint64_t>(range.last) - range.first + 1, kMaxScanHosts);
    if (!connector) return outcome;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.budgetMs);
    // A range of 5 hosts gets at most 5 threads, whatever the options ask for.
    const auto workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::clamp(options.workers, 1, kMaxScanWorkers)),
                                                 outcome.hostsTotal);
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> probed{0};
    std::mutex devicesMutex;
    const auto work = [&] {
        for (;;) {
            // Checked before an address is claimed, so a claimed address does get probed. A probe
            // already under way is not interrupted, and the scan can outlast its budget by that
            // much.
            if (Clock::now() >= deadline || (options.stop != nullptr && options.stop->load())) return;
            const auto index = next.fetch_add(1);
            if (index >= outcome.hostsTotal) return;
            const auto host = formatIpv4(range.first + static_cast<std::uint32_t>(index));
            const auto probe = probeModbusHost(host, options.port, options.probeTimeoutMs, connector);
            probed.fetch_add(1);
            if (probe.kind == ModbusProbeKind::Unreachable) continue;
            auto device = toDevice(host, options.port, probe);
            // Held only while the entry is appended; probing and building the entry happen
            // outside, or the workers would wait on each other's network.
            std::lock_guard lock(devicesMutex);
            outcome.devices.push_back(std::move(device));
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (std::uint64_t i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (...) {
        // Threads already started finish the scan between them.
        if (threads.empty()) throw;
    }
    // Once all workers are joined, the outcome is read and sorted without the lock.
    for (auto& t : threads) t.join();
    outcome.hostsScanned = probed.load();
    outcome.truncated = outcome.hostsScanned < outcome.hostsTotal;
    std::sort(outcome.devices.begin(), outcome.devices.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
        return parseIpv4(a.address).value_or(0) < parseIpv4(b.address).value_or(0);
    });
    return outcome;
}

}  // namespace arvane::drivers::discovery
