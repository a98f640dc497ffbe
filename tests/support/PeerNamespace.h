#pragma once
// Another host for tests: a network namespace joined to this one by a veth
// pair on a private /30 of 10.213.0.0/16. Needs root.
//
// scripts/test makes a pool of them before the run (scripts/peer-namespaces),
// and each test leases one under a lock shared by all test processes: no
// interface appears or goes while tests run, which browsers and WebRTC
// connections do not survive. Without the pool (ctest run by hand) the
// namespace is made here and removed at the end, its /30 chosen under a lock
// so two host ends never share a subnet.

#include <memory>
#include <string>

#include "support/LoopbackHttpServer.h"

namespace kordo::testsupport {

class PeerNamespace {
public:
    PeerNamespace();
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    // Empty when this machine can make one; otherwise why the test should skip.
    const std::string& unavailable() const { return unavailable_; }
    bool ok() const { return unavailable_.empty(); }
    const std::string& peerIp() const { return peerIp_; }
    const std::string& hostIp() const { return hostIp_; }
    // For `ip netns exec`.
    const std::string& name() const { return name_; }
    // `command` as a shell command run inside the namespace.
    std::string exec(const std::string& command) const { return "ip netns exec " + name_ + " " + command; }
    std::string subnet() const;  // the /30 both ends sit in
    // Sends everything the namespace does not reach itself to this host, as a
    // host behind one router would; false when the route cannot be added.
    bool addDefaultRoute();

    // Starts an HTTP receiver that listens inside the namespace on the far
    // address; null when it could not.
    LoopbackHttpServer* startReceiver(LoopbackHttpServer::Handler handler);

private:
    void useSlot(int slot);
    // The lock on a namespace made before the tests, held while leased; -1
    // for one this object made itself and removes again.
    int lease_ = -1;
    int slot_ = -1;
    std::string name_, hostIp_, peerIp_;
    std::string unavailable_;
    std::unique_ptr<LoopbackHttpServer> receiver_;
};

}  // namespace kordo::testsupport
