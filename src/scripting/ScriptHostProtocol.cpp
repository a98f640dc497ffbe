#include "scripting/ScriptHostProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace arvane::scripting {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A socket whose peer has gone reports it as an error, not a signal.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool readableSoon(int fd, std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    do {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool writeHostFrame(int fd, std::string_view text) {
    if (text.size() > kMaxHostFrameBytes) return false;
    const auto size = static_cast<std::uint32_t>(text.size());
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                            static_cast<char>(size)};
    // One buffer, so a small frame leaves in one write.
    std::string frame;
    frame.reserve(text.size() + 4);
    frame.append(header, 4);
    frame.append(text);
    return writeAll(fd, frame.data(), frame.size());
}

std::optional<std::string> readHostFrame(int fd, std::size_t maxBytes) {
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (size > maxBytes || size > kMaxHostFrameBytes) return std::nullopt;
    std::string text(size, '\0');
    if (size > 0 && !readAll(fd, text.data(), size)) return std::nullopt;
    return text;
}

}  // namespace arvane::scripting
