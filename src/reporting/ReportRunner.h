#pragma once
// One run of a report from the gateway document: finds the definition in its
// project's report module, converts the parameters, fills the context (tag
// values, tag history, named queries), renders, and records the run with its
// document in the run store. The render API runs it on demand; the scheduler
// runs the same road with its own trigger and user.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reporting/RenderToFormat.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportTagReader.h"
#include "reporting/RunStatus.h"

namespace arvane::core {
class TagManager;
}
namespace arvane::historian {
class Historian;
}

namespace arvane::reporting {

// The answer of a report's script source: the rows as JSON text, whether it
// succeeded, and why not. It may come on another thread, late, or never.
using ReportScriptAnswer = std::function<void(std::string rows, bool ok, std::string error)>;
// Runs a script source's code with the parameters (JSON text) for the user
// and role the render runs for; both empty for the gateway's own runs.
using ReportScriptEvaluator = std::function<void(const std::string& code, const std::string& parameters,
                                                 const std::string& user, const std::string& role,
                                                 ReportScriptAnswer answer)>;

struct ReportRunnerServices {
    core::TagManager* tagManager = nullptr;
    historian::Historian* historian = nullptr;
    std::string historianDbPath;  // the default history connection's SQLite file
    ReportRunStore* runStore = nullptr;
    // Image elements read files from <assetsRoot>/<project name> only.
    std::string assetsRoot;
    // Script sources; none: they are refused (on demand) or skipped (scheduled).
    ReportScriptEvaluator scripts;
    std::chrono::milliseconds scriptTimeout{30000};
};

struct ReportRunRequest {
    std::shared_ptr<const nlohmann::json> document;  // the gateway document
    std::string project;
    // True: the report is one of the document's own top-level `reporting`
    // section, run as project "default" (whose `projects` entry, if any,
    // holds the named queries and scripts it uses).
    bool documentSection = false;
    std::string reportId;
    // Non-empty: the report is found by this name rather than by its id, as
    // the routes name reports.
    std::string reportName;
    std::string format;  // empty: the report's own
    // Non-empty: replace the definition's page size or orientation.
    std::string pageSize;
    std::string orientation;
    nlohmann::json parameters = nlohmann::json::object();
    std::string user;
    std::string role;  // the user's role, for the scripts the render runs
    // Whom the tag and tag-history sources read as; none: they read nothing.
    std::shared_ptr<const IReportTagReader> tags;
    std::string trigger = "on-demand";
    // False: the run comes back in `unrecorded` for the caller to record once
    // it knows the whole outcome (a scheduled run is recorded after delivery).
    bool recordNow = true;
    // The zone in which date texts without an offset are read; empty: UTC.
    std::string timeZone;
};

struct ReportRunOutcome {
    RunStatus status = RunStatus::Rendered;  // or why the run failed
    std::string error;  // the refusal's text, as a caller is answered
    // True when the failure came from rendering itself rather than from the
    // definition, a parameter or a data source: an on-demand run records
    // only such failures.
    bool renderStage = false;
    // The line to log for a render-stage failure, and whether it is an error
    // (a fault of ours) rather than a warning (a fault of the report).
    std::string failureLog;
    bool failureIsError = false;
    // The parameter summary an audit event of this outcome carries; empty
    // when the refusal came before the parameters were typed.
    std::string auditParams;
    RenderedReport rendered;
    std::optional<ReportRun> run;  // none when the run store did not record it
    std::optional<ReportRun> unrecorded;  // the run to record, when the request deferred it
    std::string reportName;
    std::string fileName;
};

// How a render that threw is answered and logged. `text` is the exception's
// own text, which the run record keeps.
struct RenderFailure {
    RunStatus status = RunStatus::Failed;
    std::string reply;
    std::string log;
    bool isError = true;  // a fault of ours, not of the report
    std::string text;
};
RenderFailure describeRenderFailure(std::exception_ptr failure);

// The normalised format ("pdf", "html", "csv", "excel") of a requested text,
// or none for one that is not offered.
std::optional<std::string> normaliseReportFormat(const std::string& requested, const std::string& reportFormat);

class ReportRunner final {
public:
    explicit ReportRunner(ReportRunnerServices services) : services_(std::move(services)) {}

    // Never throws for a report's own faults: they come back as a status and
    // a text, and the failed run is recorded.
    ReportRunOutcome run(const ReportRunRequest& request) const;
    ReportRunStore* runStore() const noexcept { return services_.runStore; }
    // The default history connection's SQLite file; empty when there is none.
    const std::string& historianDbPath() const noexcept { return services_.historianDbPath; }

private:
    ReportRunnerServices services_;
};

}  // namespace arvane::reporting
