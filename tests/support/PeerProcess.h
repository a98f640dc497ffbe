#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kordo::testsupport {

// A peer program run for one test and killed when the test ends.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~PeerProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

private:
    pid_t pid_ = -1;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForListener(std::uint16_t port, int timeoutMs = 10000);

}  // namespace kordo::testsupport

namespace kordo::testsupport {

// A self-signed certificate for 127.0.0.1 and localhost, written as
// cert.pem and key.pem into `dir`; it also serves as its own CA file.
struct CertificateFiles {
    std::string cert;
    std::string key;
};
CertificateFiles makeLoopbackCertificate(const std::string& dir);

// The folder of the npm test peers.
inline std::string peersDir() { return KORDO_SOURCE_DIR "/tests/peers"; }

}  // namespace kordo::testsupport
