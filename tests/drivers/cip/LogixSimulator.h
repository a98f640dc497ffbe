#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "drivers/TestPeers.h"

namespace kordo::test {

// The Logix controller simulator of tests/peers/logix_sim.js on a free port.
class LogixSimulator final {
public:
    explicit LogixSimulator(int extraTags = 0, int extraMotors = 0, std::vector<std::string> extraArgs = {}) {
        std::vector<std::string> argv{"/usr/bin/node", peersDir() + "/logix_sim.js", "--port", "0", "--tags",
                                      std::to_string(extraTags), "--motors", std::to_string(extraMotors)};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        process_ = std::make_unique<ChildProcess>(std::move(argv), true);
        const auto line = process_->waitForLine("READY ", std::chrono::seconds(10));
        if (line.size() > 6) port_ = std::stoi(line.substr(6));
    }
    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string gateway() const { return "127.0.0.1:" + std::to_string(port_); }
    // The bytes the controller holds for a tag, in hex.
    std::string bytesOf(const std::string& tag) {
        process_->writeLine("get " + tag);
        const auto line = process_->waitForLine("TAG ", std::chrono::seconds(5));
        const auto space = line.rfind(' ');
        return space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    void setBytes(const std::string& tag, const std::string& hex) {
        process_->writeLine("set " + tag + " " + hex);
        process_->waitForLine("OK", std::chrono::seconds(5));
    }
    // The simulator's request counters as JSON text.
    std::string stats() {
        process_->writeLine("stats");
        const auto line = process_->waitForLine("STATS ", std::chrono::seconds(5));
        return line.size() > 6 ? line.substr(6) : std::string();
    }
    // Gives a tag a new type word (hex) and fresh zero bytes.
    void retype(const std::string& tag, const std::string& typeHex) {
        process_->writeLine("retype " + tag + " " + typeHex);
        process_->waitForLine("OK", std::chrono::seconds(5));
    }
    void stop() { process_.reset(); }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace kordo::test
