#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/s7/S7Settings.h"
#include "drivers/SocketDriver.h"
#include "drivers/s7/S7Protocol.h"

namespace arvane::drivers {

class DriverRegistry;

// One batch of consecutive read positions: [first, first + count).
struct S7ReadBatch {
    std::size_t first = 0;
    std::size_t count = 0;
};

// Cuts count items into batches that one Read Var request of pduSize holds.
std::vector<S7ReadBatch> planReadBatches(std::size_t count, std::uint32_t pduSize);

// Siemens S7-300/400/1200/1500 over ISO-on-TCP: one blocking socket, one
// request/response exchange at a time under transactionMutex_.
class S7Driver final : public RowReadingSocketDriver {
public:
    explicit S7Driver(S7Options settings);
    ~S7Driver() override;

    bool connect() override;
    std::string driverName() const override;
    std::string endpoint() const override;

    bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) override;
    WriteRefusal writeRefusal(const std::string& address, const core::TagValue& value) const override;

    std::int32_t effectiveSlot() const;
    std::uint16_t negotiatedPduSize() const { return negotiatedPduSize_.load(); }

private:
    bool sendFrame(const S7Bytes& frame);
    std::optional<S7Bytes> receiveFrame(int timeoutMs);
    bool receiveExactly(std::size_t count, std::chrono::steady_clock::time_point deadline, S7Bytes& into);
    std::optional<S7Bytes> transact(const S7Bytes& pdu, int timeoutMs);
    std::uint16_t nextPduReference();
    std::vector<TimestampedReading> readRows(const std::vector<std::string>& addresses, int timeoutMs) override;

    const S7Options settings_;
    std::atomic<std::uint16_t> negotiatedPduSize_{0};
    std::uint16_t nextPduReference_ = 1;
};

// Adds the "siemens-s7" driver to the registry.
void addS7Driver(DriverRegistry& registry);

}  // namespace arvane::drivers
