#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/WaitFor.h"

extern char** environ;

namespace kordo::test {

using kordo::testsupport::TempDir;
using kordo::testsupport::waitFor;

// A child process with its stdout (and, when asked, its stdin) on a pipe;
// terminated and reaped on destruction.
class ChildProcess final {
public:
    explicit ChildProcess(std::vector<std::string> argv, bool pipeStdin = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int inFds[2] = {-1, -1};
        if (pipeStdin && ::pipe2(inFds, O_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (pipeStdin) posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (pipeStdin) {
            ::close(inFds[0]);
            in_ = inFds[1];
        }
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("spawn failed: " + argv[0]);
        }
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes one line to the child's stdin (only with pipeStdin).
    bool writeLine(const std::string& line) {
        if (in_ < 0) return false;
        // A child that died must fail the write, not end the test binary.
        static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)ignored;
        const std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The first stdout line that begins with prefix, or empty after the limit.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return {};
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void stop() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const bool exited = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
            if (!exited) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

inline std::string peersDir() {
    return std::string(KORDO_SOURCE_DIR) + "/tests/peers";
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kordo::test
