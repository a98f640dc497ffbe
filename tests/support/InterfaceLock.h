#pragma once
// One lock, over all test processes, between the tests that add and remove
// network interfaces (the veth pairs of peer namespaces) and the WebRTC tests.
// ICE gathers candidates on every interface of the host; a viewer whose
// connection was nominated over another test's veth loses it when that test
// removes the pair, and waits out the consent timeout. Interface makers hold
// the lock shared, so they still run side by side; a WebRTC test holds it
// exclusive for its whole run.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kordo::testsupport {

class InterfaceLock {
public:
    enum class Mode { Shared, Exclusive };

    explicit InterfaceLock(Mode mode) {
        // A WebRTC test that makes a namespace of its own already holds the
        // lock exclusive: a second, shared hold would wait for itself.
        if (mode == Mode::Shared && exclusiveHere()) return;
        // Read-only is enough for flock, and works whoever made the file.
        fd_ = ::open("/tmp/kordo-network-interfaces.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        ::flock(fd_, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
        if (mode == Mode::Exclusive) exclusiveHere() = true;
        exclusive_ = mode == Mode::Exclusive;
    }
    ~InterfaceLock() {
        if (fd_ < 0) return;
        if (exclusive_) exclusiveHere() = false;
        ::close(fd_);
    }
    InterfaceLock(const InterfaceLock&) = delete;
    InterfaceLock& operator=(const InterfaceLock&) = delete;

private:
    static bool& exclusiveHere() {
        static bool held = false;
        return held;
    }
    int fd_ = -1;
    bool exclusive_ = false;
};

}  // namespace kordo::testsupport
