/*
 * Drives a serial line through termios: opening configures the device as a raw line, writing
 * pushes out a whole buffer, and reading waits a bounded time before taking what has arrived. The
 * calls share one descriptor, and its validity is what marks the port as open. A failure at any
 * configuration step that is checked closes the descriptor again, so a failed open leaves the port
 * closed. The device path outlives closing, so later messages can still name the port.
 */
#include "drivers/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace arvane::drivers {

namespace {

// An unlisted rate yields B9600 with the flag cleared, which lets open() warn and log the rate
// really in use.
speed_t speedFor(std::int32_t baud, bool& supported) {
    supported = true;
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: supported = false; return B9600;
    }
}

}  // namespace

bool SerialPort::open(const SerialSettings& settings) {
    close();
    device_ = settings.device;

    // O_NONBLOCK keeps the open from waiting for a carrier signal; O_NOCTTY keeps the line from
    // becoming the process's controlling terminal.
    fd_.reset(::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_.valid()) {
        spdlog::error("[SerialPort] Failed to open '{}': {}", device_, std::strerror(errno));
        return false;
    }
    // Back to blocking mode, so that write() waits for room in the output queue instead of failing
    // with EAGAIN.
    const int flags = ::fcntl(fd_.get(), F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);

    termios tty{};
    if (::tcgetattr(fd_.get(), &tty) != 0) {
        spdlog::error("[SerialPort] tcgetattr failed for '{}': {}", device_, std::strerror(errno));
        close();
        return false;
    }
    ::cfmakeraw(&tty);

    bool supported = true;
    const speed_t speed = speedFor(settings.baud, supported);
    if (!supported) spdlog::warn("[SerialPort] Unsupported baud {} — defaulting to 9600", settings.baud);
    ::cfsetispeed(&tty, speed);
    ::cfsetospeed(&tty, speed);

    // CSIZE covers several bits, so the old size must be cleared before another is OR-ed in.
    tty.c_cflag &= ~CSIZE;
    switch (settings.dataBits) {
        case 5: tty.c_cflag |= CS5; break;
        case 6: tty.c_cflag |= CS6; break;
        case 7: tty.c_cflag |= CS7; break;
        default: tty.c_cflag |= CS8; break;
    }
    if (settings.stopBits >= 2) tty.c_cflag |= CSTOPB;
    else tty.c_cflag &= ~CSTOPB;
    if (settings.parity == 1) {
        tty.c_cflag |= PARENB;
        tty.c_cflag &= ~PARODD;
    } else if (settings.parity == 2) {
        tty.c_cflag |= PARENB | PARODD;
    } else {
        tty.c_cflag &= ~PARENB;
    }
    // CLOCAL ignores the modem control lines; without CREAD nothing would be received.
    tty.c_cflag |= CLOCAL | CREAD;
    // With both at zero a read returns at once with whatever is there, leaving all waiting to poll
    // in read().
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;

    if (::tcsetattr(fd_.get(), TCSANOW, &tty) != 0) {
        spdlog::error("[SerialPort] tcsetattr failed for '{}': {}", device_, std::strerror(errno));
        close();
        return false;
    }
    ::tcflush(fd_.get(), TCIOFLUSH);
    spdlog::info("[SerialPort] Opened '{}' at {} baud", device_, supported ? settings.baud : 9600);
    return true;
}

void SerialPort::close() { fd_.reset(); }

bool SerialPort::write(const std::string& bytes) {
    if (!fd_.valid()) {
        spdlog::error("[SerialPort] write() called on closed port '{}'", device_);
        return false;
    }
    std::size_t done = 0;
    // The kernel may take only part: if 6 of 10 bytes go, the next pass sends 4 from offset 6. A
    // later failure returns false although those 6 were accepted.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            spdlog::error("[SerialPort] Write failed on '{}': {}", device_, std::strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string SerialPort::read(std::size_t maxBytes, int timeoutMs) {
    if (!fd_.valid()) {
        spdlog::error("[SerialPort] read() called on closed port '{}'", device_);
        return {};
    }
    // poll rather than select: it has no limit on descriptor numbers.
    pollfd pfd{fd_.get(), POLLIN, 0};
    // A negative timeout would make poll wait forever, so it becomes an immediate check.
    const int rc = ::poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc < 0) {
        spdlog::error("[SerialPort] select() failed on '{}': {}", device_, std::strerror(errno));
        return {};
    }
    if (rc == 0) return {};
    std::string buffer(maxBytes, '\0');
    const ssize_t n = ::read(fd_.get(), buffer.data(), maxBytes);
    if (n < 0) {
        spdlog::error("[SerialPort] Read failed on '{}': {}", device_, std::strerror(errno));
        return {};
    }
    // Trims to what arrived: 8 bytes with a maxBytes of 256 give a string of length 8.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

void SerialPort::discardInput() {
    // TCIFLUSH leaves output still waiting to be sent untouched.
    if (fd_.valid()) ::tcflush(fd_.get(), TCIFLUSH);
}

}  // namespace arvane::drivers
