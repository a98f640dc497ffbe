#pragma once
// The REST face of report runs: rendering a project's report on demand, and
// listing, downloading and deleting its recorded runs. Renders and artifact
// reads run on a few workers of their own, never on a web thread; a full
// queue answers 503 at once.

#include <memory>
#include <string>

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigService;
}

namespace arvane::reporting {
class ReportRunner;
class ReportRunStore;
}  // namespace arvane::reporting

namespace arvane::security {
class AuditLogger;
}

namespace arvane::services {
class TagService;
}

namespace arvane::api {

namespace system_endpoints {
class BoundedWorkers;
}

struct ReportControllerDeps {
    security::AuditLogger& audit;
    // The one writer of the project document, whose projects hold the reports.
    core::ConfigService& configService;
    // The reports feature's renderer and the store of its runs.
    reporting::ReportRunner& runner;
    reporting::ReportRunStore& runStore;
    // Tag and tag-history sources read through it as the render's caller.
    const services::TagService& tagService;
};

class ReportRenderController final : public Controller {
public:
    // What one render request may carry.
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
    static constexpr std::size_t kMaxParameters = 64;
    static constexpr std::size_t kMaxParameterText = 4096;
    static constexpr std::size_t kMaxNameLength = 128;

    explicit ReportRenderController(ReportControllerDeps deps);
    ~ReportRenderController() override;
    void bind(ControllerHandlers& handlers) override;
    web::HttpResponsePtr callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                       const web::HttpRequest& request, const VerifiedRequestCaller& verified,
                                       web::HttpResponsePtr refusal) override;
    void renderReport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                      std::string reportName);

private:
    ReportControllerDeps deps_;
    std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

class ReportRunController final : public Controller {
public:
    static constexpr int kListLimit = 50;

    explicit ReportRunController(ReportControllerDeps deps);
    ~ReportRunController() override;
    void bind(ControllerHandlers& handlers) override;
    void listRuns(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                  std::string reportName);
    void downloadRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                     std::string reportName, std::string runId);
    void deleteRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                   std::string reportName, std::string runId);

private:
    ReportControllerDeps deps_;
    std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

// The routes of ReportRunController (ReportRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kReportRunControllerRow;

// The routes of ReportRenderController (ReportRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kReportRenderControllerRow;

}  // namespace arvane::api
