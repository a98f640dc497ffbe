/*
 * Builds the signature chain and the service on top of it, then checks the whole chain on a
 * separate thread. Construction either completes with chain, service, route access and boot check,
 * or leaves chain and service null. Verification results from the boot check and from the routes
 * both end up in the shared live state. The routes use their own result type, so two converters
 * translate between it and the chain's type.
 */
#include "app/features/signatures/ESignatureSubsystem.h"

#include <spdlog/spdlog.h>

#include "settings/SecurityLiveState.h"
#include "api/system/SystemEndpoints.h"
#include "security/AuditLogger.h"
#include "signatures/ChainKey.h"
#include "signatures/ESignatureService.h"
#include "signatures/TamperEvidentAuditLog.h"

namespace arvane::app {

namespace {

// Violation kinds become their names here, and fromEndpoints turns those names back into kinds.
api::system_endpoints::ChainVerification forEndpoints(const signatures::ChainVerificationResult& result) {
    api::system_endpoints::ChainVerification out;
    out.recordsVerified = result.recordsChecked;
    out.readFailed = result.readFailed;
    for (const auto& v : result.violations)
        out.violations.push_back({std::string(signatures::chainViolationName(v.kind)), v.entryId, v.detail});
    return out;
}

// Needed because a route hands back the endpoint form of a result, while reportVerification takes
// the chain's own form.
signatures::ChainVerificationResult fromEndpoints(const api::system_endpoints::ChainVerification& seen) {
    signatures::ChainVerificationResult out;
    out.recordsChecked = seen.recordsVerified;
    out.readFailed = seen.readFailed;
    for (const auto& v : seen.violations) {
        // HashMismatch is the starting value, so a name matching none of the three below is
        // reported as a hash mismatch. "SequenceGap", for example, passes the first test, is set
        // by the second and is left alone by the third.
        auto kind = signatures::ChainViolationKind::HashMismatch;
        if (v.kind == "ChainBreak") kind = signatures::ChainViolationKind::ChainBreak;
        if (v.kind == "SequenceGap") kind = signatures::ChainViolationKind::SequenceGap;
        if (v.kind == "HeadMismatch") kind = signatures::ChainViolationKind::HeadMismatch;
        out.violations.push_back({kind, v.entryId, v.detail});
    }
    return out;
}

}  // namespace

ESignatureSubsystem::ESignatureSubsystem(const std::filesystem::path& dataDir,
                                         const std::optional<std::string>& environmentKey,
                                         services::TagService& tags,
                                         security::auth::AuthManager* auth, security::AuditLogger* audit,
                                         bool auditSuccessfulBootCheck, settings::SecurityLiveState& live)
    : live_(live) {
    const auto chainPath = (dataDir / "arvane_esignature_chain.db").string();
    try {
        std::string key = signatures::loadChainKey((dataDir / "arvane_esignature_secret.key").string(), environmentKey);
        // The head lives beside the key, where a deletion of rows does not reach.
        chain_ = std::make_shared<signatures::TamperEvidentAuditLog>(
            chainPath, std::move(key), (dataDir / "arvane_esignature_chain.head").string());
        service_ = std::make_unique<signatures::ESignatureService>(tags, auth, audit, chain_.get());
    } catch (const std::exception& e) {
        // The service was given a plain pointer to the chain, so it is dropped first.
        service_.reset();
        chain_.reset();
        spdlog::error("[ESignature] failed to initialize e-signature subsystem: {}", e.what());
        // Leaving here keeps bootCheck_ without a thread, and chainAccess() returns null because
        // chain_ is null.
        return;
    }
    spdlog::info("[ESignature] chain opened at '{}'.", chainPath);
    // The route callbacks capture this plain pointer and do not keep the chain alive, so they must
    // not be called once the chain is gone.
    signatures::TamperEvidentAuditLog* chain = chain_.get();
    chainAccess_ = api::system_endpoints::AuditChainAccess{
        [chain] { return forEndpoints(chain->verifyAll()); },
        [](const api::system_endpoints::ChainVerification& seen, const std::string& trigger) {
            signatures::TamperEvidentAuditLog::reportVerification(fromEndpoints(seen), trigger);
        },
        [&live](bool ok, std::uint64_t records) { live.recordChainVerification(ok, records); },
        {},
        [chain] { return chain->stateStamp(); }};
    // Started last, because the thread uses chain_ and live_, which must be set before it runs.
    bootCheck_ = std::jthread([this, audit, auditSuccessfulBootCheck] { verifyAtBoot(audit, auditSuccessfulBootCheck); });
}

// The thread works on members of this object, so destruction waits until a running verification
// has finished. The joinable test covers a chain that never started.
ESignatureSubsystem::~ESignatureSubsystem() {
    if (bootCheck_.joinable()) bootCheck_.join();
}

void ESignatureSubsystem::verifyAtBoot(security::AuditLogger* audit, bool auditSuccess) {
    try {
        const signatures::ChainVerificationResult result = chain_->verifyAll();
        // The outcome is recorded whether it passed or failed, before anything is logged or
        // audited.
        live_.recordChainVerification(result.ok(), result.recordsChecked);
        // A failed check is audited whenever there is an audit logger; auditSuccess only governs
        // the row for a passing check.
        if (!result.ok()) {
            signatures::TamperEvidentAuditLog::reportVerification(result, "boot");
            if (audit != nullptr)
                audit->log("system", "System", "AUDIT_CHAIN_VERIFY", "esignature-chain", "failure", "boot");
            return;
        }
        spdlog::info("[TamperEvidentAuditLog] e-signature chain verified at boot ({} record(s)).", result.recordsChecked);
        if (auditSuccess && audit != nullptr)
            audit->log("system", "System", "AUDIT_CHAIN_VERIFY", "esignature-chain", "success", "boot");
    } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the process, so it is caught and
        // logged here.
        spdlog::error("[TamperEvidentAuditLog] the start-up verification of the chain failed: {}", e.what());
    }
}

}  // namespace arvane::app
