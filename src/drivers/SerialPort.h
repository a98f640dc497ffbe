#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/UniqueFd.h"

namespace arvane::drivers {

struct SerialSettings {
    std::string device;
    std::int32_t baud = 9600;
    std::int32_t parity = 0;  // 0 none, 1 even, 2 odd
    std::uint8_t dataBits = 8;
    std::uint8_t stopBits = 1;
};

// A raw POSIX serial line. No framing, retries or locking: the owning driver
// serialises every call. Byte buffers are std::string used as byte containers.
class SerialPort final {
public:
    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool open(const SerialSettings& settings);
    void close();
    bool isOpen() const { return fd_.valid(); }
    bool write(const std::string& bytes);
    // The bytes of one read once any are available, or empty on time-out or failure.
    std::string read(std::size_t maxBytes, int timeoutMs);
    // Drops whatever the line has received but nobody has read yet.
    void discardInput();

    const std::string& device() const { return device_; }

private:
    core::UniqueFd fd_;
    std::string device_;
};

}  // namespace arvane::drivers
