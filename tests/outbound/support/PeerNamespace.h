#pragma once
// Another host for outbound tests: a network namespace joined to this one by
// a veth pair on a private /30, removed again at the end. Needs root.

#include <memory>
#include <string>

#include "outbound/support/LoopbackHttpServer.h"

namespace arvane::test {

class PeerNamespace {
public:
    // `block` picks the 10.<block>.x.0/30 range, so suites running at once do not meet.
    explicit PeerNamespace(int block = 214);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    // Empty when this machine can make one; otherwise why the test should skip.
    const std::string& unavailable() const { return unavailable_; }
    const std::string& peerIp() const { return peerIp_; }
    const std::string& hostIp() const { return hostIp_; }
    // For `ip netns exec`.
    const std::string& name() const { return name_; }
    std::string subnet() const;  // the /30 both ends sit in
    // Sends everything the namespace does not reach itself to this host, as a
    // host behind one router would; false when the route cannot be added.
    bool addDefaultRoute();

    // Starts an HTTP receiver that listens inside the namespace on the far
    // address; null when it could not.
    LoopbackHttpServer* startReceiver(LoopbackHttpServer::Handler handler);

private:
    std::string name_, hostIf_, peerIf_, hostIp_, peerIp_;
    std::string unavailable_;
    std::unique_ptr<LoopbackHttpServer> receiver_;
};

}  // namespace arvane::test
