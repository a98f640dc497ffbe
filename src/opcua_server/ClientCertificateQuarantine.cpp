/*
 * Keeps refused client certificates for an operator's verdict and writes the store to disk from a
 * thread of its own. A refusal is fingerprinted, recorded in the in-memory store and turned into a
 * save request; saverLoop answers requests by writing the whole store, so a burst of refusals can
 * share one write. The request and attempt counters, guarded by saveMutex_, tie scheduleSave,
 * saverLoop and flush together. Verdicts take the other path and save on the caller's own thread.
 * The methods that read or change entries load the store first.
 */
#include "opcua_server/ClientCertificateQuarantine.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "opcua/crypto/Certificate.h"
#include "opcua_server/OpcUaCertificate.h"

namespace arvane::opcua_server {
namespace {

using opcua::crypto::printableText;

// Wall-clock milliseconds since the Unix epoch: the time given to the store with each record, and
// the time base of the warning throttle below.
std::int64_t nowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A full quarantine is reported at most this often, whatever a client keeps sending.
constexpr std::int64_t kFullWarningIntervalMs = 60'000;

}  // namespace

// The saver thread starts inside the initialiser list, which is sound only because saver_ is the
// last member declared: the mutexes, condition variables, counters and store it uses are already
// built. Keep it last when adding members.
ClientCertificateQuarantine::ClientCertificateQuarantine(std::filesystem::path certificatesDirectory,
                                                         core::RenameFn rename)
    : path_(std::move(certificatesDirectory) / kFileName), rename_(std::move(rename)), saver_([this] { saverLoop(); }) {}

// The flag is set under saveMutex_ so the saver cannot test its condition, miss the change and
// then sleep through the wake-up. The join must finish here, because the loop uses members that
// are destroyed right after this body.
ClientCertificateQuarantine::~ClientCertificateQuarantine() {
    {
        std::lock_guard lock(saveMutex_);
        stopping_ = true;
    }
    saveWake_.notify_all();
    saver_.join();
}

void ClientCertificateQuarantine::loadQuarantineStore() {
    std::lock_guard lock(loadMutex_);
    if (loaded_) return;
    // Set before the attempt, so a load that fails is not tried again and the store carries on
    // with what it has. Holding loadMutex_ across the load makes a second first-time caller wait
    // until the entries are there.
    loaded_ = true;
    try {
        if (!store_.load(path_))
            spdlog::warn("[OpcUaServer] client-certificate quarantine store could not be loaded — starting with an "
                         "empty store rather than failing outright.");
    } catch (const std::exception& e) {
        spdlog::error("[OpcUaServer] client-certificate quarantine store '{}' could not be read: {}",
                      printableText(path_.string()), e.what());
        spdlog::warn("[OpcUaServer] client-certificate quarantine store could not be loaded — starting with an "
                     "empty store rather than failing outright.");
    }
}

std::vector<TrustStoreEntry> ClientCertificateQuarantine::listClientCertificates() {
    loadQuarantineStore();
    return store_.list();
}

std::vector<TrustStoreEntry> ClientCertificateQuarantine::listClientCertificates(ClientCertificateState state) {
    loadQuarantineStore();
    return store_.listByState(state);
}

std::vector<std::vector<std::uint8_t>> ClientCertificateQuarantine::trustedCertificates() {
    loadQuarantineStore();
    return store_.trustedCertificates();
}

// Being noexcept, an exception that got out would end the process, so the whole body sits in a try
// block and failures are only logged.
void ClientCertificateQuarantine::quarantineRejectedCertificate(std::span<const std::uint8_t> certificateDer) noexcept {
    try {
        if (certificateDer.empty()) return;
        const auto fingerprint = OpcUaCert::sha256FingerprintHex(certificateDer);
        if (!fingerprint) {
            spdlog::warn("[OpcUaServer] a rejected client certificate could not be fingerprinted — not recorded in "
                         "the quarantine store.");
            return;
        }
        // Subject and application URI only describe the entry, so a certificate lacking either is
        // still recorded, with empty text in its place.
        const std::string subject = OpcUaCert::certificateSubject(certificateDer).value_or("");
        const std::string uri = OpcUaCert::certificateApplicationUri(certificateDer).value_or("");
        loadQuarantineStore();
        const std::int64_t now = nowEpochMs();
        const auto outcome = store_.recordRejectedHandshake({certificateDer.begin(), certificateDer.end()},
                                                            *fingerprint, subject, uri, now);
        if (outcome == OpcUaTrustStore::RecordOutcome::QuarantineFull ||
            outcome == OpcUaTrustStore::RecordOutcome::CertificateTooLarge) {
            bool warn = false;
            {
                std::lock_guard lock(saveMutex_);
                // The mark starts at 0, so the first such refusal warns. With the last warning at
                // 100000 ms, a refusal at 159999 is silent and one at 160000 warns again. Both
                // outcomes share this mark, so a warning about a full store also holds back one
                // about an oversized certificate.
                if (now - lastFullWarningMs_ >= kFullWarningIntervalMs) {
                    lastFullWarningMs_ = now;
                    warn = true;
                }
            }
            if (warn && outcome == OpcUaTrustStore::RecordOutcome::QuarantineFull)
                spdlog::warn("[OpcUaServer] the client-certificate quarantine already holds {} certificates awaiting "
                             "a verdict — not recording fingerprint={} subject='{}'. Accept or reject some first.",
                             OpcUaTrustStore::kMaxQuarantined, *fingerprint, subject);
            else if (warn)
                spdlog::warn("[OpcUaServer] a rejected client certificate of {} bytes is too large to quarantine — "
                             "fingerprint={}.",
                             certificateDer.size(), *fingerprint);
            // Neither outcome is followed by a save request, so a client repeating such handshakes
            // causes no disk writes.
            return;
        }
        scheduleSave(*fingerprint);
        spdlog::warn("[OpcUaServer] client certificate REJECTED and quarantined — fingerprint={} subject='{}' "
                     "applicationUri='{}'. If this client should be allowed, accept it with POST "
                     "/api/opcua-server/client-certificates/{}/accept.",
                     *fingerprint, subject, uri, *fingerprint);
    } catch (const std::exception& e) {
        spdlog::error("[OpcUaServer] quarantine recording failed: {}", e.what());
    } catch (...) {
        spdlog::error("[OpcUaServer] quarantine recording failed with a non-exception error.");
    }
}

// The verdict is changed in memory first and then saved on the calling thread. A failed save is
// logged but still returns true, because the verdict already holds for this process; false means
// only that the store did not mark the fingerprint.
bool ClientCertificateQuarantine::acceptClientCertificate(const std::string& fingerprint) {
    loadQuarantineStore();
    if (!store_.markTrusted(fingerprint)) return false;
    if (!store_.save(path_, rename_))
        spdlog::error("[OpcUaServer] accepted client certificate '{}' but failed to persist the quarantine store to "
                      "'{}' — the verdict may not survive a restart.",
                      fingerprint, printableText(path_.string()));
    spdlog::warn("[OpcUaServer] client certificate '{}' ACCEPTED out of quarantine by an operator.", fingerprint);
    return true;
}

bool ClientCertificateQuarantine::rejectClientCertificate(const std::string& fingerprint) {
    loadQuarantineStore();
    if (!store_.markRejected(fingerprint)) return false;
    if (!store_.save(path_, rename_))
        spdlog::error("[OpcUaServer] rejected client certificate '{}' but failed to persist the quarantine store to "
                      "'{}'.",
                      fingerprint, printableText(path_.string()));
    spdlog::info("[OpcUaServer] client certificate '{}' REJECTED by an operator.", fingerprint);
    return true;
}

void ClientCertificateQuarantine::scheduleSave(const std::string& fingerprint) {
    {
        std::lock_guard lock(saveMutex_);
        ++requested_;
        // Kept just for the saver's error message. When several requests share one write, the
        // message names the latest of them.
        lastFingerprint_ = fingerprint;
    }
    saveWake_.notify_one();
}

void ClientCertificateQuarantine::flush() {
    std::unique_lock lock(saveMutex_);
    // Fixes the goal at entry, so later requests cannot keep the caller waiting. With 5 requested
    // and 3 attempted, the wait ends once attempted_ reaches 5, even if a sixth has come in. A
    // write that failed counts as attempted too.
    const std::uint64_t target = requested_;
    saveDone_.wait(lock, [&] { return attempted_ >= target || stopping_; });
}

void ClientCertificateQuarantine::saverLoop() {
    std::unique_lock lock(saveMutex_);
    for (;;) {
        saveWake_.wait(lock, [&] { return stopping_ || requested_ > attempted_; });
        // Tested before stopping_, so a request still pending at shutdown gets its write before
        // the thread ends.
        if (requested_ > attempted_) {
            // Every request made so far is covered by one write of the current state.
            const std::uint64_t covering = requested_;
            const std::string fingerprint = lastFingerprint_;
            // The lock is dropped for the write so that scheduleSave, called during a handshake,
            // is not held up by the disk.
            lock.unlock();
            bool saved = false;
            try {
                saved = store_.save(path_, rename_);
            } catch (const std::exception& e) {
                spdlog::error("[OpcUaServer] quarantine save failed: {}", e.what());
            }
            if (!saved)
                spdlog::error("[OpcUaServer] failed to persist the quarantine store to '{}' after recording "
                              "fingerprint={}.",
                              printableText(path_.string()), fingerprint);
            lock.lock();
            // Takes the number noted before the write, not the current requested_. If 7 were
            // requested at the start and 9 by the end, attempted_ becomes 7 and the loop writes
            // once more for the other two.
            attempted_ = covering;
            saveDone_.notify_all();
            continue;
        }
        if (stopping_) return;
    }
}

}  // namespace arvane::opcua_server
