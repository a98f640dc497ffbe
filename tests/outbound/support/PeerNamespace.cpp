/*
 * Builds and removes a network namespace through the `ip` command, and opens an HTTP receiver
 * inside it. When the setup fails, the constructor leaves a reason in unavailable_, which adding
 * the route and starting the receiver check first. Removal depends on name_, which is set just
 * before the first command that changes anything, so a half-finished setup is cleaned up too.
 */
#include "outbound/support/PeerNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace arvane::test {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

PeerNamespace::PeerNamespace(int block) {
    if (::geteuid() != 0) {
        unavailable_ = "needs root to create a network namespace";
        return;
    }
    if (!run("ip netns list")) {
        unavailable_ = "ip netns is not available here";
        return;
    }
    // At most five digits, which keeps the interface names within Linux's limit of 15 characters.
    const std::string id = std::to_string(::getpid() % 100000);
    const std::string subnet =
        "10." + std::to_string(block) + "." + std::to_string(::getpid() % 200 + 20) + ".";
    name_ = "kordo-outbound-" + id;
    hostIf_ = "kobh" + id;
    peerIf_ = "kobp" + id;
    hostIp_ = subnet + "1";
    peerIp_ = subnet + "2";
    const std::string in = "ip netns exec " + name_ + " ";
    // The first failing command ends the chain. The far end gets its address after the move,
    // because moving an interface to another namespace clears its addresses.
    const bool ok = run("ip netns add " + name_) && run("ip link add " + hostIf_ + " type veth peer name " + peerIf_) &&
                    run("ip link set " + peerIf_ + " netns " + name_) &&
                    run("ip addr add " + hostIp_ + "/30 dev " + hostIf_) && run("ip link set " + hostIf_ + " up") &&
                    run(in + "ip addr add " + peerIp_ + "/30 dev " + peerIf_) &&
                    run(in + "ip link set " + peerIf_ + " up") && run(in + "ip link set lo up");
    if (!ok) unavailable_ = "cannot create a network namespace with a veth pair here";
}

PeerNamespace::~PeerNamespace() {
    // An open socket would keep the namespace alive after its name is deleted.
    receiver_.reset();
    if (name_.empty()) return;
    run("ip netns del " + name_);
    run("ip link del " + hostIf_);
}

std::string PeerNamespace::subnet() const { return peerIp_.substr(0, peerIp_.rfind('.')) + ".0/30"; }

bool PeerNamespace::addDefaultRoute() {
    return unavailable_.empty() && run("ip netns exec " + name_ + " ip route add default via " + hostIp_);
}

LoopbackHttpServer* PeerNamespace::startReceiver(LoopbackHttpServer::Handler handler) {
    if (!unavailable_.empty()) return nullptr;
    // A thread moved into the namespace opens the listening socket, which
    // stays in the namespace it was made in; the thread then ends.
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // setns() moves only the calling thread, so the rest of the process stays where it was.
        if (::setns(fd, CLONE_NEWNET) == 0) {
            try {
                receiver_ = std::make_unique<LoopbackHttpServer>(std::move(handler),
                                                                 LoopbackHttpServer::BindAddress{peerIp_});
            } catch (const std::exception&) {
            }
        }
        ::close(fd);
    }).join();
    return receiver_.get();
}

}  // namespace arvane::test
