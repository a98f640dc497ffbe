#pragma once
// The one road of change proposals: filing, lazy expiry, listing,
// describing, rejecting, approving (a tag write through the tag service's
// write pipeline or the e-signature service; a file change through the
// version-control working copy and a commit of its own) and restoring.
// Refusals are returned values with an UPPER_SNAKE code, never exceptions.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ai/AiRecords.h"
#include "ai/ToolRegistry.h"
#include "ai/proposals/ChangeProposal.h"
#include "core/base/TagValue.h"
#include "services/Outcome.h"

namespace arvane::security {
class AuditLogger;
}
namespace arvane::services {
class Caller;
class TagService;
class TagAccessPolicy;
}  // namespace arvane::services
namespace arvane::core::vcs {
class GitRepository;
}
namespace arvane::signatures {
class ESignatureService;
}

namespace arvane::ai {
class AiSettingsStore;
struct AiSettings;
}  // namespace arvane::ai

namespace arvane::ai::proposals {

class ProposalStore;

// The person deciding a proposal; "system" for an expiry.
struct Actor {
    std::string name;
    std::string role;
    std::string origin;
};

struct ApproveOptions {
    bool dryRun = false;
    std::string password;  // the signer's password of an e-signature; never stored or logged
};

// A proposal route's answer: how it ended, and its JSON body.
struct ProposalReply {
    services::Outcome outcome = services::Outcome::Ok;
    nlohmann::json body = nlohmann::json::object();
};

struct ProposeOutcome {
    bool ok = false;
    std::string error;
    std::string message;
    std::optional<ChangeProposal> proposal;

    static ProposeOutcome refusal(const char* code, std::string message) {
        ProposeOutcome o;
        o.error = code;
        o.message = std::move(message);
        return o;
    }
};

// What the version-control routes answered: how it ended, and their JSON body.
struct WorkingCopyReply {
    services::Outcome outcome = services::Outcome::Failed;
    nlohmann::json body = nlohmann::json::object();
};

// The outside services approval, restore and descriptions use; every
// pointer may be null. The working-copy hooks expect their caller to hold
// *configWriteMutex.
struct ProposalServices {
    services::TagService* tags = nullptr;
    const services::TagAccessPolicy* tagPolicy = nullptr;
    core::vcs::GitRepository* repository = nullptr;
    std::string configPath;
    signatures::ESignatureService* eSignature = nullptr;
    std::mutex* configWriteMutex = nullptr;
    std::function<WorkingCopyReply(const Actor&, const std::string& path, const std::string& content, bool dryRun)>
        writeWorkingCopyFile;
    std::function<WorkingCopyReply(const Actor&, const std::string& ref, const std::string& path, bool dryRun)>
        restoreFile;
};

struct ApplyResult {
    bool ran = false;
    bool written = false;
    services::Outcome outcome = services::Outcome::Failed;
    std::string code;
    std::string message;
    std::string commit;
    std::string commitError;
    nlohmann::json reply = nlohmann::json::object();
};

inline constexpr std::size_t kMaxPendingProposals = 200;
inline constexpr std::size_t kMaxPendingPerProposer = 25;
inline constexpr std::size_t kMaxContentBytes = 1048576;

// The tag as this caller may read it through the tag services: a tag the
// caller may not read (CanRead false, or no right to read tags) is shown as
// absent, exactly as REST answers it.
nlohmann::json tagSnapshotJson(const services::TagService& tags, const services::Caller& caller,
                               const std::string& path);
// The tag services' caller for a person deciding or viewing a proposal.
services::Caller actorCaller(const Actor& actor);
ProposalReply proposalErrorJson(services::Outcome outcome, const std::string& code, const std::string& message,
                                const ChangeProposal* proposal, nlohmann::json extra = nlohmann::json::object());
std::string commitMessage(const ChangeProposal& proposal, const std::string& approver);

class ProposalService final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using ChangeNotifier = std::function<void(std::int64_t id, const std::string& state)>;

