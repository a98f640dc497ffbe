#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/DriverSupport.h"
#include "drivers/IDriver.h"
#include "drivers/SerialPort.h"
#include "drivers/modbus/ModbusFrames.h"
#include "drivers/modbus/ModbusReadPlan.h"
#include "drivers/modbus/ModbusTypes.h"

namespace arvane::drivers {

// Swaps the two bytes of every register in place.
void swapRegisterBytes(std::vector<std::uint16_t>& registers);

// Modbus TCP or RTU client, with plain Modbus or CLICK addressing. One
// request/response exchange at a time under transactionMutex_.
class DriverRegistry;

class ModbusDriver final : public IDriver {
public:
    explicit ModbusDriver(ModbusEndpoint settings);
    ~ModbusDriver() override;

    static std::optional<ModbusEndpoint> parseEndpoint(std::string_view text);
    static std::optional<ModbusAddress> parseAddress(std::string_view text);
    static std::optional<ModbusAddress> parseAddressForDialect(ModbusDialect dialect, std::string_view text);
    static bool encodeRegisters(ModbusValueType type, std::int32_t wordOrder, std::int32_t byteOrder,
                                const core::TagValue& value, std::vector<std::uint16_t>& out);
    static core::TagValue decodeRegisters(ModbusValueType type, std::int32_t wordOrder, std::int32_t byteOrder,
                                          const std::vector<std::uint16_t>& registers);
    // The same over registers in place (count of them at data), without copies.
    static core::TagValue decodeRegisters(ModbusValueType type, std::int32_t wordOrder, std::int32_t byteOrder,
                                          const std::uint16_t* data, std::size_t count);

    bool connect() override;
    void disconnect() override;
    void requestStop() override;
    bool isConnected() const override;
    std::string driverName() const override;
    std::string lastError() const override;
    std::string endpoint() const override;
    void addressesChanged() override { addressFaults_.clearAll(); }

    bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) override;
    WriteRefusal writeRefusal(const std::string& address, const core::TagValue& value) const override;
    core::TagValue readTag(const std::string& address, int timeoutMs) override;
    std::vector<core::TagValue> readTags(const std::vector<std::string>& addresses, int timeoutMs) override;
    TimestampedReading readTagTimestamped(const std::string& address, int timeoutMs) override;
    std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>& addresses,
                                                        int timeoutMs) override;

    const ModbusEndpoint& settings() const { return settings_; }

private:
    // Where one address of a batch is found in the batch's blocks.
    struct PlannedRead {
        std::int32_t block = -1;  // -1: malformed, or in no block
        std::uint16_t at = 0;     // offset inside the block
        std::uint16_t width = 0;
        ModbusValueType type = ModbusValueType::Int16;
    };
    // The blocks of one address list, kept while the same list comes back
    // cycle after cycle, so that a poll neither parses nor plans again.
    struct ReadPlan {
        std::vector<std::string> addresses;
        std::vector<ReadBlock> blocks;
        std::vector<PlannedRead> reads;
        bool hasMalformed = false;
    };

    bool connectTcp();
    bool connectRtu();
    bool slaveAnswersProbe();
    void closeSocket();
    bool sendFrame(const ModbusBytes& frame);
    using Deadline = std::chrono::steady_clock::time_point;
    bool receiveFrame(Deadline deadline, ModbusBytes& frame);
    bool receiveExactly(std::size_t count, Deadline deadline, ModbusBytes& into);
    // The reply PDU, valid until the next exchange, or nothing.
    const ModbusBytes* transact(const ModbusBytes& requestPdu, int timeoutMs);
    const ModbusBytes* transactTcp(const ModbusBytes& requestPdu, int timeoutMs);
    const ModbusBytes* transactRtu(const ModbusBytes& requestPdu, int timeoutMs);
    std::optional<ModbusAddress> parseInDialect(std::string_view text) const;

    std::optional<core::TagValue> readTagInternal(const std::string& address, int timeoutMs);
    // Fills `readings` (one per address, Bad where nothing was read).
    void readBatch(const std::vector<std::string>& addresses, int timeoutMs, std::vector<TimestampedReading>& readings);
    // One pass of readBatch; true when a refused block was split, so that a
    // new plan must read the batch again.
    bool readBatchLocked(const std::vector<std::string>& addresses, int timeoutMs,
                         std::vector<TimestampedReading>& readings);
    // Remembers the unrequested spans of a refused block as never to be
    // bridged again; false when the block bridged nothing.
    bool splitRefusedBlock(const ReadPlan& plan, std::size_t blockIndex);
    const ReadPlan& planFor(const std::vector<std::string>& addresses);

    const ModbusEndpoint settings_;
    std::mutex transactionMutex_;
    std::atomic<bool> stopRequested_{false};
    LastErrorSlot lastErrorSlot_;
    UniqueFd socket_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> serialOpen_{false};
    std::uint16_t nextTransactionId_ = 1;
    SerialPort serialPort_;
    // Set by an RTU exchange that got no reply in time; the rest of the batch
    // then fails at once instead of waiting out each time-out again.
    bool rtuTimedOut_ = false;
    // The RTU device let a request go unanswered and has not answered since.
    std::atomic<bool> slaveSilent_{false};
    // Reused by every exchange and batch, under transactionMutex_.
    ModbusBytes requestPdu_;
    ModbusBytes requestFrame_;
    ModbusBytes replyBuffer_;
    ModbusBytes replyPdu_;
    std::vector<std::uint16_t> blockRegisters_;
    struct BlockOutcome {
        bool ok = false;
        std::size_t first = 0;  // in blockRegisters_, or the block's bits
        std::vector<bool> bits;
    };
    std::vector<BlockOutcome> blockOutcomes_;
    // Most recently used first; a few, as scheduled polls alternate between
    // the due sets of their tag groups.
    std::vector<ReadPlan> plans_;
    AddressFaults addressFaults_;
    // Addresses this device refused inside a bridged block: kept for the
    // driver's life, across reconnects, so every later plan reads around them.
    std::vector<ReadBlock> unbridgeable_;
};

// Adds the "modbus-tcp", "modbus-rtu", "click" and "click-rtu" drivers to the registry.
void addModbusDriver(DriverRegistry& registry);

}  // namespace arvane::drivers
