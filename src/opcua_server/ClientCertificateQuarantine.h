#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "opcua_server/OpcUaTrustStore.h"

namespace arvane::opcua_server {

// The server engine's side of the client-certificate quarantine: the trust
// store under the certificates folder, loaded once on first use, fed by the
// handshake's verification hook and judged by operators. A refused handshake
// only records in memory; its file write happens on the quarantine's own
// thread, so the OPC UA server thread never waits on the disk.
class ClientCertificateQuarantine final {
public:
    static constexpr const char* kFileName = "opcua-server-trust.json";

    // `rename` publishes each saved file (empty: rename(2)); tests pass one that stalls.
    explicit ClientCertificateQuarantine(std::filesystem::path certificatesDirectory, core::RenameFn rename = {});
    // Writes a save still pending, then stops the saver thread.
    ~ClientCertificateQuarantine();
    ClientCertificateQuarantine(const ClientCertificateQuarantine&) = delete;
    ClientCertificateQuarantine& operator=(const ClientCertificateQuarantine&) = delete;

    // Loads the file the first time it is called; later calls return at once.
    void loadQuarantineStore();
    std::vector<TrustStoreEntry> listClientCertificates();
    std::vector<TrustStoreEntry> listClientCertificates(ClientCertificateState state);
    // Trusted certificates for the server's trust list, after the configured files.
    std::vector<std::vector<std::uint8_t>> trustedCertificates();

    // Called by the handshake's verification hook for a refused certificate. Never throws.
    void quarantineRejectedCertificate(std::span<const std::uint8_t> certificateDer) noexcept;

    // An operator's verdict, saved before returning. False when no entry has this
    // fingerprint (exact, case-sensitive). Restarting the server is the engine's part.
    bool acceptClientCertificate(const std::string& fingerprint);
    bool rejectClientCertificate(const std::string& fingerprint);

    // Waits until every save asked for so far has been attempted.
    void flush();

    const std::filesystem::path& trustStorePath() const { return path_; }
    OpcUaTrustStore& store() { return store_; }

private:
    void saverLoop();
    void scheduleSave(const std::string& fingerprint);

    const std::filesystem::path path_;
    const core::RenameFn rename_;
    OpcUaTrustStore store_;

    std::mutex loadMutex_;
    bool loaded_ = false;

    std::mutex saveMutex_;
    std::condition_variable saveWake_;
    std::condition_variable saveDone_;
    std::uint64_t requested_ = 0;  // saves asked for
    std::uint64_t attempted_ = 0;  // requests covered by a finished save
    std::string lastFingerprint_;
    bool stopping_ = false;
    std::int64_t lastFullWarningMs_ = 0;
    std::thread saver_;
};

}  // namespace arvane::opcua_server
