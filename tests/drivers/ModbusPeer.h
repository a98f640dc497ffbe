#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestPeers.h"
#include "drivers/DriverRegistry.h"
#include "drivers/modbus/ModbusDriver.h"

namespace kordo::test {

// The pymodbus server of tests/peers/modbus_server.py with a given layout.
class ModbusPeer final {
public:
    ModbusPeer(const TempDir& dir, const nlohmann::json& layout) : layoutPath_(dir.file("layout.json")), logPath_(dir.file("requests.log")) {
        std::ofstream(layoutPath_) << layout.dump();
    }

    // Starts the TCP server; port 0 lets it choose. Returns the port or 0.
    int startTcp(int port = 0) {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", peersDir() + "/modbus_server.py", "--tcp", std::to_string(port),
                                     "--layout", layoutPath_, "--log", logPath_, "--commands"},
            true);
        sets_ = 0;
        const auto line = process_->waitForLine("READY", std::chrono::seconds(30));
        return line.empty() ? 0 : std::stoi(line.substr(6));
    }

    // Starts the server again on the port it had, as a device coming back
    // does. The port was free while it was down and another socket on this
    // machine may have taken it for a moment, so a busy port is tried again
    // for up to ten seconds. Returns the port or 0.
    int restartTcp(int port) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (startTcp(port) == port) return port;
        }
        return 0;
    }

    bool startRtu(const std::string& device) {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", peersDir() + "/modbus_server.py", "--rtu", device, "--layout",
                                     layoutPath_, "--log", logPath_, "--commands"},
            true);
        sets_ = 0;
        return !process_->waitForLine("READY", std::chrono::seconds(30)).empty();
    }

    void stop() { process_.reset(); }

    // Changes what the running server holds, as a layout entry would; true
    // once the server has stored it. Written values are not logged as writes.
    bool set(const nlohmann::json& entry) {
        if (!process_ || !process_->writeLine(entry.dump())) return false;
        const std::string ack = "SET " + std::to_string(++sets_);
        return process_->waitForLine(ack, std::chrono::seconds(20)) == ack;
    }

    // Request lines ("<fc> <address> <count>") and write lines ("set ...") so far.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (auto& line : readLines(logPath_))
            if (line.rfind("set ", 0) != 0) out.push_back(line);
        return out;
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (auto& line : readLines(logPath_))
            if (line.rfind("set ", 0) == 0) out.push_back(line);
        return out;
    }
    void clearLog() const { std::ofstream(logPath_, std::ios::trunc); }

private:
    std::string layoutPath_;
    std::string logPath_;
    std::unique_ptr<ChildProcess> process_;
    int sets_ = 0;
};

// The Modbus and CLICK driver keys alone, for tests that run a real Modbus
// device behind a connection or the connection manager.
inline arvane::drivers::DriverRegistry modbusDrivers() {
    arvane::drivers::DriverRegistry registry;
    arvane::drivers::addModbusDriver(registry);
    return registry;
}

}  // namespace kordo::test
