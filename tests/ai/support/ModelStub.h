#pragma once
// The scriptable model provider of tests/peers/model_stub.js, run as a child
// process on a loopback port for one test, with its control routes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kordo::aitest {

class ModelStub final {
public:
    ModelStub();
    ~ModelStub();
    ModelStub(const ModelStub&) = delete;
    ModelStub& operator=(const ModelStub&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Queues replies, used first-in first-out.
    void script(const nlohmann::json& replies);
    void setDefault(const nlohmann::json& reply);
    // Every request received so far: method, path, headers, body (text).
    nlohmann::json requests();
    void reset();

private:
    std::string call(const std::string& method, const std::string& path, const std::string& body);
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::uint16_t port_ = 0;
};

// One plain HTTP request to 127.0.0.1; returns status and body.
struct LoopbackReply {
    long status = 0;
    std::string body;
};
LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& path,
                              const std::string& body);

}  // namespace kordo::aitest
