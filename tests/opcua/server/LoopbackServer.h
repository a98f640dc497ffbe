#pragma once
// A server under test on a free port of 127.0.0.1, iterated by a thread of
// its own until stopThread(); the server itself stays until it is reset.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "opcua/server/Server.h"

namespace arvane::opcua::server::test {

class LoopbackServer {
public:
    ~LoopbackServer() { stopThread(); }

    // Empty when the server started; otherwise why it did not.
    std::string start(const ServerLimits& limits, NodeStore& nodes, IAccessControl& access) {
        ServerConfig cfg;
        cfg.port = 0;
        cfg.bindAddress = "127.0.0.1";
        cfg.endpointHost = "127.0.0.1";
        cfg.limits = limits;
        server = std::make_unique<Server>(cfg, nodes, access);
        std::string error;
        if (!server->start(error)) return error.empty() ? "the server did not start" : error;
        startThread();
        return {};
    }
    // Between stopThread() and this, the server is the caller's to look at.
    void startThread() {
        stop_ = false;
        thread_ = std::thread([this] {
            while (!stop_) server->iterate(20);
        });
    }
    void stopThread() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(server->boundPort()); }

    std::unique_ptr<Server> server;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace arvane::opcua::server::test
