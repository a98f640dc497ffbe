#pragma once

// A blocking TCP connection with time-outs, reading whole UA-TCP frames.
// Owned and used by one thread.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/UniqueFd.h"
#include "opcua/Types.h"

namespace arvane::opcua {

class TcpSocket final {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves and connects within the time-out; false with `error` set.
    bool connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, std::string& error);
    bool isOpen() const { return fd_.valid(); }
    void close();
    bool sendAll(std::span<const std::uint8_t> bytes);

    enum class ReadResult { Frame, Timeout, Closed, TooLarge, Malformed };
    // Reads one whole frame (header included) of at most `maxFrameSize`
    // bytes, waiting at most `timeout`; a partial frame is kept for the next
    // call.
    ReadResult readFrame(Bytes& frame, std::uint32_t maxFrameSize, std::chrono::milliseconds timeout);

private:
    core::UniqueFd fd_;
    Bytes buffer_;
};

}  // namespace arvane::opcua
