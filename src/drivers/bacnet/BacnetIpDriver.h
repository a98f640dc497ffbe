#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/DriverRegistry.h"
#include "drivers/bacnet/BacnetSettings.h"
#include "drivers/DriverSupport.h"
#include "drivers/IDriver.h"
#include "drivers/bacnet/BacnetResponses.h"

namespace arvane::drivers {

// A BACnet/IP client for one device: polls present-values with
// ReadPropertyMultiple in chunks (ReadProperty for a device that refuses it)
// and writes them with WriteProperty, one confirmed transaction at a time on a
// connected UDP socket.
class BacnetIpDriver final : public IDriver {
public:
    explicit BacnetIpDriver(BacnetOptions settings);
    ~BacnetIpDriver() override;

    bool connect() override;
    void disconnect() override;
    bool isConnected() const override { return connected_.load(); }
    std::string driverName() const override { return "bacnet-ip"; }
    std::string lastError() const override { return lastError_.text(); }
    std::vector<std::string> listTags(int) override { return {}; }
    std::string endpoint() const override;
    void addressesChanged() override { addressFaults_.clearAll(); }

    bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) override;
    WriteRefusal writeRefusal(const std::string& address, const core::TagValue& value) const override;
    core::TagValue readTag(const std::string& address, int timeoutMs) override;
    std::vector<core::TagValue> readTags(const std::vector<std::string>& addresses, int timeoutMs) override;
    TimestampedReading readTagTimestamped(const std::string& address, int timeoutMs) override;
    std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>& addresses,
                                                        int timeoutMs) override;

    // Asks the configured peer for its I-Am on a socket of its own.
    std::vector<IAmInfo> whoIs(int timeoutMs) const;

private:
    std::vector<TimestampedReading> readTagsInternal(const std::vector<std::string>& addresses, int timeoutMs);
    std::optional<BacnetBytes> transact(const BacnetBytes& apdu, std::uint8_t invokeId, int timeoutMs);
    std::uint8_t nextInvokeId() { return invokeId_++; }
    void closeSocket();

    const BacnetOptions settings_;
    std::mutex transactionMutex_;
    LastErrorSlot lastError_;
    std::uint8_t invokeId_ = 0;
    UniqueFd socket_;
    std::atomic<bool> connected_{false};
    // The device refused ReadPropertyMultiple: kept for the driver's life.
    bool readPropertyOnly_ = false;
    AddressFaults addressFaults_;
};

// Adds the "bacnet-ip" driver to the registry.
void addBacnetDriver(DriverRegistry& registry);

}  // namespace arvane::drivers
