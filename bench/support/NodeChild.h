// A Node.js peer for the protocol benchmarks: started with its stdout on a
// pipe, read line by line, and stopped when the benchmark is done with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kordo_bench {

// A loopback TCP port nobody holds at the time of the call.
int unusedPort();

class NodeChild final {
public:
    // argv without the interpreter; the peer finds the test peers' folder in KORDO_PEERS.
    explicit NodeChild(std::vector<std::string> argv);
    ~NodeChild();
    NodeChild(const NodeChild&) = delete;
    NodeChild& operator=(const NodeChild&) = delete;

    // The rest of the first line starting with prefix, or empty after the limit.
    std::string lineStartingWith(const std::string& prefix, int limitMs);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

}  // namespace kordo_bench
