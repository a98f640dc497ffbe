#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/dnp3/Dnp3Settings.h"
#include "drivers/SocketDriver.h"
#include "drivers/dnp3/Dnp3Link.h"

namespace arvane::drivers {

class DriverRegistry;
struct Dnp3Iin;

// A DNP3 master for one outstation over TCP. It resets the outstation's link
// once per connection, sends every request as unconfirmed user data, matches
// responses by application sequence number and keeps the values of
// unsolicited responses for pollAsyncEvents. Every call holds
// transactionMutex_ from start to end, so a SELECT and its OPERATE, or a
// Class 0 poll and its event poll, are never split by another call.
class Dnp3Driver final : public SocketDriver {
public:
    explicit Dnp3Driver(Dnp3Options settings);
    ~Dnp3Driver() override;

    bool connect() override;
    std::string driverName() const override;
    std::string endpoint() const override;

    bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) override;
    WriteRefusal writeRefusal(const std::string& address, const core::TagValue& value) const override;
    core::TagValue readTag(const std::string& address, int timeoutMs) override;
    std::vector<core::TagValue> readTags(const std::vector<std::string>& addresses, int timeoutMs) override;
    TimestampedReading readTagTimestamped(const std::string& address, int timeoutMs) override;
    std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>& addresses,
                                                        int timeoutMs) override;
    std::vector<AsyncDeviceEvent> pollAsyncEvents(int timeoutMs) override;
    bool deliversAsyncEvents() const override { return true; }

private:
    using Deadline = std::chrono::steady_clock::time_point;
    struct ControlCommand;
    // Looks at one accepted response fragment before it is confirmed; false
    // leaves it unconfirmed and ends the exchange.
    using FragmentCheck = std::function<bool(const Dnp3Bytes&)>;
    enum class ReadKind { Values, Timestamped, Single };

    std::uint8_t nextSequence();
    bool hasPendingInput() const;
    bool sendApdu(const Dnp3Bytes& fragment);
    bool receiveExact(std::uint8_t* into, std::size_t count, Deadline deadline);
    std::optional<Dnp3LinkFrame> receiveLinkFrame(Deadline deadline);
    std::optional<Dnp3Bytes> receiveFragment(Deadline deadline);
    std::optional<std::vector<Dnp3Bytes>> transact(const Dnp3Bytes& request, std::uint8_t sequence, int timeoutMs,
                                                   const FragmentCheck& check);
    // Decodes an unsolicited fragment into destination; false when it could
    // not be decoded, so that it is not confirmed.
    bool handleUnsolicited(const Dnp3Bytes& fragment, std::vector<AsyncDeviceEvent>& destination);
    void confirmUnsolicited(const Dnp3Bytes& fragment, std::vector<AsyncDeviceEvent>& destination);
    void bufferEvents(std::vector<AsyncDeviceEvent> events);
    void checkInternalIndications(const Dnp3Iin& iin);
    void clearRestartIfSeen(int timeoutMs);

    std::vector<TimestampedReading> readPoints(const std::vector<std::string>& addresses, int timeoutMs,
                                               ReadKind kind);
    bool operateBinaryOutput(std::uint32_t index, bool on, int timeoutMs);
    bool operateAnalogOutput(std::uint32_t index, std::int32_t value, int timeoutMs);
    bool runControl(const ControlCommand& command, int timeoutMs);
    bool controlStep(const ControlCommand& command, std::uint8_t function, int timeoutMs);

    const Dnp3Options settings_;
    std::uint8_t nextSequence_ = 0;
    std::uint32_t eventPollCycle_ = 0;
    std::deque<AsyncDeviceEvent> eventBuffer_;
    bool eventOverflowLogged_ = false;
    // The outstation reported a restart that it has not yet been told was seen.
    bool restartSeen_ = false;
    bool restartClearRefused_ = false;
};

// Adds the "dnp3" driver to the registry.
void addDnp3Driver(DriverRegistry& registry);

}  // namespace arvane::drivers
