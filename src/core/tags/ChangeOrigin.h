#pragma once

#include <cstdint>
#include <memory>

namespace arvane::core {

class DeviceWriteCompletion;

// Who made a change of a tag. It travels with the change as data, because a
// tag's changes may be handed to subscribers by whichever thread happens to be
// delivering that tag at the moment.
enum class ChangeOrigin : std::uint8_t {
    Unknown = 0,    // a quality mark or a writer that did not say
    DeviceReading,  // a value read from a device (polls, read-backs, recoveries)
    SafeState,      // a declared safe state driven after a device loss or at shutdown
    User,           // a person, through REST or WebSocket
    Script,
    OpcUa,          // a client of the gateway's OPC UA server
    Mcp,            // an outside AI client
    Expression,     // a derived tag's computed value
    System,         // the gateway itself (status tags, start-up)
};

// "unknown", "device", "safeState", "user", "script", "opcua", "mcp",
// "expression", "system".
const char* changeOriginName(ChangeOrigin origin) noexcept;

// A value that came from a device is never written back to a device; every
// other value written to a device-bound tag is a command for its device.
constexpr bool isDeviceCommand(ChangeOrigin origin) noexcept { return origin != ChangeOrigin::DeviceReading; }

// What a writer hands to the tag manager beside the value: where it comes from
// and, optionally, who wants to hear how the device write ended.
struct WriteContext {
    ChangeOrigin origin = ChangeOrigin::Unknown;
    std::shared_ptr<DeviceWriteCompletion> deviceWrite;
};

}  // namespace arvane::core
