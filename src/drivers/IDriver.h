#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/TagValue.h"
#include "core/tags/DeviceWriteCompletion.h"

namespace arvane::drivers {

// One value read from one device address.
struct TimestampedReading {
    core::TagValue value;
    // Milliseconds since the Unix epoch; only drivers whose protocol carries the
    // device's own sample time fill it.
    std::optional<std::int64_t> deviceTimestampMs;
    // A TagQuality code; absent means Good.
    std::optional<std::int32_t> quality;

    bool isGood() const { return !quality || *quality == static_cast<std::int32_t>(core::TagQuality::Good); }

    static TimestampedReading good(core::TagValue v) { return TimestampedReading{std::move(v), std::nullopt, std::nullopt}; }
    static TimestampedReading bad() {
        return TimestampedReading{core::TagValue{}, std::nullopt, static_cast<std::int32_t>(core::TagQuality::Bad)};
    }
};
using DriverReadResult = TimestampedReading;

// One value the device sent without being asked (for example an unsolicited response).
struct AsyncDeviceEvent {
    std::string address;
    TimestampedReading reading;
};
using DriverAsyncEvent = AsyncDeviceEvent;

// Why a write cannot be sent, found without asking the device.
struct WriteRefusal {
    core::DeviceRefusal kind = core::DeviceRefusal::None;
    std::string reason;

    explicit operator bool() const { return kind != core::DeviceRefusal::None; }
};

// One node of a device's address tree.
struct DriverBrowseEntry {
    std::string path;
    std::string dataType;
    // Set on entries produced from a flat tag listing.
    bool listed = false;
    // The node has children that browseLevel lists.
    bool isFolder = false;
};

// A field-protocol driver: talks to one device in its own protocol and knows
// nothing of tags. Every driver serialises its own transactions, so the
// operations may be called from several threads; requestStop never blocks.
// Failures are reported through results (false, a Bad quality, an empty list)
// and the driver's last-error text.
class IDriver {
public:
    virtual ~IDriver() = default;

    virtual bool connect() = 0;
    virtual void disconnect() = 0;
    virtual void requestStop() {}
    virtual bool isConnected() const = 0;
    virtual std::string driverName() const = 0;
    virtual std::string lastError() const = 0;
    // Where the driver reaches its device, as an operator would write it
    // ("127.0.0.1:102", "modbus-tcp://10.0.0.5:502"); empty when it has none.
    virtual std::string endpoint() const { return {}; }
    // The addresses the driver is asked for changed: the faults of addresses it
    // reported so far are news again. Any thread; never waits on the device.
    virtual void addressesChanged() {}

    virtual std::vector<std::string> listTags(int timeoutMs);
    virtual std::vector<DriverBrowseEntry> browse(int timeoutMs);
    virtual std::vector<DriverBrowseEntry> browseLevel(const std::string& path, int timeoutMs);

    virtual bool writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) = 0;
    // What stands in the way of writing this value to this address that the
    // driver knows without any I/O: an address it cannot parse, a read-only
    // area, a value the address's type cannot hold. Nothing by default. Called
    // from any thread, alongside the driver's own transactions.
    virtual WriteRefusal writeRefusal(const std::string& /*address*/, const core::TagValue& /*value*/) const {
        return {};
    }
    virtual core::TagValue readTag(const std::string& address, int timeoutMs) = 0;
    virtual std::vector<core::TagValue> readTags(const std::vector<std::string>& addresses, int timeoutMs) = 0;
    virtual TimestampedReading readTagTimestamped(const std::string& address, int timeoutMs) = 0;
    // Exactly one reading per address, in the order of the addresses.
    virtual std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>& addresses,
                                                                int timeoutMs) = 0;

    virtual std::vector<AsyncDeviceEvent> pollAsyncEvents(int timeoutMs);
    // A driver that overrides pollAsyncEvents also returns true here, so that
    // the poll loop never spends its event wait on drivers that have none.
    virtual bool deliversAsyncEvents() const { return false; }
    // Adds the driver's own figures to its connection's status document.
    // Called from status requests on any thread: it must never wait on the device.
    virtual void describeStatus(nlohmann::json& /*status*/) const {}
};

}  // namespace arvane::drivers
