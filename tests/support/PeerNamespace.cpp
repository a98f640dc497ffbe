#include "support/PeerNamespace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace kordo::testsupport {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string outputOf(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Held while a /30 is chosen and its host end configured, by every process.
class SlotLock {
public:
    SlotLock() : fd_(::open("/tmp/kordo-peer-namespaces.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~SlotLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

private:
    int fd_;
};

// The pool scripts/peer-namespaces makes: slots below kPoolSlots; those
// made here on demand take slots from kPoolSlots up.
constexpr int kPoolSlots = 64;
// Makes and removes a slot's namespace and veth pair, for the pool and here alike.
const std::string kScript = KORDO_SOURCE_DIR "/scripts/peer-namespaces";

// The /30 of a slot: 10.213.<slot / 64>.<(slot % 64) * 4>, host end .1, peer end .2.
std::string slotAddress(int slot, int end) {
    return "10.213." + std::to_string(slot / 64) + "." + std::to_string((slot % 64) * 4 + end);
}

}  // namespace

void PeerNamespace::useSlot(int slot) {
    slot_ = slot;
    name_ = "kordo-peer-" + std::to_string(slot);
    hostIp_ = slotAddress(slot, 1);
    peerIp_ = slotAddress(slot, 2);
}

PeerNamespace::PeerNamespace() {
    if (::geteuid() != 0) {
        unavailable_ = "needs root to create a network namespace";
        return;
    }
    if (!run("ip netns list")) {
        unavailable_ = "ip netns is not available here";
        return;
    }
    // Lease a namespace of the pool: a free one if there is one, else wait
    // for one picked by this process's id.
    std::vector<int> pool;
    for (int slot = 0; slot < kPoolSlots; ++slot)
        if (::access(("/run/netns/kordo-peer-" + std::to_string(slot)).c_str(), F_OK) == 0) pool.push_back(slot);
    const auto lockOf = [](int slot) {
        return ::open(("/tmp/kordo-peer-slot-" + std::to_string(slot) + ".lock").c_str(),
                      O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    };
    for (const int slot : pool) {
        const int fd = lockOf(slot);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lease_ = fd;
            useSlot(slot);
            return;
        }
        ::close(fd);
    }
    if (!pool.empty()) {
        const int slot = pool[static_cast<std::size_t>(::getpid()) % pool.size()];
        const int fd = lockOf(slot);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
            lease_ = fd;
            useSlot(slot);
            return;
        }
        if (fd >= 0) ::close(fd);
    }

    const SlotLock lock;
    // Host ends of namespaces alive now, in this process or any other.
    std::set<std::string> taken;
    const std::string addresses = outputOf("ip -o -4 addr show 2>/dev/null");
    for (std::size_t at = addresses.find(" 10.213."); at != std::string::npos; at = addresses.find(" 10.213.", at + 1))
        taken.insert(addresses.substr(at + 1, addresses.find('/', at) - at - 1));
    int slot = -1;
    for (int candidate = kPoolSlots; candidate < 16384 && slot < 0; ++candidate)
        if (taken.count(slotAddress(candidate, 1)) == 0) slot = candidate;
    if (slot < 0) {
        unavailable_ = "every peer subnet of 10.213.0.0/16 is in use";
        return;
    }
    useSlot(slot);
    const bool made = run(kScript + " make " + std::to_string(slot));
    if (!made) unavailable_ = "cannot create a network namespace with a veth pair here";
}

PeerNamespace::~PeerNamespace() {
    receiver_.reset();
    if (name_.empty()) return;
    if (lease_ >= 0) {
        // Back to the pool as it was made: nothing left running in it, no route.
        run("ip netns pids " + name_ + " | xargs -r kill -9");
        run("ip netns exec " + name_ + " ip route del default");
        ::close(lease_);
        return;
    }
    run(kScript + " remove " + std::to_string(slot_));
}

std::string PeerNamespace::subnet() const { return slotAddress(slot_, 0) + "/30"; }

bool PeerNamespace::addDefaultRoute() {
    return unavailable_.empty() && run("ip netns exec " + name_ + " ip route replace default via " + hostIp_);
}

LoopbackHttpServer* PeerNamespace::startReceiver(LoopbackHttpServer::Handler handler) {
    if (!unavailable_.empty()) return nullptr;
    // A thread moved into the namespace opens the listening socket, which
    // stays in the namespace it was made in; the thread then ends.
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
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

}  // namespace kordo::testsupport
