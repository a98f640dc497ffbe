#pragma once
// The report definitions of one project as the clients list them before a
// render, a schedule or a look at the runs. Read from the in-memory gateway
// document, so a web thread never touches the disk.

#include <cstddef>
#include <string>

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigService;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class ReportListController final : public Controller {
public:
    static constexpr std::size_t kMaxProjectName = 128;

    ReportListController(const security::auth::AuthManager* auth, core::ConfigService* config) : auth_(auth), config_(config) {}
    void bind(ControllerHandlers& handlers) override;
    void listReports(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);

private:
    const security::auth::AuthManager* auth_;
    core::ConfigService* config_;
};

// Makes the controller of its route row (ReportRoutes.cpp).
std::unique_ptr<Controller> makeReportListController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
