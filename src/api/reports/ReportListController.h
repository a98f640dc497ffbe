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

namespace arvane::api {

class ReportListController final : public Controller {
public:
    static constexpr std::size_t kMaxProjectName = 128;

    struct Deps {
        // The project document the reports are listed from.
        core::ConfigService& config;
    };

    explicit ReportListController(Deps deps) : config_(deps.config) {}
    void bind(ControllerHandlers& handlers) override;
    void listReports(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);

private:
    core::ConfigService& config_;
};

// The routes of ReportListController (ReportRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kReportListControllerRow;

}  // namespace arvane::api
