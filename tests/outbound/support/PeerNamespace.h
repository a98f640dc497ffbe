#pragma once
// Another host for tests: a network namespace joined to this one by a veth
// pair on a private /30 of 10.213.0.0/16, removed again at the end. Needs root.
//
// Tests run side by side in many processes, so the /30 is handed out under a
// lock shared by all of them and never taken while another namespace holds it:
// two host ends on one subnet would send one test's packets to the other's peer.

#include <memory>
#include <string>

#include "outbound/support/LoopbackHttpServer.h"
#include "support/InterfaceLock.h"

namespace arvane::test {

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
    // Held from before the pair is made until after it is removed.
    kordo::testsupport::InterfaceLock interfaces_{kordo::testsupport::InterfaceLock::Mode::Shared};
    std::string name_, hostIf_, peerIf_, hostIp_, peerIp_;
    std::string unavailable_;
    std::unique_ptr<LoopbackHttpServer> receiver_;
};

}  // namespace arvane::test
