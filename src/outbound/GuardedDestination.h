#pragma once
// The outbound policy for transfers that run on libcurl directly rather than
// through OutboundHttp: camera streams and pictures, ONVIF calls and the map
// tile proxy's multi handle. The URL's host and any literal address are
// tested before anything is sent, and every address libcurl connects to
// while the transfer runs, so a name that resolves to a refused address is
// refused as well.

#include <functional>
#include <memory>
#include <string>

#include "outbound/OutboundPolicy.h"
#include "outbound/OutboundTransfer.h"

namespace arvane::outbound {

// Hands out the policy in force; a change replaces the shared object.
using PolicySource = std::function<std::shared_ptr<const OutboundPolicy>()>;

// The policy of a gateway whose settings say nothing: loopback, link-local,
// cloud metadata and other special addresses refused, the rest allowed.
std::shared_ptr<const OutboundPolicy> defaultOutboundPolicy();

// One transfer's guard; it must outlive the transfer it is attached to.
class GuardedDestination final {
public:
    explicit GuardedDestination(std::shared_ptr<const OutboundPolicy> policy);
    GuardedDestination(const GuardedDestination&) = delete;
    GuardedDestination& operator=(const GuardedDestination&) = delete;

    // Empty when `url` may be fetched, else why not.
    std::string admit(const std::string& url);
    // Installs the per-connection test on a libcurl easy handle; call after admit().
    void attach(void* easy);
    // Why a connection of the transfer was refused; empty when none was.
    std::string connectionRefusal() const;

private:
    std::shared_ptr<const OutboundPolicy> policy_;
    TransferResult context_;
};

}  // namespace arvane::outbound
