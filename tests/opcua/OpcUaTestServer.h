/*
 * Runs a node-opcua server as a child process for the length of a test and tells the test how to
 * reach it. Construction fills in the folder and port and then launches the peer, blocking until
 * it prints a line with a brace or 60 seconds pass. The namespace index and the certificate are
 * picked out of that line, the latter through the small base64 decoder. Callers must check ready()
 * before relying on either, since a failed launch does not throw here.
 */
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "drivers/TestPeers.h"
#include "opcua/Types.h"
#include "support/PortReservation.h"

namespace kordo::test {

// Gathers 6 bits per character and emits a byte once 8 are there. Characters outside the alphabet,
// padding included, are skipped, and leftover bits are dropped. "TQ==" gives 19 and 16, so acc is
// 1232 with 12 bits; 1232 >> 4 is 77, the single byte 'M'.
inline arvane::opcua::Bytes decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    arvane::opcua::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto p = alphabet.find(c);
        if (p == std::string::npos) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(p);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

struct OpcUaServerOptions {
    std::string policies = "None";
    std::string modes = "None";
    std::string user;  // "name:password"
    int port = 0;      // 0: a port reserved for this test process
    std::string pkiDir;  // empty: a fresh temporary folder
};

// The node-opcua server of tests/peers/opcua_server.js on 127.0.0.1.
class OpcUaTestServer final {
public:
    explicit OpcUaTestServer(OpcUaServerOptions options = {}, std::vector<std::string> extraArgs = {})
        : options_(std::move(options)), extraArgs_(std::move(extraArgs)) {
        if (options_.pkiDir.empty()) options_.pkiDir = pki_.path().string();
        start();
    }

    // After stop() this brings the peer back on the same port and folder, because both stay in
    // options_; url() remains valid across a restart.
    void start() {
        // The peer builds its address space between choosing its port and
        // listening on it, so the port comes reserved from here.
        if (options_.port == 0) options_.port = kordo::testsupport::reserveTcpPort();
        launch();
    }
    // The port, namespace index and certificate keep their last values; only ready() tells that
    // the server is gone.
    void stop() {
        process_.reset();
        ready_ = false;
    }
    bool ready() const { return ready_; }
    int port() const { return options_.port; }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(options_.port); }
    const arvane::opcua::Bytes& certificate() const { return certificate_; }
    const std::string& pkiDir() const { return options_.pkiDir; }
    // The test namespace's index and a node of it by its string id.
    std::uint16_t namespaceIndex() const { return namespaceIndex_; }
    arvane::opcua::NodeId node(const std::string& id) const { return arvane::opcua::NodeId(namespaceIndex_, id); }

private:
    void launch() {
        std::vector<std::string> argv{"/usr/bin/node", peersDir() + "/opcua_server.js", "--pki", options_.pkiDir,
                                      "--policies", options_.policies, "--modes", options_.modes};
        argv.push_back("--port");
        argv.push_back(std::to_string(options_.port));
        if (!options_.user.empty()) {
            argv.push_back("--user");
            argv.push_back(options_.user);
        }
        argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
        process_ = std::make_unique<ChildProcess>(argv, true);
        const auto line = process_->waitForLine("{", std::chrono::seconds(60));
        // The matches point into line, which therefore has to be a named string that outlives
        // them. A field that is absent leaves the member as it was.
        std::smatch m;
        if (std::regex_search(line, m, std::regex("\"namespaceIndex\":(\\d+)")))
            namespaceIndex_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        if (std::regex_search(line, m, std::regex("\"certificate\":\"([^\"]*)\""))) certificate_ = decodeBase64(m[1]);
        // Any line counts as ready, even one lacking the two fields above.
        ready_ = !line.empty();
    }

    // Declared before process_, so it is destroyed after it and the folder outlives the child that
    // uses it.
    TempDir pki_;
    OpcUaServerOptions options_;
    std::vector<std::string> extraArgs_;
    std::unique_ptr<ChildProcess> process_;
    arvane::opcua::Bytes certificate_;
    bool ready_ = false;
    std::uint16_t namespaceIndex_ = 0;
};

}  // namespace kordo::test
