#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace arvane::outbound {
struct OutboundPolicy;
}

namespace arvane::maps {

// What one upstream tile fetch gave.
struct UpstreamReply {
    bool reached = false;      // false: no connection, TLS failure, time-out or another transport error
    long status = 0;
    std::string body;
    bool oversized = false;    // the body passed the size bound; what was read is dropped
    std::string refusal;       // set when the outbound policy refused the destination; nothing was sent
};

struct TileProxyOptions {
    std::chrono::milliseconds timeout{10000};
    std::size_t maxBodyBytes = 2097152;
    // Fetches waiting or running at once; more are refused as unreachable at once.
    std::size_t maxInFlight = 256;
    // Connections kept open to one upstream host.
    long maxConnectionsPerHost = 6;
};

// Upstream tile fetches on libcurl's multi interface, all on one thread of
// its own ("MapTileProxy"), started by the first fetch. A web thread only
// queues a request and returns; the completion runs on the proxy thread.
// Connections are reused per host by the one multi handle. Certificates are
// checked, TLS below 1.2 is refused, redirects are not followed and only
// http and https are spoken. Every fetch is held to the outbound policy it is
// given: the URL's host before anything is sent, and every address connected
// to. URLs may carry a key: they are never logged.
class TileProxy final {
public:
    using Completion = std::function<void(UpstreamReply)>;

    explicit TileProxy(TileProxyOptions options = {});
    ~TileProxy();
    TileProxy(const TileProxy&) = delete;
    TileProxy& operator=(const TileProxy&) = delete;

    // Never blocks on the network. A refused request (stopped proxy, too many
    // in flight) completes at once on the calling thread, unreached.
    void fetch(std::string url, std::shared_ptr<const outbound::OutboundPolicy> policy, Completion done);
    // Ends every fetch as unreached and joins the thread; later fetches are refused.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace arvane::maps
