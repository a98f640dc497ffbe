#pragma once

// The gateway's own OPC UA server: one engine per process, started and
// stopped by the bootstrap and the REST controller. Each start builds the
// tag address space from the tag service's tree and runs the server on a
// thread of its own, which keeps the address space in step with the tree
// (tags created or deleted later, a CanRead that changes); other threads
// reach it only through a task queue. Every read, write, browse and access
// level is the tag service's decision for the session's caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "opcua_server/OpcUaServerConfig.h"
#include "opcua_server/OpcUaTrustStore.h"

namespace arvane::core {
class EnvironmentSecrets;
}  // namespace arvane::core
namespace arvane::security {
class AuditLogger;
}
namespace arvane::services {
class TagService;
}

namespace arvane::opcua_server {

struct OpcUaServerStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::size_t sessionCount = 0;
    std::size_t nodeCount = 0;
    std::string securityMode;
    bool allowAnonymous = false;
};

// What an operator's verdict on a client certificate did to the running server.
struct ClientCertificateVerdictEffect {
    bool serverRunning = false;
    bool serverRestarted = false;    // accept: restarted so the certificate is trusted
    std::size_t closedChannels = 0;  // reject: ended at once
    std::size_t closedSessions = 0;
};

class OpcUaServerEngine final {
public:
    OpcUaServerEngine(services::TagService* tags, security::AuditLogger* auditLogger);
    ~OpcUaServerEngine();
    OpcUaServerEngine(const OpcUaServerEngine&) = delete;
    OpcUaServerEngine& operator=(const OpcUaServerEngine&) = delete;

    // Home of the managed certificate and the trust store; empty: the data directory's "certs".
    void setCertificateDirectory(std::filesystem::path dir);
    // Where the service account's variables are read once the gateway took
    // them out of its environment; without it, the environment itself.
    void setEnvironmentSecrets(const core::EnvironmentSecrets* secrets);

    bool start(const OpcUaServerConfig& config);
    void stop();
    bool isRunning() const;
    OpcUaServerStatus status();
    // The port the listener is bound to (the configured one, or the one the system chose for 0).
    std::uint16_t boundPort() const;

    std::vector<TrustStoreEntry> listClientCertificates();
    std::vector<TrustStoreEntry> listClientCertificates(ClientCertificateState state);
    // False for an unknown fingerprint. Accepting restarts a running server;
    // rejecting ends the certificate's channels and sessions at once and
    // refuses it on new channels.
    bool acceptClientCertificate(const std::string& fingerprint, ClientCertificateVerdictEffect* effect = nullptr);
    bool rejectClientCertificate(const std::string& fingerprint, ClientCertificateVerdictEffect* effect = nullptr);

    struct Impl;

private:
    bool startLocked(const OpcUaServerConfig& config);
    void stopLocked();
    std::unique_ptr<Impl> impl_;
};

}  // namespace arvane::opcua_server
