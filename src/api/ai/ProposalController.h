#pragma once
// The REST face of the assistant's change proposals under /api/ai/proposals:
// list, open, approve (with an optional e-signature password), reject,
// restore an applied file change, and propose a tag's old value again. The
// service work (tag writes, commits, signatures) runs on the controller's
// own threads, never on a web thread; a full queue answers 503.

#include <memory>

#include "api/Controller.h"
#include "api/git/GitController.h"
#include "web/HttpTypes.h"

namespace arvane::ai {
class AiService;
}
namespace arvane::core {
class ConfigService;
}
namespace arvane::services {
class TagAccessPolicy;
class TagService;
}  // namespace arvane::services
namespace arvane::signatures {
class ESignatureService;
}
namespace arvane::security::auth {
class AuthManager;
}
namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class ProposalController final : public Controller {
public:
    struct Deps {
        // None: the proposal routes answer that the assistant is not available.
        ai::AiService* ai = nullptr;
        security::auth::AuthManager& auth;
        // The source control that applied file changes are committed through.
        GitController::Deps git;
        // The tag writes an approval makes, as the approver.
        services::TagService& tags;
        services::TagAccessPolicy& tagPolicy;
        // Signs approvals that ask for a signature; none: they are refused.
        signatures::ESignatureService* signatures = nullptr;
    };

    explicit ProposalController(Deps deps);
    ~ProposalController() override;
    void bind(ControllerHandlers& handlers) override;

    void list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void approve(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void reject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void restore(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void proposeOldValue(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);

private:
    ai::AiService* const ai_;
    security::auth::AuthManager* const auth_;
    std::unique_ptr<GitController> git_;
    std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

// The routes of ProposalController (AiRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kProposalControllerRow;

}  // namespace arvane::api
