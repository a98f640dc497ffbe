// The service as a whole: construction with the recovery of runs a stop left
// "running", the wiring setters, the scheduler thread, the hooks on the alarm
// notification service, stop, and the registry of loaded definitions.

#include "ai/agents/AgentService.h"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "ai/AiService.h"
#include "ai/agents/AgentAuthorship.h"
#include "ai/agents/AgentTexts.h"
#include "core/tags/TagChangeEvent.h"
#include "core/tags/TagManager.h"
#include "notifications/AlarmNotificationService.h"
#include "reporting/CronExpression.h"

namespace arvane::ai::agents {

using json = nlohmann::json;

namespace {

constexpr auto kSchedulerPeriod = std::chrono::seconds(2);

// Covers only the fields a Watch is built from, so editing an agent's tools leaves the text as it
// was, while a new tag or hold-off changes it. Order counts too: the same agents in another order
// give another text.
std::string signatureOf(const std::vector<AgentDefinition>& selected) {
    std::string signature;
    for (const AgentDefinition& d : selected) {
        signature += d.name + "|" + d.trigger.tag + "|" + d.trigger.op + "|" + sixDecimals(d.trigger.value) + "|" +
                     std::to_string(d.trigger.holdOffSec) + ";";
    }
    return signature;
}

// Widens a Good value change to the number the conditions compare; none for
// changes that must not move a condition.
std::optional<double> conditionValue(const core::TagChangeEvent& event) {
    if (event.qualityOnly || event.commanded || event.quality != core::TagQuality::Good) return std::nullopt;
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return v ? 1.0 : 0.0;
            else if constexpr (std::is_arithmetic_v<T>)
                return static_cast<double>(v);
            else
                return std::nullopt;
        },
        event.value);
}

}  // namespace

AgentService::AgentService(AiService& ai, Clock clock, SteadyClock steadyClock,
                           const std::filesystem::path& authorshipPath)
    : ai_(ai),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      steadyClock_(steadyClock ? std::move(steadyClock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      authorship_(std::make_unique<AgentAuthorship>(authorshipPath)),
      gate_(std::make_shared<HookGate>()) {
    gate_->service = this;
    // Rows still marked running must stem from an earlier process, since this service has admitted
    // nothing yet. Called any later, this could also mark the service's own live runs.
    const std::int64_t interrupted = ai_.store().markRunningRunsInterrupted(formatUtcTimestamp(clock_()));
    if (interrupted != 0)
        spdlog::warn("[AgentService] {} agent run(s) were in progress when the gateway stopped; marked interrupted.",
                     interrupted);
}

AgentService::~AgentService() {
    {
        // Taking the mutex waits for a hook that is still inside the service, and each later hook
        // finds null and does nothing. The lock is released before stop(), so a hook waiting for
        // the gate is not held up while the scheduler thread is joined.
        const std::lock_guard lock(gate_->mutex);
        gate_->service = nullptr;
    }
    stop();
}

std::int64_t AgentService::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

std::int64_t AgentService::steadyNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steadyClock_().time_since_epoch()).count();
}

void AgentService::setProjectHooks(ProjectHooks hooks) {
    const std::lock_guard lock(hooksMutex_);
    projectHooks_ = std::move(hooks);
    // hooksMutex_ is still held, so the order is hooks before definitions, and code that needs
    // both must keep it. The reset makes the next unforced reload read from the new hooks even if
    // their generation equals the old one.
    const std::lock_guard definitions(definitionsMutex_);
    loadedGeneration_ = -1;
}

void AgentService::setTagManager(core::TagManager* tagManager) {
    // The pointer is not owned. stop() and the rebuild unsubscribe through it, so the manager must
    // outlive the last of those calls.
    const std::lock_guard lock(hooksMutex_);
    tagManager_ = tagManager;
}

void AgentService::setRosterMailer(RosterMailer mailer) {
    const std::lock_guard lock(hooksMutex_);
    rosterMailer_ = std::move(mailer);
}

AgentService::Counters AgentService::counters() const {
    Counters c;
    c.started = liveCounters_.started.load();
    c.droppedByCap = liveCounters_.droppedByCap.load();
    c.droppedDuplicate = liveCounters_.droppedDuplicate.load();
    c.refused = liveCounters_.refused.load();
    c.rcaStarted = liveCounters_.rcaStarted.load();
    c.rcaDeclined = liveCounters_.rcaDeclined.load();
    return c;
}

void AgentService::start() {
    const std::lock_guard lock(schedulerMutex_);
    // A second start() does nothing while a thread is unjoined; assigning over a joinable
    // std::thread would end the process through std::terminate.
    if (schedulerThread_.joinable()) return;
    schedulerStop_ = false;
    schedulerThread_ = std::thread([this] { schedulerLoop(); });
}

