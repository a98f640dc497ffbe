#pragma once
// The scriptable model provider of tests/peers/model_stub.js, run as a child
// process on a loopback port for one test, with its control routes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace kordo::aitest {

// A child process that is sent SIGTERM and reaped when it goes.
class Child final {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Reads standard output until a line arrives (10 s at most).
    std::string firstLine();
    void stop();

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
};

class ModelStub final {
public:
    // With a certificate and key the stub serves HTTPS.
    explicit ModelStub(const std::string& certFile = {}, const std::string& keyFile = {});
    ~ModelStub();
    ModelStub(const ModelStub&) = delete;
    ModelStub& operator=(const ModelStub&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const { return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
    // Queues replies, used first-in first-out.
    void script(const nlohmann::json& replies);
    void setDefault(const nlohmann::json& reply);
    // Every request received so far: method, path, headers, body (text).
    nlohmann::json requests();
    // Answers the replies scripted with "hold": true that are waiting.
    void release();
    void reset();

private:
    std::string call(const std::string& method, const std::string& path, const std::string& body);
    bool https_ = false;
    Child child_;
    std::uint16_t port_ = 0;
};

// One plain HTTP request to 127.0.0.1; returns status and body.
struct LoopbackReply {
    long status = 0;
    std::string body;
};
// The stub's own control calls over HTTPS skip verification: they test nothing.
LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& path,
                              const std::string& body, bool https = false);

}  // namespace kordo::aitest
