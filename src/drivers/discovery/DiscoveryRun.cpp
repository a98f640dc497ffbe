/*
 * Runs the requested protocol searches side by side on their own threads and folds what they
 * return into one result. The broadcast targets are settled first, because the EtherNet/IP and
 * BACnet threads read that list by reference and it must not change while they run. The calling
 * thread then collects the searches one after another, so only it writes to the result. The cap on
 * devices comes next and the unique names last.
 */
#include "drivers/discovery/DiscoveryRun.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "drivers/discovery/BacnetDiscovery.h"
#include "drivers/discovery/EtherNetIpDiscovery.h"
#include "drivers/discovery/ModbusScan.h"

namespace arvane::drivers::discovery {

namespace {

// Each broadcast search fills one of these on its own thread and hands it over through its future,
// so the shared result needs no lock.
struct BroadcastOutcome {
    std::vector<DiscoveredDevice> devices;
    std::vector<std::string> warnings;
};

void makeNamesUnique(std::vector<DiscoveredDevice>& devices) {
    std::map<std::string, int> occurrences;
    for (const auto& d : devices) ++occurrences[d.suggestedName];
    std::set<std::string> given;
    for (auto& d : devices) {
        std::string base = d.suggestedName;
        // The second test catches a name that was unique as suggested but equals one already built
        // here, such as a later device that calls itself PLC_5.
        if (occurrences[base] > 1 || given.count(base)) {
            const auto dot = d.address.rfind('.');
            base += "_" + (dot == std::string::npos ? d.address : d.address.substr(dot + 1));
        }
        std::string candidate = base;
        for (int n = 2; given.count(candidate); ++n) candidate = base + "_" + std::to_string(n);
        given.insert(candidate);
        d.suggestedName = candidate;
        // The name is held in two places, which must stay equal.
        d.device["name"] = candidate;
    }
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

DiscoveryResult runDiscovery(const DiscoveryRequest& request, const DiscoveryTransports& transports) {
    const auto start = std::chrono::steady_clock::now();
    DiscoveryResult result;
    const std::chrono::milliseconds listen(request.timeoutMs);
    const bool wantEip = hasProtocol(request.protocols, DiscoveryProtocol::AbEip);
    const bool wantBacnet = hasProtocol(request.protocols, DiscoveryProtocol::BacnetIp);
    if (wantEip || wantBacnet) {
        if (transports.listBroadcastAddresses) result.broadcastTargets = transports.listBroadcastAddresses();
        // The requested address is added only if no interface supplied it, since a duplicate
        // target would be sent the same query twice.
        if (request.broadcast && std::find(result.broadcastTargets.begin(), result.broadcastTargets.end(),
                                           *request.broadcast) == result.broadcastTargets.end())
            result.broadcastTargets.push_back(*request.broadcast);
        // With no target neither broadcast search starts below, but a Modbus scan still runs.
        if (result.broadcastTargets.empty())
            result.warnings.push_back(
                "No network interface with a broadcast address was found. Enter a broadcast address to search "
                "EtherNet/IP and BACnet.");
    }
    const auto& targets = result.broadcastTargets;
    // Futures of std::async wait for their thread when destroyed, so every
    // search has ended before this function returns, whatever leaves it.
    std::future<BroadcastOutcome> eip;
    std::future<BroadcastOutcome> bacnet;
    std::future<ModbusScanOutcome> modbus;
    if (wantEip && !targets.empty())
        eip = std::async(std::launch::async, [&] {
            BroadcastOutcome out;
            out.devices = discoverEtherNetIp(targets, request.ports.abEip, listen, transports.udpBroadcast, &out.warnings);
            return out;
        });
    if (wantBacnet && !targets.empty())
        bacnet = std::async(std::launch::async, [&] {
            BroadcastOutcome out;
            out.devices = scanBacnet(targets, request.ports.bacnetIp, listen, transports.udpBroadcast, &out.warnings);
            return out;
        });
    if (hasProtocol(request.protocols, DiscoveryProtocol::ModbusTcp) && request.range) {
        ModbusScanOptions options;
        options.port = request.ports.modbusTcp;
        // The request may shorten a probe but not stretch it past the cap: 1500 ms becomes 800,
        // while 500 stays 500.
        options.probeTimeoutMs = std::min<std::int64_t>(request.timeoutMs, kModbusProbeTimeoutCapMs);
        options.budgetMs = kModbusBudgetMs;
        options.workers = kMaxScanWorkers;
        options.stop = transports.stop;
        // The options are captured by value because they go out of scope with this block while the
        // scan may still be running.
        modbus = std::async(std::launch::async,
                            [&, options] { return scanModbus(*request.range, options, transports.connectModbus); });
    }

    // A failed search is named in the result; the others keep what they found.
    const auto failed = [&](DiscoveryProtocol protocol, const std::exception& e) {
        spdlog::warn("[DeviceDiscovery] a scan failed: {}", e.what());
        result.failures.push_back({protocol, e.what()});
    };
    const auto collect = [&](std::future<BroadcastOutcome>& future, DiscoveryProtocol protocol) {
        // A future without a search behind it is one that was never started, which is no failure.
        if (!future.valid()) return;
        try {
            // An exception thrown on the search thread comes out again here, and whatever that
            // search had gathered goes with it.
            auto out = future.get();
            append(result.devices, std::move(out.devices));
            append(result.warnings, std::move(out.warnings));
        } catch (const std::exception& e) {
            failed(protocol, e);
        }
    };
    // Collecting in a fixed order makes the device order independent of which search ends first.
    // It also decides who loses at the cap: 200 EtherNet/IP and 100 BACnet devices leave 56 of the
    // latter and none from Modbus.
    collect(eip, DiscoveryProtocol::AbEip);
    collect(bacnet, DiscoveryProtocol::BacnetIp);
    if (modbus.valid()) {
        try {
            auto out = modbus.get();
            result.hostsScanned = out.hostsScanned;
            result.truncated = out.truncated;
            if (out.truncated)
                result.warnings.push_back("The scan stopped after " + std::to_string(out.hostsScanned) + " of " +
                                          std::to_string(out.hostsTotal) +
                                          " addresses because it ran out of time. Try a smaller range.");
            append(result.devices, std::move(out.devices));
        } catch (const std::exception& e) {
            failed(DiscoveryProtocol::ModbusTcp, e);
        }
    }
    if (!result.failures.empty()) result.warnings.push_back("One search failed; the list may be incomplete.");
    if (result.devices.size() > kMaxResultDevices) {
        // The text is built before the resize because it reports the full count.
        result.warnings.push_back("The searches found " + std::to_string(result.devices.size()) +
                                  " devices; only the first " + std::to_string(kMaxResultDevices) + " are listed.");
        result.devices.resize(kMaxResultDevices);
    }
    // Naming follows the cut, so a dropped device cannot force a suffix on a listed one.
    makeNamesUnique(result.devices);
    result.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace arvane::drivers::discovery
