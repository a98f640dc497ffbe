#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace arvane::core {

// Why a device connection refused a write before sending anything.
enum class DeviceRefusal : unsigned char {
    None,
    OutOfRange,   // the address's type cannot hold the value
    ReadOnly,     // the address is in an area the device does not let anyone write
    BadAddress,   // the bound address is not one the driver understands
    Unavailable,  // no connection to the device (not connected, stopped, queue full)
};

// How the device side of one tag write ended.
struct DeviceWriteOutcome {
    enum class Status {
        Written,       // every device that took the write accepted it
        Failed,        // at least one device refused it, timed out or could not take it
        NotForwarded,  // no device took the write (the tag is not device-bound)
    };
    Status status = Status::NotForwarded;
    std::string device;  // the device of the first failure, else of the last write
    std::string reason;  // why it failed; empty otherwise
    // Set when the failure was a refusal before any I/O, reported while the
    // change was being delivered: the writer can still answer it.
    DeviceRefusal refusal = DeviceRefusal::None;

    bool ok() const noexcept { return status != Status::Failed; }
};

// Travels with one tag write to the device connections bound to the tag. Each
// connection that takes the write reports its result once, on its own thread.
// The writer's callback runs exactly once, when the last holder lets go: after
// the change reached every subscriber and every device write it caused ended.
// It therefore runs on a device connection's thread or, when no device took
// the write, on the thread that delivered the change; it must not block.
class DeviceWriteCompletion final {
public:
    using Callback = std::function<void(const DeviceWriteOutcome&)>;

    static std::shared_ptr<DeviceWriteCompletion> create(Callback callback);
    ~DeviceWriteCompletion();
    DeviceWriteCompletion(const DeviceWriteCompletion&) = delete;
    DeviceWriteCompletion& operator=(const DeviceWriteCompletion&) = delete;

    void reportWritten(const std::string& device);
    void reportFailed(const std::string& device, const std::string& reason);
    // A failure found before anything was sent to the device.
    void reportRefused(const std::string& device, DeviceRefusal refusal, const std::string& reason);
    // The refusal reported so far, if the write failed that way.
    std::optional<DeviceWriteOutcome> refusal() const;
    // Set by a connection whose device answers each write (a server that says
    // whether it took it): a writer that can wait answers from that outcome
    // instead of assuming success.
    void awaitOutcome();
    bool awaited() const;

private:
    explicit DeviceWriteCompletion(Callback callback) : callback_(std::move(callback)) {}

    Callback callback_;
    mutable std::mutex mutex_;
    DeviceWriteOutcome outcome_;
    bool awaited_ = false;
};

}  // namespace arvane::core