void AgentService::stop() {
    // Set before conditionMutex_ is taken: a rebuild already under that mutex has its
    // subscriptions removed below, and a later one sees the flag and subscribes to nothing.
    stopping_.exchange(true);
    {
        const std::lock_guard lock(schedulerMutex_);
        schedulerStop_ = true;
    }
    schedulerWake_.notify_all();
    // Joined without schedulerMutex_, which the loop needs in order to see schedulerStop_. A call
    // from the scheduler thread itself skips the join, as a thread cannot join itself.
    if (schedulerThread_.joinable() && schedulerThread_.get_id() != std::this_thread::get_id()) schedulerThread_.join();
    const std::lock_guard lock(conditionMutex_);
    core::TagManager* tags = nullptr;
    {
        const std::lock_guard hooks(hooksMutex_);
        tags = tagManager_;
    }
    if (tags != nullptr)
        for (const auto id : subscriptionIds_) tags->unsubscribe(id);
    subscriptionIds_.clear();
    subscriptionSignature_.clear();
}

void AgentService::schedulerLoop() {
    std::string lastMinuteKey;
    for (;;) {
        {
            std::unique_lock lock(schedulerMutex_);
            // The real steady clock paces the loop while the minute comes from clock_, so an
            // injected clock picks the minute but not the pace. The wait comes first, so the first
            // reload follows start() by about two seconds.
            const auto deadline = std::chrono::steady_clock::now() + kSchedulerPeriod;
            if (schedulerStop_) return;
            schedulerWake_.wait_until(lock, deadline, [this] { return schedulerStop_; });
            if (schedulerStop_) return;
        }
        try {
            reloadDefinitions(false);
            const std::time_t seconds = static_cast<std::time_t>(nowNs() / 1000000000LL);
            std::tm local{};
            localtime_r(&seconds, &local);
            char key[32];
            std::strftime(key, sizeof key, "%Y%m%d%H%M", &local);
            // Passes at 14:05:02 and 14:05:04 give the same key, so only the first one ticks. The
            // key is stored before tickSchedules(), so a tick that throws is not repeated within
            // that minute.
            if (lastMinuteKey == key) continue;
            lastMinuteKey = key;
            tickSchedules(local);
        } catch (const std::exception& e) {
            spdlog::error("[AgentService] Ticker error: {}", e.what());
        }
    }
}

void AgentService::attach(notifications::AlarmNotificationService& notifications) {
    // The lambdas share ownership of the gate and hold its mutex for the whole call, which keeps
    // the destructor waiting until they leave. That mutex is not recursive, so onAlarm() and
    // startRca() must not set off another gated hook on the same thread.
    std::shared_ptr<HookGate> gate = gate_;
    notifications.addEventListener([gate](notifications::AlarmEventKind kind, const notifications::AlarmContext& alarm) {
        const std::lock_guard lock(gate->mutex);
        if (gate->service != nullptr) gate->service->onAlarm(kind, alarm);
    });
    notifications.setRcaStarter([gate](const notifications::RcaRequest& request, RcaReply reply) {
        const std::lock_guard lock(gate->mutex);
        if (gate->service == nullptr) return false;
        return gate->service->startRca(request, std::move(reply));
    });
    // The mailer holds a reference to the notification service and does not pass the gate, so that
    // service must live as long as the mailer can be called.
    setRosterMailer([&notifications](const std::string& roster, const std::string& subject, const std::string& body,
                                     std::string* error) { return notifications.emailRoster(roster, subject, body, error); });
}

// ---- registry -------------------------------------------------------------

void AgentService::reloadDefinitions(bool force) {
    ProjectHooks hooks;
    {
        const std::lock_guard lock(hooksMutex_);
        hooks = projectHooks_;
    }
    if (!hooks.readDocument) return;
    // Read before the document: a write landing between the two leaves the older number stored,
    // and the next check reloads. The other order could file old content under the new number and
    // keep it. Without a writeGeneration hook, each call reads the document.
    const std::int64_t generation = hooks.writeGeneration ? hooks.writeGeneration() : -1;
    {
        const std::lock_guard lock(definitionsMutex_);
        if (!force && hooks.writeGeneration && generation == loadedGeneration_) return;
    }
    std::shared_ptr<const json> read;
    try {
        // A throw leaves definitions and generation untouched, so the last loaded set stays in use
        // and the next call tries again. A null result is instead taken as an empty document and
        // clears the registry.
        read = hooks.readDocument();
    } catch (const std::exception& e) {
        spdlog::warn("[AgentService] Could not read the project to load agents: {}", e.what());
        return;
    }
    static const json kNothing;
    const json& document = read ? *read : kNothing;
    std::vector<AgentDefinition> loaded;
    std::set<std::string> seen;
    const json* projects = nullptr;
    if (document.is_object())
        if (const auto it = document.find("projects"); it != document.end() && it->is_array()) projects = &*it;
    if (projects != nullptr) {
        for (const json& project : *projects) {
            if (!project.is_object()) continue;
            const auto agents = project.find("agents");
            if (agents == project.end() || !agents->is_array()) continue;
            std::string projectName;
            if (const auto name = project.find("name"); name != project.end() && name->is_string())
                projectName = name->get<std::string>();
            for (std::size_t i = 0; i < agents->size(); ++i) {
                AgentDefinition d = parseAgentDefinition((*agents)[i], &ai_.tools());
                d.project = projectName;
                // The index counts within one project, so nameless first agents in two projects
                // both become "agent-0", and the second is then marked as a duplicate.
                if (d.name.empty()) d.name = "agent-" + std::to_string(i);
                if (d.valid && d.trigger.kind == AgentTriggerKind::schedule) {
                    try {
                        (void)reporting::CronExpression::parse(d.trigger.cron);
                    } catch (const std::exception& e) {
                        d.valid = false;
                        d.enabled = false;
                        d.problem = std::string("agent.trigger.cron: ") + e.what();
                    }
                }
                // Names are unique across all projects. The first in document order keeps the name
                // even when it is itself invalid; later ones stay in the list, disabled, with the
                // reason in problem.
                if (!seen.insert(d.name).second) {
                    d.valid = false;
                    d.enabled = false;
                    d.problem = "another agent already has the name '" + d.name + "'; this one is ignored";
                }
                if (!d.valid) spdlog::warn("[AgentService] Agent '{}' is invalid and stays disabled: {}", d.name, d.problem);
                loaded.push_back(std::move(d));
            }
        }
    }
    {
        const std::lock_guard lock(definitionsMutex_);
        definitions_ = std::move(loaded);
        loadedGeneration_ = generation;
    }
    const std::lock_guard lock(conditionMutex_);
    rebuildSubscriptionsLocked();
}

