/*
 * Starts a Node.js script as a child process with pipes on its stdin and stdout, and hands the
 * benchmark the lines it prints. The constructor spawns the child, lineStartingWith reads its
 * output through a buffer that lasts from call to call, and the destructor stops and reaps it.
 */
#include "support/NodeChild.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace kordo_bench {

namespace {
const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";
}

// Leaves sin_port at zero so that bind picks a free port, which getsockname then reads back.
int unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

NodeChild::NodeChild(std::vector<std::string> argv) {
    int fds[2];
    int inFds[2];
    if (::pipe(fds) != 0 || ::pipe(inFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Some peers stop when their stdin ends, so each gets one that stays open
    // until the benchmark is done with it.
    posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, inFds[1]);
    argv.insert(argv.begin(), "/usr/bin/node");
    std::vector<char*> args;
    // These pointers refer into argv's strings, so argv must not change from here until
    // posix_spawn has run.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::setenv("KORDO_PEERS", kPeers.c_str(), 1);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(inFds[0]);
    out_ = fds[0];
    in_ = inFds[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
}

NodeChild::~NodeChild() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(in_);
}

std::string NodeChild::lineStartingWith(const std::string& prefix, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        // Lines before the match are dropped for good, so callers must ask for lines in the order
        // the peer prints them.
        for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 1);
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{out_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
        char chunk[256];
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        // Zero means the peer closed its stdout, which is seen here because the constructor closed
        // the parent's copy of the write end.
        if (n <= 0) return {};
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace kordo_bench
