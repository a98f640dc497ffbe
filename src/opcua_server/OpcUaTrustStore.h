#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/AtomicFile.h"

namespace arvane::opcua_server {

enum class ClientCertificateState { Quarantined = 0, Trusted = 1, Rejected = 2 };

// "quarantined", "trusted", "rejected"; any value other than Trusted and Rejected is "quarantined".
std::string clientCertificateStateName(ClientCertificateState state);
// Exact, case-sensitive match of one of the three texts.
std::optional<ClientCertificateState> parseClientCertificateState(std::string_view text);

struct TrustStoreEntry {
    std::string fingerprintSha256;
    std::string subject;
    std::string applicationUri;
    std::vector<std::uint8_t> certificateDer;
    ClientCertificateState state = ClientCertificateState::Quarantined;
    std::int64_t firstSeenEpochMs = 0;
    std::int64_t lastSeenEpochMs = 0;
    std::uint64_t attemptCount = 0;
};

// The client certificates the OPC UA server refused, with the operator's
// verdicts, kept in memory and in "opcua-server-trust.json".
class OpcUaTrustStore final {
public:
    // Certificates waiting for a verdict; further strangers are not recorded
    // until an operator decides on some, so refused handshakes cannot grow the file without end.
    static constexpr std::size_t kMaxQuarantined = 256;
    // Entries a file may bring in, and the size of file that is read at all.
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::uintmax_t kMaxFileBytes = 32u * 1024 * 1024;
    // No certificate is larger; a bigger blob is not a certificate worth keeping.
    static constexpr std::size_t kMaxCertificateBytes = 64 * 1024;

    enum class RecordOutcome { NewEntry, Counted, QuarantineFull, CertificateTooLarge };

    bool load(const std::filesystem::path& path);
    // Written complete-or-nothing; saves that overlap never put an older state over a newer one.
    // `rename` publishes the written file (empty: rename(2)); tests pass a failing one.
    bool save(const std::filesystem::path& path, const core::RenameFn& rename = {});

    RecordOutcome recordRejectedHandshake(const std::vector<std::uint8_t>& certificateDer,
                                          const std::string& fingerprint, const std::string& subject,
                                          const std::string& applicationUri, std::int64_t nowEpochMs);
    bool markTrusted(const std::string& fingerprint);
    bool markRejected(const std::string& fingerprint);

    std::vector<TrustStoreEntry> list() const;
    std::vector<TrustStoreEntry> listByState(ClientCertificateState state) const;
    std::vector<std::vector<std::uint8_t>> trustedCertificates() const;
    std::optional<TrustStoreEntry> find(const std::string& fingerprint) const;

private:
    bool mark(const std::string& fingerprint, ClientCertificateState state);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, TrustStoreEntry> entries_;
    std::uint64_t snapshots_ = 0;  // under mutex_: order of the documents save builds

    std::mutex saveMutex_;  // taken without mutex_; orders the file writes
    std::uint64_t writtenSnapshot_ = 0;
};

namespace detail {
// RFC 4648 base64, standard alphabet, padded, one line.
std::string encodeBase64(const std::vector<std::uint8_t>& bytes);
// The store's lenient reader: white space anywhere is dropped; the rest must be
// whole groups of four from the alphabet or "="; no value otherwise.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
}  // namespace detail

}  // namespace arvane::opcua_server
