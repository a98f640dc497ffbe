#pragma once
// The REST face of the assistant's change proposals under /api/ai/proposals:
// list, open, approve (with an optional e-signature password), reject,
// restore an applied file change, and propose a tag's old value again. The
// service work (tag writes, commits, signatures) runs on the controller's
// own threads, never on a web thread; a full queue answers 503.

#include <memory>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::ai {
class AiService;
}
namespace arvane::security::auth {
class AuthManager;
}
namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class GitController;

class ProposalController final : public Controller {
public:
    ProposalController(const KordoServices& services, const ControllerConfig& config);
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

// Makes the controller of its route row (AiRoutes.cpp).
std::unique_ptr<Controller> makeProposalController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
