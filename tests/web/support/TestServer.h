#pragma once
// Runs an Application on its own thread for a test, on 127.0.0.1 with ports
// the system picks.

#include "web/Application.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace arvane::web::test {

class TestServer {
public:
    TestServer() { app.setThreadNum(2); }
    ~TestServer() { stop(); }

    /// Adds a plain listener (and a TLS one when cert paths are given), runs
    /// the server and waits until it listens.
    void start(const std::string& certPath = {}, const std::string& keyPath = {}) {
        app.addListener("127.0.0.1", 0);
        if (!certPath.empty()) app.addListener("127.0.0.1", 0, true, certPath, keyPath);
        app.registerBeginningHook([this] {
            std::lock_guard lock(mutex_);
            up_ = true;
            cv_.notify_all();
        });
        thread_ = std::thread([this] {
            try {
                app.run();
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                error_ = e.what();
                cv_.notify_all();
            }
        });
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return up_ || !error_.empty(); }))
            throw std::runtime_error("server did not start");
        if (!error_.empty()) throw std::runtime_error(error_);
    }

    std::uint16_t port() const { return app.boundPorts().at(0); }
    std::uint16_t tlsPort() const { return app.boundPorts().at(1); }

    void stop() {
        app.stop();
        if (thread_.joinable()) thread_.join();
    }

    Application app;

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool up_ = false;
    std::string error_;
};

/// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace arvane::web::test