    ProposalService(ProposalStore& store, AiSettingsStore& settings, ToolGates gates, security::AuditLogger* audit,
                    Clock clock);
    ProposalService(const ProposalService&) = delete;
    ProposalService& operator=(const ProposalService&) = delete;

    void setServices(ProposalServices services);
    ProposalServices servicesSnapshot() const;
    // Called after every change of a proposal, outside every lock here.
    void setChangeNotifier(ChangeNotifier notifier);
    void notifyChanged(const ChangeProposal& proposal);

    std::string nowText() const;
    security::auth::Capability requiredCapability(ProposalKind kind, const std::string& target) const;
    bool allowed(const Actor& actor, security::auth::Capability capability) const;
    bool canApprove(const Actor& actor, const ChangeProposal& proposal) const;
    std::int64_t purgeOlderThanDays(std::int32_t days);

    ProposeOutcome fileProposal(ChangeProposal& proposal, const Principal& principal);
    std::int64_t expireDue();
    std::optional<ChangeProposal> decide(ChangeProposal& proposal, ProposalState state, const Actor& actor,
                                         std::string reason, nlohmann::json result);
    void writeAudit(const std::string& user, const std::string& role, const char* action,
                    const ChangeProposal& proposal, const std::string& result, const std::string& origin,
                    const std::string& extra);
    ProposalReply auditDenied(ChangeProposal& proposal, const Actor& actor, services::Outcome outcome, const std::string& code,
                              const std::string& message, nlohmann::json extra = nlohmann::json::object());

    nlohmann::json list(const std::string& state, std::uint64_t limit, std::int64_t beforeId);
    ProposalReply describe(std::int64_t id, const Actor& actor);
    ProposalReply reject(std::int64_t id, const Actor& actor, const std::string& reason);

    ProposeOutcome proposeTagWrite(const Principal& principal, const std::string& path, const nlohmann::json& value,
                                   const std::string& rationale);
    ProposalReply proposeOldValue(std::int64_t id, const Actor& actor);
    ProposeOutcome proposeResourceChange(const Principal& principal, const std::string& path,
                                         const std::string& content, const std::string& rationale, bool create);

    ProposalReply approve(std::int64_t id, const Actor& actor, const ApproveOptions& options);
    ProposalReply restore(std::int64_t id, const Actor& actor, bool dryRun);

    ProposalStore& store() { return store_; }

private:
    // The id stays claimed while the guard lives.
    class Claim final {
    public:
        Claim(ProposalService& owner, std::int64_t id) : owner_(&owner), id_(id) {}
        Claim(Claim&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (owner_ == nullptr) return;
            const std::lock_guard lock(owner_->decidingMutex_);
            owner_->deciding_.erase(id_);
        }

    private:
        ProposalService* owner_;
        std::int64_t id_;
    };
    // Empty when another decision holds the id.
    std::optional<Claim> claim(std::int64_t id);

    ProposalReply approveTagWrite(ChangeProposal proposal, const Actor& actor, const ApproveOptions& options,
                                  const AiSettings& settings, const ProposalServices& services);
    ProposalReply approveResource(ChangeProposal proposal, const Actor& actor, const ApproveOptions& options,
                                  const AiSettings& settings, const ProposalServices& services);
    ApplyResult applyResourceChange(const ProposalServices& services, const ChangeProposal& proposal,
                                    const std::string& content, const Actor& actor, bool newFile);

    ProposalStore& store_;
    AiSettingsStore& settings_;
    const ToolGates gates_;
    security::AuditLogger* const audit_;
    const Clock clock_;
    mutable std::mutex servicesMutex_;
    ProposalServices services_;
    ChangeNotifier notifier_;
    mutable std::mutex decidingMutex_;
    std::set<std::int64_t> deciding_;
    // Filing counts pending proposals and then inserts; one filing at a time
    // keeps the limits exact.
    std::mutex filingMutex_;
};

}  // namespace arvane::ai::proposals
