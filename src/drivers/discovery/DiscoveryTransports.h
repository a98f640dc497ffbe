#pragma once

// The three ways a search reaches the network, replaceable as a whole, and
// the stop flag of the searches they serve.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvane::drivers::discovery {

inline constexpr std::size_t kMaxUdpReplies = 256;
inline constexpr std::size_t kMaxUdpReplyBytes = 2048;

struct UdpReply {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;
};

// What one send-and-listen heard, and which of its bounds cut it.
struct UdpCollection {
    std::vector<UdpReply> replies;
    // More datagrams arrived than the reply bound keeps; the listen ended there.
    bool replyLimitHit = false;
    // Datagrams longer than the reply-size bound, kept cut to that size.
    std::size_t cutDatagrams = 0;
    // Whether the extra listening port asked for could be bound.
    bool extraPortBound = false;
};

class IModbusStream {
public:
    virtual ~IModbusStream() = default;
    // One whole Modbus TCP frame (MBAP header included), or nothing.
    virtual std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& request,
                                                              std::int64_t timeoutMs) = 0;
};

// targets, destination port, payload, listening time, and an extra local port
// to listen on besides the sending socket's own (0 for none). Throws
// std::runtime_error when the sending socket cannot be opened or bound.
using UdpBroadcastFn = std::function<UdpCollection(const std::vector<std::string>&, std::uint16_t,
                                                   const std::vector<std::uint8_t>&, std::chrono::milliseconds,
                                                   std::uint16_t)>;
using BroadcastListerFn = std::function<std::vector<std::string>()>;
using ModbusConnectorFn =
    std::function<std::unique_ptr<IModbusStream>(const std::string&, std::uint16_t, std::int64_t)>;

struct DiscoveryTransports {
    UdpBroadcastFn udpBroadcast;
    BroadcastListerFn listBroadcastAddresses;
    ModbusConnectorFn connectModbus;
    // Raised when the searches must end early; null: nothing cuts them short.
    const std::atomic<bool>* stop = nullptr;
};

// The real network, cut short by `stop` when it is given.
DiscoveryTransports defaultDiscoveryTransports(const std::atomic<bool>* stop = nullptr);
// A listen ends early once `stop` is raised, keeping what it heard so far.
UdpBroadcastFn udpBroadcastTransport(const std::atomic<bool>* stop = nullptr);
BroadcastListerFn interfaceBroadcastLister();
ModbusConnectorFn tcpModbusConnector();

}  // namespace arvane::drivers::discovery
