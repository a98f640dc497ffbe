/*
 * Works out which report schedules match the current or recently missed minutes, renders each due
 * report and hands the result to its destinations. A background thread polls the clock and calls
 * tick, which takes the due list from collectDue and passes each entry to runDue. The mutex guards
 * the running flag and the memory of fired minutes, and is not held while reports run. A schedule
 * is marked as fired before its run begins, so a failed run is not repeated for that minute.
 */
#include "reporting/ReportScheduler.h"

#include <set>
#include <tuple>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/chrono.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "reporting/CronExpression.h"
#include "reporting/DynamicParamResolver.h"
#include "reporting/ReportLoader.h"
#include "reporting/ReportRunner.h"

namespace arvane::reporting {
using json = nlohmann::json;
using std::chrono::minutes;
using std::chrono::system_clock;

namespace {

// A slow run or a suspended host may skip minutes; an hour is caught up at most.
constexpr int kCatchUpMinutes = 60;

// Turns a UTC instant into the zone's wall-clock fields, which the cron match and the log key
// need. The std::tm conventions apply: years count from 1900, months from 0, and Sunday is weekday
// 0. In UTC, 2024-03-05 14:07 gives tm_year 124, tm_mon 2, tm_mday 5 and tm_wday 2. Fields not set
// here, such as tm_sec and tm_isdst, stay zero.
std::tm localTm(const date::time_zone& zone, system_clock::time_point minute) {
    const auto local = zone.to_local(date::floor<std::chrono::seconds>(minute));
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss hms(local - day);
    std::tm t{};
    t.tm_year = static_cast<int>(ymd.year()) - 1900;
    t.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    t.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    t.tm_hour = static_cast<int>(hms.hours().count());
    t.tm_min = static_cast<int>(hms.minutes().count());
    t.tm_wday = static_cast<int>(date::weekday(day).c_encoding());
    return t;
}

// locate_zone throws for an unknown name; returning null instead lets collectDue skip one schedule
// and go on with the rest. The zone belongs to the library's database, so callers must not delete
// it.
const date::time_zone* findZone(const std::string& name) {
    try {
        return date::locate_zone(name.empty() ? std::string("UTC") : name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::string expandOutputPath(const std::string& filePath, const std::string& reportName,
                             system_clock::time_point moment, const std::string& zone) {
    if (filePath.empty()) return filePath;
    // Tokens are resolved before the report name goes in, so a report name that happens to contain
    // token text is not resolved as a date.
    const std::string resolved = DynamicParamResolver::resolve(filePath, moment, zone);
    const std::string safe = safeReportFileName(reportName);
    std::string out;
    std::size_t from = 0;
    while (true) {
        // The search runs over the resolved text while the result grows in another string. A name
        // that itself contains "{name}" is therefore not expanded again and cannot make the loop
        // endless.
        const auto at = resolved.find("{name}", from);
        if (at == std::string::npos) break;
        out.append(resolved, from, at - from);
        out += safe;
        // Six is the length of "{name}", so the search resumes just behind the token.
        from = at + 6;
    }
    out.append(resolved, from, std::string::npos);
    return out;
}

// An empty clock falls back to the system clock. Construction starts no thread; that is left to
// start().
SchedulerService::SchedulerService(SchedulerServices services, Clock clock)
    : services_(std::move(services)), clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would also end the process.
SchedulerService::~SchedulerService() { stop(); }

void SchedulerService::start() {
    std::lock_guard lock(mutex_);
    if (running_) {
        spdlog::warn("[SchedulerService] start() called while already running — ignored.");
        return;
    }
    running_ = true;
    // The first tick is the next minute boundary after start, not the minute
    // under way: a quick restart must not run that minute's reports twice.
    const system_clock::time_point first = std::chrono::floor<minutes>(clock_()) + minutes(1);
    // The thread is created under the mutex, so pollLoop cannot pass its own lock until start()
    // has returned.
    thread_ = std::thread([this, first] { pollLoop(first); });
    spdlog::info("[SchedulerService] Background scheduler started.");
}

// Can be called repeatedly: a later call finds no thread to join and logs nothing. A tick under
// way runs to its end before the join returns, so stopping can take as long as the reports still
// due in that tick. The poll thread must not call this, as it would be joining itself.
void SchedulerService::stop() {
    bool wasRunning = false;
    {
        // The lock ends before the join because pollLoop needs the mutex to see the cleared flag
        // and leave; joining with it held would deadlock.
        std::lock_guard lock(mutex_);
        wasRunning = running_;
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (wasRunning) spdlog::info("[SchedulerService] Background scheduler stopped.");
}

// Holds the mutex except while waiting and while a tick runs, so running_ is read only under the
// lock.
void SchedulerService::pollLoop(system_clock::time_point next) {
    spdlog::debug("[SchedulerService] Poll loop entered.");
    std::unique_lock lock(mutex_);
    while (running_) {
        // Checked every second against the clock, so a clock that is set or
        // injected forward is noticed at once.
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (!running_) break;
        const auto now = clock_();
        if (now < next) continue;
        // collectDue locks the same non-recursive mutex, so calling tick with it held would
        // deadlock. Releasing it also lets stop() clear the flag during a long run.
        lock.unlock();
        // An exception that left the thread function would terminate the process, so a failed tick
        // is logged and polling goes on.
        try {
            tick(now);
        } catch (const std::exception& e) {
            spdlog::error("[SchedulerService] Tick failed: {}", e.what());
        }
        // Counted from the time the tick began, not from when it ended. If a tick begun at 10:00
        // ends at 10:05, next is 10:01 and already past, so the following wake-up ticks again and
        // collectDue looks at the minutes between.
        next = std::chrono::floor<minutes>(now) + minutes(1);
        lock.lock();
    }
    spdlog::debug("[SchedulerService] Poll loop exited.");
}

std::vector<DueRun> SchedulerService::collectDue(system_clock::time_point now) {
    const system_clock::time_point minute = std::chrono::floor<minutes>(now);
    // Fetched before locking, so the callback does not run under the mutex. The local pointer
    // keeps this snapshot alive while the loops below point into it.
    const auto document = services_.document ? services_.document() : nullptr;
    std::lock_guard lock(mutex_);
    system_clock::time_point first = minute;
    // The window runs from first to minute, both included. With the last tick at 10:00 and now
    // 10:05 it starts at 10:01; with the last tick at 08:00 and now 10:00 it starts at 09:01,
    // which makes 60 minutes. The very first call looks at the current minute only.
    if (lastMinute_ && *lastMinute_ < minute) first = std::max(*lastMinute_ + minutes(1), minute - minutes(kCatchUpMinutes - 1));
    // Moves forward only, so a clock set back does not reopen minutes already covered.
    if (!lastMinute_ || *lastMinute_ < minute) lastMinute_ = minute;
    std::vector<DueRun> due;
    std::set<std::string> seen;
    if (!document || !document->is_object()) {
        fired_.clear();
        return due;
    }
    // Every project's reports, then the document's own section as project
    // "default"; a report id and schedule index fire once per minute, for
    // the first of them met.
    std::vector<std::tuple<const json*, std::string, bool>> owners;
    if (const auto projects = document->find("projects"); projects != document->end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object() || !project.contains("name") || !project["name"].is_string()) continue;
            owners.emplace_back(&project, project["name"].get<std::string>(), false);
        }
    }
    // The document itself comes last, so a listed project named "default" is met before it.
    owners.emplace_back(document.get(), "default", true);
    for (const auto& [owner, projectName, documentSection] : owners) {
        const auto module = owner->find("reporting");
        if (module == owner->end() || !module->is_object()) continue;
        const auto reports = module->find("reports");
        if (reports == module->end() || !reports->is_array()) continue;
        for (const auto& entry : *reports) {
            ReportData report;
            // An entry that cannot be parsed is skipped alone; the other reports are still
            // checked.
            try {
                report = ReportLoader::parseReport(entry);
            } catch (const std::exception& e) {
                spdlog::error("[SchedulerService] Unexpected error processing report entry: {}", e.what());
                continue;
            }
            for (std::size_t i = 0; i < report.schedules.size(); ++i) {
                const ReportSchedule& schedule = report.schedules[i];
                if (!schedule.enabled || schedule.cronExpression.empty()) continue;
                std::optional<CronExpression> cron;
                try {
                    cron = CronExpression::parse(schedule.cronExpression);
                } catch (const CronParseError& e) {
                    spdlog::warn("[SchedulerService] Report '{}' schedule {} has invalid cron '{}': {}", report.name,
                                 i, schedule.cronExpression, e.what());
                    continue;
                }
                const date::time_zone* zone = findZone(schedule.timezone);
                if (zone == nullptr) {
                    spdlog::warn("[SchedulerService] Report '{}' schedule {} has unknown time zone '{}'", report.name,
                                 i, schedule.timezone);
                    continue;
                }
                // The project name is part of the key, so the same report id in two differently
                // named projects fires for both. A project named "default" and the document's own
                // section share keys, and the one met first takes the minute.
                const std::string key = projectName + '\n' + report.id + '\n' + std::to_string(i);
                // Noted before the match is tried, so a schedule that is merely not due now keeps
                // its firing memory through the clean-up at the end.
                seen.insert(key);
                // The newest matching minute: a schedule that matched several
                // missed minutes runs once.
                std::optional<system_clock::time_point> match;
                // Walks back from the newest minute and stops at the first match. If a schedule
                // matched at 10:10 and 10:20 within a window ending at 10:25, only 10:20 is run.
                for (auto m = minute; m >= first; m -= minutes(1)) {
                    if (cron->matches(localTm(*zone, m))) {
                        match = m;
                        break;
                    }
                }
                if (!match) continue;
                const auto firedAt = fired_.find(key);
                // Comparing with >= rather than == also holds back earlier minutes after the clock
                // was set back: a schedule that fired for 10:00 does not fire again for 09:30.
                if (firedAt != fired_.end() && firedAt->second >= *match) {
                    spdlog::debug("[SchedulerService] Report '{}' schedule {} already fired for key '{}'.", report.name,
                                  i, fmt::format("{}_{}_{:%Y%m%d%H%M}", report.id, i, localTm(*zone, *match)));
                    continue;
                }
                fired_[key] = *match;
                spdlog::info("[SchedulerService] Firing report '{}' schedule {} (project '{}') — cron '{}'.",
                             report.name, i, projectName, schedule.cronExpression);
                // The entry holds names and an index rather than pointers into the document, so it
                // stays valid once this snapshot is released.
                due.push_back(DueRun{projectName, report.id, i, *match, documentSection});
            }
        }
    }
    // Schedules that are gone or disabled leave no key behind.
    for (auto it = fired_.begin(); it != fired_.end();) it = seen.count(it->first) ? std::next(it) : fired_.erase(it);
    return due;
}

// Fetches the document again after collecting, so a report removed in between comes back from
// runDue as NotFound.
std::vector<ScheduledRunResult> SchedulerService::tick(system_clock::time_point now) {
    const auto due = collectDue(now);
    std::vector<ScheduledRunResult> results;
    if (due.empty()) return results;
    const auto document = services_.document ? services_.document() : nullptr;
    if (!document) return results;
    for (const auto& d : due) {
        // A run that throws is logged and adds no result, so the list can be shorter than the due
        // list, and the later reports still run.
        try {
            results.push_back(runDue(d, *document));
        } catch (const std::exception& e) {
            spdlog::error("[SchedulerService] Unexpected error processing report entry: {}", e.what());
        }
    }
    return results;
}

// Finds the report again by project and id, fills the parameters, renders, delivers, and stores
// the run last. Each step needs the one before: delivery needs the rendered bytes, and the stored
// status needs the delivery's outcome.
ScheduledRunResult SchedulerService::runDue(const DueRun& due, const json& document) {
    ScheduledRunResult result;
    result.due = due;
    result.status = RunStatus::NotFound;
    result.error = "Report '" + due.reportId + "' not found";
    const json* definition = nullptr;
    const json* owner = nullptr;
    if (due.documentSection) {
        owner = &document;
    } else if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array()) {
        for (const auto& p : *projects) {
            // value() with a null default lets a project without a name fail the string test
            // instead of throwing.
            if (p.is_object() && p.value("name", json()).is_string() && p["name"].get<std::string>() == due.project) {
                owner = &p;
                break;
            }
        }
    }
    if (owner != nullptr && owner->is_object()) {
        const auto module = owner->find("reporting");
        if (module != owner->end() && module->is_object()) {
            const auto reports = module->find("reports");
            if (reports != module->end() && reports->is_array()) {
                for (const auto& r : *reports) {
                    if (r.is_object() && r.value("id", json()).is_string() && r["id"].get<std::string>() == due.reportId) {
                        definition = &r;
                        break;
                    }
                }
            }
        }
    }
    // A scheduler without a runner reports NotFound as well, just as for a missing report.
    if (definition == nullptr || services_.runner == nullptr) {
        result.status = RunStatus::NotFound;
        result.error = "Report '" + due.reportId + "' not found";
        return result;
    }
    const ReportData report = ReportLoader::parseReport(*definition);
    // The schedule list may have become shorter since the report was collected; an index past its
    // end takes a default schedule instead of reading out of range.
    const ReportSchedule schedule =
        due.scheduleIndex < report.schedules.size() ? report.schedules[due.scheduleIndex] : ReportSchedule{};
    ReportRunRequest request;
    // Copies the whole document, because the reference passed in carries no ownership that the
    // request could share.
    request.document = std::make_shared<const json>(document);
    request.project = due.project;
    request.documentSection = due.documentSection;
    request.reportId = due.reportId;
    request.user = "system";
    request.tags = services_.tags;
    request.trigger = "scheduled";
    // The run's record comes back in outcome.unrecorded and is stored below, once the result of
    // the delivery is known.
    request.recordNow = false;
    // Date tokens are written, and read back into date windows, in the
    // schedule's zone: "{today}" is the schedule's day wherever the gateway runs.
    request.timeZone = schedule.timezone.empty() ? std::string("UTC") : schedule.timezone;
    for (const auto& p : report.parameters) {
        std::string text = p.defaultValue;
        // The schedule's value replaces the report's default, and only parameters the report
        // declares are passed on.
        if (const auto it = schedule.parameters.find(p.name); it != schedule.parameters.end()) text = it->second;
        // Tokens are resolved at the matching minute, not at the present time, so a run caught up
        // after midnight still gets the day it was due. An empty result is passed as JSON null.
        text = DynamicParamResolver::resolve(text, due.minute, request.timeZone);
        request.parameters[p.name] = text.empty() ? json() : json(text);
    }
    const std::string target = due.project + "/" + report.name;
    const auto audit = [&](const std::string& action, const std::string& outcome, const std::string& detail) {
        if (services_.delivery.audit) services_.delivery.audit(action, target, outcome, detail);
    };
    ReportRunOutcome outcome = services_.runner->run(request);
    result.status = outcome.status;
    result.error = outcome.error;
    ReportRunStore* store = services_.runner->runStore();
    if (outcome.status != RunStatus::Rendered) {
        spdlog::error("[SchedulerService] Scheduled run failed for report '{}': {}", report.name, outcome.error);
        audit("REPORT_RENDER", "failure", "");
        // A failed render is stored without content, and result.delivery stays unset.
        if (outcome.unrecorded && store != nullptr) store->record(*outcome.unrecorded, {});
        return result;
    }
    spdlog::info("[SchedulerService] Rendered report '{}' format={} — {} bytes, {} page(s).", report.name,
                 outcome.rendered.extension, outcome.rendered.bytes.size(), outcome.rendered.pageCount);
    // Only the copy gets the expanded path; the parsed report keeps its tokens.
    ReportData copy = report;
    copy.distribution.filePath =
        expandOutputPath(report.distribution.filePath, report.name, due.minute, request.timeZone);
    result.delivery = ReportDistributor::deliver(copy, outcome.rendered.bytes, outcome.rendered.extension,
                                                 services_.delivery);
    std::string failed;
    for (const auto& d : result.delivery->destinations) {
        if (!d.delivered) failed += (failed.empty() ? "" : "; ") + d.destination + ": " + d.error;
    }
    if (!result.delivery->delivered)
        spdlog::warn("[SchedulerService] Report '{}' was not delivered everywhere: {}", report.name, failed);
    // The audit row's address field says only that delivery failed; the
    // distributor's own rows and log lines carry the causes.
    audit("REPORT_SCHEDULED_RUN", result.delivery->delivered ? "success" : "failure",
          result.delivery->delivered ? "" : "delivery failed");
    // A run that rendered keeps its document whatever became of the delivery,
    // so it can still be downloaded; a failed delivery marks the run failed.
    if (outcome.unrecorded && store != nullptr) {
        ReportRun run = *outcome.unrecorded;
        run.error.clear();
        // Only the stored record turns to failure; result.status stays Rendered, since it tells
        // how the render ended.
        if (!result.delivery->delivered) run.status = "failure";
        store->record(run, outcome.rendered.bytes);
    }
    return result;
}

}  // namespace arvane::reporting
