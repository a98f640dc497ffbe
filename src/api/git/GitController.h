#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/Controller.h"
#include "core/vcs/GitTypes.h"
#include "security/auth/Capability.h"
#include "security/auth/TokenClaims.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigStore;
}
namespace arvane::core::vcs {
class GitRepository;
}
namespace arvane::core {
class ConfigService;
}

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::services {
struct ProjectRights;
}

namespace arvane::security {
class AuditLogger;
}
namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class SourceControl;

// The input of the apply step: file updates relative to the gateway folder,
// applied in order, and what must be clean first.
struct WorkingCopyChangeSet {
    std::vector<core::vcs::GitFileUpdate> files;
    bool refuseDirtyTargets = false;
    bool requireCleanWorkingCopy = false;
};

enum class ApplyOutcomeKind : std::int32_t { Applied = 0, DryRun = 1, Refused = 2, Failed = 3 };

struct ApplyOutcome {
    ApplyOutcomeKind kind = ApplyOutcomeKind::Failed;
    web::HttpResponsePtr reply;
    std::vector<std::string> paths;
};

struct WorkingCopyWriteResult {
    web::HttpResponsePtr reply;
    bool reachedApply = false;
    bool applied = false;
    bool dryRun = false;
    std::vector<std::string> paths;
};

// Keeps what the caller may not change: authoring material without
// DesignerAccess, agents without AiAdmin. The current document is read
// before the write and the protected members are merged into the one write,
// so nothing is put back after the fact.
class ProtectedMaterialGuard final {
public:
    // Allows everything and holds no snapshot (dry runs).
    ProtectedMaterialGuard() = default;
    ProtectedMaterialGuard(const security::auth::AuthManager* auth, const security::auth::TokenClaims& caller,
                           core::ConfigStore* store, const std::string& configPath);

    bool allowsEverything() const noexcept { return mayEditAuthoring_ && mayEditAgents_; }
    // The snapshot could not be read for a caller who needs one.
    const std::string& failure() const noexcept { return failure_; }
    // Carries the protected members of the snapshot into `document`.
    bool merge(nlohmann::json& document) const;

private:
    bool mayEditAuthoring_ = true;
    bool mayEditAgents_ = true;
    std::shared_ptr<const nlohmann::json> snapshot_;
    std::string failure_;
};

// The source-control routes under /api/git/. The repository work of every
// route runs on the controller's own two threads, never on a web thread; a
// full queue is answered 503.
class GitController final : public Controller {
public:
    static constexpr std::size_t kCommitMessageMaxBytes = 16384;
    static constexpr std::uint64_t kLogLimitDefault = 50;
    static constexpr std::uint64_t kLogLimitMax = 500;
    static constexpr std::size_t kShortIdLength = 12;
    static constexpr std::size_t kPathMaxBytes = 4096;

    struct Deps {
        const security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // The gateway folder's repository and its hooks; none: the routes
        // answer with `unavailableReason`.
        const SourceControl* sourceControl = nullptr;
        std::string unavailableReason;
        core::ConfigService& config;
        std::string configPath;
    };

    explicit GitController(Deps deps);
    ~GitController() override;

    void bind(ControllerHandlers& handlers) override;

    void getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getDiff(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getLog(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getBranches(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getFile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postCommit(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postBranch(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postCheckout(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postRevert(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postRestore(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // Single-file entry points; the caller holds the configuration lock.
    WorkingCopyWriteResult restoreFile(const std::string& ref, bool dryRun, const std::string& path,
                                       const ProtectedMaterialGuard& guard);
    WorkingCopyWriteResult writeWorkingCopyFile(const std::string& path, const std::string& content, bool dryRun,
                                                const ProtectedMaterialGuard& guard);

    using BeforeStep = std::function<core::vcs::GitResult<void>()>;
    using FailureStep = std::function<void()>;
    // Classifies, refuses, answers dry runs, and otherwise writes every file
    // in one validated save, reloads the projects and notifies the clients.
    // The caller holds the configuration lock.
    ApplyOutcome applyWorkingCopyChange(const WorkingCopyChangeSet& changeSet, bool dryRun,
                                        const ProtectedMaterialGuard& guard, const BeforeStep& before = {},
                                        const FailureStep& onFailure = {});

    // --- reply helpers ---
    static web::HttpResponsePtr jsonReply(const nlohmann::json& document, int status);
    static web::HttpResponsePtr errorReply(int status, std::string_view message);
    static web::HttpResponsePtr conflictReply(const core::vcs::GitError& error);
    static bool readDryRun(const nlohmann::json& body);
    static std::string bodyString(const nlohmann::json& body, std::string_view member);
    static std::optional<std::uint64_t> unsignedQueryParameter(const web::HttpRequestPtr& req, std::string_view name,
                                                               std::uint64_t fallback);
    static nlohmann::json fileChangesToJson(const std::vector<core::vcs::GitFileChange>& changes);
    static std::optional<nlohmann::json> parseJsonObjectBody(const web::HttpRequestPtr& req);
    static WorkingCopyWriteResult toWorkingCopyWriteResult(const ApplyOutcome& outcome);

private:
    // OPTIONS, the operation's own capability and availability; false when
    // answered. The route admitted the caller with one of its row's
    // capabilities; an operation that needs a particular one names it.
    bool admit(const web::HttpRequestPtr& req, web::ResponseCallback& cb,
               std::optional<security::auth::Capability> operationNeeds, security::auth::TokenClaims* caller,
               bool answerOptions = true);
    // admit() for SourceControl, a config path and an object body.
    bool prepareWriteRequest(const web::HttpRequestPtr& req, web::ResponseCallback& cb,
                             security::auth::TokenClaims& caller, nlohmann::json& body);
    // Runs `work` on the controller's threads; the reply goes through `cb`.
    void offLoop(web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work);
    void audit(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req, std::string_view action,
               const std::string& target, bool success) const;
    void auditWorkingCopyChange(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                                std::string_view action, const std::string& target, const ApplyOutcome& outcome) const;
    ProtectedMaterialGuard guardFor(const security::auth::TokenClaims& caller, bool dryRun) const;
    // What of the projects the caller may see.
    services::ProjectRights rightsOf(const security::auth::TokenClaims& caller) const;

    const security::auth::AuthManager* const auth_;
    security::AuditLogger* const auditLogger_;
    core::vcs::GitRepository* const repository_;
    const std::string unavailableReason_;
    const std::string configPath_;
    core::ConfigStore* const configStore_;
    const SourceControl* const sourceControl_;
    const std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

// What the source-control routes take from the services; the proposal routes

// The routes of GitController (GitRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kGitControllerRow;

}  // namespace arvane::api
