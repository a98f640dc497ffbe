#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/DriverSupport.h"
#include "drivers/IDriver.h"

namespace arvane::drivers {

// A driver that talks to its device over one blocking socket, one exchange at
// a time under transactionMutex_. disconnect() raises stopRequested_ so that
// the exchange in flight ends its waits early, takes the lock once that
// exchange is over, and closes the socket. Derived destructors call
// disconnect() themselves, while their own members still stand.
class SocketDriver : public IDriver {
public:
    void disconnect() override;
    void requestStop() override;
    bool isConnected() const override;
    std::string lastError() const override;
    void addressesChanged() override { addressFaults_.clearAll(); }

protected:
    SocketDriver() = default;

    // Records why the connect failed and closes the socket; answers false.
    bool failConnect(std::string lastError);
    // Connects socket_ over TCP within timeoutMs. A failure is recorded as
    // the last error and logged as "[<logName>] ..."; a stop request ends it
    // quietly. False unless socket_ is then open.
    bool openTcpSocket(const std::string& host, std::uint16_t port, int timeoutMs, std::string_view logName);
    void closeSocket();

    std::mutex transactionMutex_;
    std::atomic<bool> stopRequested_{false};
    LastErrorSlot lastErrorSlot_;
    UniqueFd socket_;
    std::atomic<bool> connected_{false};
    AddressFaults addressFaults_;
};

// A SocketDriver whose every read is one readRows call: a single read is a
// list of one, and plain values read a bad row as false.
class RowReadingSocketDriver : public SocketDriver {
public:
    core::TagValue readTag(const std::string& address, int timeoutMs) override;
    std::vector<core::TagValue> readTags(const std::vector<std::string>& addresses, int timeoutMs) override;
    TimestampedReading readTagTimestamped(const std::string& address, int timeoutMs) override;
    std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>& addresses,
                                                        int timeoutMs) override;

protected:
    // One row per address, in order; bad for an address that is malformed or
    // not read.
    virtual std::vector<TimestampedReading> readRows(const std::vector<std::string>& addresses, int timeoutMs) = 0;
};

}  // namespace arvane::drivers
