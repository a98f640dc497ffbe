#pragma once
// Runs the report schedules of the gateway document. One thread wakes at every
// minute boundary of its clock, matches each enabled schedule's cron text in
// the schedule's own time zone, runs the due reports one after another and
// hands each result to its destinations. Minutes missed while a run was slow
// are caught up once; a schedule fires at most once per matching minute.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "reporting/ReportDistributor.h"
#include "reporting/ReportTagReader.h"
#include "reporting/RunStatus.h"

namespace arvane::reporting {

class ReportRunner;

struct SchedulerServices {
    // The current gateway document; read afresh at every tick.
    std::function<std::shared_ptr<const nlohmann::json>()> document;
    ReportRunner* runner = nullptr;
    DeliverySettings delivery;  // its `audit` also receives the run's own events
    // Whom scheduled runs read tags as (the gateway); none: tag and
    // tag-history sources read nothing.
    std::shared_ptr<const IReportTagReader> tags;
};

// One schedule that a tick found due.
struct DueRun {
    std::string project;
    std::string reportId;
    std::size_t scheduleIndex = 0;
    std::chrono::system_clock::time_point minute;  // the matching minute (UTC)
    // The report is one of the document's own `reporting` section, run as
    // project "default".
    bool documentSection = false;
};

// What one run came to.
struct ScheduledRunResult {
    DueRun due;
    std::optional<RunStatus> status;  // how the render ended; none before it was tried
    std::string error;
    std::optional<DeliveryOutcome> delivery;  // none when nothing was rendered
};

class SchedulerService final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit SchedulerService(SchedulerServices services, Clock clock = {});
    ~SchedulerService();
    SchedulerService(const SchedulerService&) = delete;
    SchedulerService& operator=(const SchedulerService&) = delete;

    void start();
    void stop();

    // The schedules due at `now`'s minute and at the minutes missed since the
    // previous tick (at most the last hour), each schedule once; records them
    // as fired. Does not run them.
    std::vector<DueRun> collectDue(std::chrono::system_clock::time_point now);
    // One tick: collect, then run each due schedule. The thread calls it.
    std::vector<ScheduledRunResult> tick(std::chrono::system_clock::time_point now);
    ScheduledRunResult runDue(const DueRun& due, const nlohmann::json& document);

private:
    void pollLoop(std::chrono::system_clock::time_point firstTick);

    SchedulerServices services_;
    Clock clock_;
    std::mutex mutex_;  // guards the members below
    std::condition_variable wake_;
    bool running_ = false;
    std::thread thread_;
    std::optional<std::chrono::system_clock::time_point> lastMinute_;
    // project, report id and schedule index -> the last minute it fired for.
    std::map<std::string, std::chrono::system_clock::time_point> fired_;
};

// `filePath` with its date tokens resolved at `moment` in `zone` and every
// "{name}" replaced by the report name made safe as a file name.
std::string expandOutputPath(const std::string& filePath, const std::string& reportName,
                             std::chrono::system_clock::time_point moment, const std::string& zone);

}  // namespace arvane::reporting
