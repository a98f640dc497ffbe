#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/fins/FinsSettings.h"
#include "drivers/SocketDriver.h"
#include "drivers/fins/FinsProtocol.h"

namespace arvane::drivers {

class DriverRegistry;

// Omron controllers over FINS/TCP (after the node address handshake) or
// FINS/UDP (one frame per datagram): one blocking socket, one request and
// its reply at a time under transactionMutex_.
class OmronDriver final : public RowReadingSocketDriver {
public:
    explicit OmronDriver(FinsOptions settings);
    ~OmronDriver() override;

    bool connect() override;
    std::string driverName() const override;

    bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) override;
    std::string endpoint() const override;
    WriteRefusal writeRefusal(const std::string& address, const core::TagValue& value) const override;

    // The node numbers the latest successful connect settled.
    std::uint8_t localNode() const { return localNode_.load(); }
    std::uint8_t remoteNode() const { return remoteNode_.load(); }

private:
    bool isUdp() const { return settings_.transport == 1; }
    const char* transportName() const { return isUdp() ? "UDP" : "TCP"; }
    bool settleUdpNodes();
    bool tcpHandshake();
    bool sendFrame(const FinsBytes& frame);
    bool receiveExactly(std::size_t count, std::chrono::steady_clock::time_point deadline, FinsBytes& into);
    std::optional<FinsBytes> receiveTcpFrame(int timeoutMs);
    std::optional<FinsBytes> receiveUdpDatagram(int timeoutMs);
    // One FINS frame or datagram, unwrapped to the FINS frame; nothing on a
    // time-out or a malformed frame.
    std::optional<FinsBytes> receiveReply(int timeoutMs);
    std::optional<FinsBytes> transact(const FinsBytes& finsFrame, int timeoutMs);
    FinsHeaderFields nextHeader();
    std::vector<TimestampedReading> readRows(const std::vector<std::string>& addresses, int timeoutMs) override;

    const FinsOptions settings_;
    std::atomic<std::uint8_t> localNode_{0};
    std::atomic<std::uint8_t> remoteNode_{0};
    std::uint8_t nextSid_ = 0;
};

// Adds the "omron-fins" (FINS/TCP) and "omron-fins-udp" (FINS/UDP) drivers to
// the registry.
void addFinsDriver(DriverRegistry& registry);

}  // namespace arvane::drivers