std::vector<AgentDefinition> AgentService::list() {
    reloadDefinitions(false);
    const std::lock_guard lock(definitionsMutex_);
    return definitions_;
}

// Answers from what is loaded, without the reload list() does, and may return an invalid or
// disabled agent, so callers must look at those flags.
std::optional<AgentDefinition> AgentService::find(const std::string& name) const {
    const std::lock_guard lock(definitionsMutex_);
    for (const AgentDefinition& d : definitions_)
        if (d.name == name) return d;
    return std::nullopt;
}

std::vector<AgentDefinition> AgentService::copyDefinitions(AgentTriggerKind kind) const {
    std::vector<AgentDefinition> out;
    const std::lock_guard lock(definitionsMutex_);
    for (const AgentDefinition& d : definitions_)
        if (d.valid && d.enabled && d.trigger.kind == kind) out.push_back(d);
    return out;
}

// The caller holds conditionMutex_, which guards states, watches and subscription ids. hooksMutex_
// and definitionsMutex_ are taken inside it, one after the other, so no thread may wait for
// conditionMutex_ while holding either.
void AgentService::rebuildSubscriptionsLocked() {
    core::TagManager* tags = nullptr;
    {
        const std::lock_guard lock(hooksMutex_);
        tags = tagManager_;
    }
    const std::vector<AgentDefinition> selected = copyDefinitions(AgentTriggerKind::tagCondition);
    const std::string signature = signatureOf(selected);
    if (signature == subscriptionSignature_) {
        if (tags != nullptr || subscriptionIds_.empty()) return;
        subscriptionIds_.clear();
    } else {
        if (tags != nullptr)
            for (const auto id : subscriptionIds_) tags->unsubscribe(id);
        subscriptionIds_.clear();
        subscriptionSignature_ = signature;
    }
    // State is carried over by agent name, so editing one agent does not reset last, primed and
    // lastFired for the others or for itself. An agent that is no longer selected loses its state.
    std::map<std::string, ConditionState> states;
    for (const AgentDefinition& d : selected) {
        ConditionState state;
        if (const auto old = conditionStates_.find(d.name); old != conditionStates_.end()) state = old->second;
        state.agent = d.name;
        states[d.name] = state;
    }
    conditionStates_ = std::move(states);
    // The old watches point into the map just replaced, so they must go before the mutex is
    // released. The new pointers hold until the next rebuild, because std::map does not move its
    // nodes when others are added.
    watches_.clear();
    for (const AgentDefinition& d : selected)
        watches_[d.trigger.tag].push_back(
            Watch{d.name, d.trigger.op, parseOp(d.trigger.op), d.trigger.value, d.trigger.holdOffSec,
                  &conditionStates_[d.name]});
    // A stopped service keeps its states but watches nothing.
    if (tags == nullptr || stopping_.load()) return;
    std::shared_ptr<HookGate> gate = gate_;
    // One subscription serves all agents on a tag: three agents on two tags make two
    // subscriptions.
    for (const auto& [tag, watchers] : watches_) {
        (void)watchers;
        // The hook passes the path as the agents name it; the event bus has
        // already matched it to the tag in whatever case it was written.
        subscriptionIds_.push_back(tags->subscribe(tag, [gate, tag](const core::TagChangeEvent& event) {
            // Worked out before the gate is locked, so changes that cannot move a condition never
            // wait for it.
            const std::optional<double> value = conditionValue(event);
            if (!value) return;
            const std::lock_guard lock(gate->mutex);
            if (gate->service != nullptr) gate->service->onTagChange(tag, *value, event.timestamp);
        }));
    }
}

}  // namespace arvane::ai::agents
