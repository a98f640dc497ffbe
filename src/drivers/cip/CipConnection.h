#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/cip/CipMessages.h"

namespace arvane::drivers::cip {

// Where one controller is reached and how.
struct CipEndpoint {
    std::string host;
    std::uint16_t port = 44818;
    Bytes route;              // port segments from the gateway to the controller; empty for none
    bool connected = true;    // Forward Open and connected messaging; unconnected when refused
};

struct CipConnectionStats {
    std::uint64_t frames = 0;       // request frames sent
    std::uint64_t requests = 0;     // Message Router requests carried by them
    std::uint64_t sessions = 0;     // sessions opened
};

// One EtherNet/IP session to a controller with its own worker thread. Requests
// queue up while a frame is on the wire and leave together in one Multiple
// Service Packet, so many tags read at once cost few round trips. Every
// submitted request is completed exactly once, on the worker thread.
class CipConnection final {
public:
    // status is kCipOk when a reply arrived (look at its general status), else
    // the transport failure that ended the request.
    using Completion = std::function<void(int status, const RouterReply& reply)>;

    CipConnection(CipEndpoint endpoint, int ioTimeoutMs);
    ~CipConnection();
    CipConnection(const CipConnection&) = delete;
    CipConnection& operator=(const CipConnection&) = delete;

    // expectedReply: bytes the reply will likely need, for packing.
    void submit(Bytes request, std::size_t expectedReply, Completion done);
    // Opens the session when none is up (on the worker thread).
    void requestConnect();
    // kCipPending until the first attempt settles, kCipOk while the session is
    // up, else the failure of the last attempt.
    int state() const;
    // Waits until state() is not kCipPending; false on time-out.
    bool waitSettled(int timeoutMs) const;
    // Largest request or reply one frame may carry.
    std::size_t packetLimit() const { return packetLimit_.load(); }
    CipConnectionStats stats() const;

private:
    struct Pending {
        Bytes request;
        std::size_t expectedReply = 0;
        Completion done;
    };

    void run();
    int open();
    void close();
    void exchange(std::deque<Pending>& batch);
    int transact(const Bytes& request, RouterReply& reply);
    int sendFrame(const Bytes& frame);
    int receiveFrame(std::uint16_t command, std::uint64_t context, std::uint16_t sequence, Bytes& payload);
    int routerExchange(const Bytes& request, RouterReply& reply);
    void failAll(std::deque<Pending>& batch, int status);

    const CipEndpoint endpoint_;
    const int ioTimeoutMs_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Pending> queue_;
    bool stop_ = false;
    bool connectWanted_ = false;
    int state_;
    CipConnectionStats stats_;

    // Worker-thread state.
    int socket_ = -1;
    std::uint32_t session_ = 0;
    std::uint32_t lastSession_ = 0;  // session handle of the last frame received
    bool sessionConnected_ = false;  // a Forward Open is in place
    ForwardOpenRequest forwardOpen_;
    std::uint32_t otConnectionId_ = 0;
    std::uint16_t sequence_ = 0;
    std::uint64_t context_ = 0;
    std::atomic<std::size_t> packetLimit_{504};

    std::thread worker_;
};

}  // namespace arvane::drivers::cip
