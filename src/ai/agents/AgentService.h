#pragma once
// The runtime of the AI agents: the definitions loaded from every project,
// the triggers that turn schedules, alarms, tag conditions and manual starts
// into run requests, the one admission every request passes, and the runs
// themselves on the AI service's model pool, each recorded, audited and
// logged exactly once. An agent reads and at most files proposals; it never
// acts on the plant.
//
// Hooks handed to other services hold the shared HookGate, never a raw
// pointer to the service, so a hook that fires after destruction does
// nothing.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/AiRecords.h"
#include "ai/AiSettings.h"
#include "ai/AiStore.h"
#include "ai/AiWorkPool.h"
#include "ai/ProviderConfig.h"
#include "ai/ToolLoop.h"
#include "ai/agents/AgentDefinition.h"
#include "ai/agents/AgentRun.h"

namespace arvane::core {
class TagManager;
}
namespace arvane::notifications {
class AlarmNotificationService;
struct AlarmContext;
struct RcaRequest;
enum class AlarmEventKind : std::int32_t;
}  // namespace arvane::notifications

namespace arvane::ai {
class AiService;
}

namespace arvane::ai::agents {

class AgentAuthorship;

class AgentService final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    using Done = std::function<void(AgentRunOutcome)>;
    using RosterMailer =
        std::function<bool(const std::string& roster, const std::string& subject, const std::string& body, std::string* error)>;
    using RcaReply = std::function<void(std::string note)>;
    using Author = AgentAuthor;

    struct HookGate {
        std::mutex mutex;
        AgentService* service = nullptr;
    };

    struct ProjectHooks {
        std::function<std::shared_ptr<const nlohmann::json>()> readDocument;
        std::function<bool(const std::function<bool(nlohmann::json&)>& change, std::string* error)> writeDocument;
        std::function<std::int64_t()> writeGeneration;
    };

    struct Counters {
        std::uint64_t started = 0;
        std::uint64_t droppedByCap = 0;
        std::uint64_t droppedDuplicate = 0;
        std::uint64_t refused = 0;
        std::uint64_t rcaStarted = 0;
        std::uint64_t rcaDeclined = 0;
    };

    struct PutResult {
        bool ok = false;
        services::Outcome outcome = services::Outcome::Ok;
        std::string code;
        std::string message;
        std::vector<std::string> problems;
        AgentDefinition definition;
    };

    struct RunCtx {
        AgentDefinition definition;
        AgentRunRequest request;
        AiSettings settings;
        ProviderConfig provider;
        Principal principal;
        Done onDone;
        AgentRunRow row;
        bool recorded = false;
        std::int64_t startedAt = 0;
        std::int32_t timeoutSec = 0;
        std::mutex mutex;
        // What the run has used so far, so a deadline report keeps it.
        std::atomic<std::uint64_t> promptTokens{0};
        std::atomic<std::uint64_t> completionTokens{0};
        std::atomic<std::int32_t> steps{0};
        std::mutex proposalsMutex;
        std::vector<std::int64_t> proposalIds;
    };

    // `authorshipPath`: where saves are recorded (empty: in memory).
    AgentService(AiService& ai, Clock clock, SteadyClock steadyClock = {},
                 const std::filesystem::path& authorshipPath = {});
    ~AgentService();
    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;

    void setProjectHooks(ProjectHooks hooks);
    void setTagManager(core::TagManager* tagManager);
    void setRosterMailer(RosterMailer mailer);
    void start();
    void stop();
    void attach(notifications::AlarmNotificationService& notifications);
    Counters counters() const;

    // Registry.
    void reloadDefinitions(bool force);
    std::vector<AgentDefinition> list();
    std::optional<AgentDefinition> find(const std::string& name) const;

    // Admission. A returned outcome is a refusal and `onDone` is never
    // called; otherwise `onDone` is called exactly once, later.
    std::optional<AgentRunOutcome> runAsync(AgentRunRequest request, Done onDone);
    AgentRunOutcome run(AgentRunRequest request);

    // Triggers.
    // `byRole` is the starter's role; the run holds no capability it lacks.
    AgentRunOutcome startManual(const std::string& name, const std::string& input, const std::string& by,
                                const std::string& byRole);
    void tickSchedules(const std::tm& minute);
    void onAlarm(notifications::AlarmEventKind kind, const notifications::AlarmContext& alarm);
    // `tag` is the watched path as the agents name it.
    void onTagChange(const std::string& tag, double value, std::int64_t at);
    bool startRca(const notifications::RcaRequest& request, RcaReply reply);

    // Saving.
    PutResult validatePut(const std::string& name, const nlohmann::json& body, const Author& author) const;
    PutResult put(const std::string& name, const nlohmann::json& body, const Author& author);
    // The check of the project API's saves: true with the entry to store.
    bool validateProjectEntry(const nlohmann::json& entry, const Author& saver, nlohmann::json& normalised,
                              std::string& reason);

    std::shared_ptr<HookGate> gate() const { return gate_; }

private:
    struct ConditionState {
        std::string agent;
        bool last = false;
        bool primed = false;
        std::int64_t lastFired = 0;
    };
    // Read once per rebuild, so a tag change compares without string work.
    enum class Op : std::uint8_t { gt, ge, lt, le, eq, ne };
    struct Watch {
        std::string agent;
        std::string opText;
        Op op = Op::gt;
        double value = 0.0;
        std::int32_t holdOffSec = 60;
        ConditionState* state = nullptr;
    };

    std::vector<AgentDefinition> copyDefinitions(AgentTriggerKind kind) const;
    void rebuildSubscriptionsLocked();
    static Op parseOp(const std::string& op);
    static bool conditionHolds(Op op, double v, double t);
    void schedulerLoop();

    std::optional<AgentRunOutcome> beginRun(RunCtx& run);
    void execute(const std::shared_ptr<RunCtx>& run, AiWorkPool::Deadline& deadline);
    void completeRun(const std::shared_ptr<RunCtx>& run, ToolLoopResult loop, const std::vector<ChatMessage>& opening);
    ProviderReply sendWithAllowance(RunCtx& run, const std::string& label, const std::function<bool()>& stopped,
                                    const ChatRequest& request);
    void onRunDeadline(const std::shared_ptr<RunCtx>& run);
    void failRun(const std::shared_ptr<RunCtx>& run, const std::string& code, const std::string& message);
    void finishRun(const std::shared_ptr<RunCtx>& run, AgentRunOutcome outcome);
    void startCooldown(const std::string& agent, std::int64_t seconds);
    bool isCoolingDown(const std::string& agent);
    bool rememberTriggerKey(const std::string& key);
    bool admitTriggerStart(std::uint32_t limit);
    AgentRunOutcome refuseEarly(const std::string& agent, const std::string& code, const std::string& message,
                                bool audited, const AgentRunRequest& request);
    AgentRunOutcome makeRefusal(const std::string& agent, const std::string& code, const std::string& message,
                                bool audited, const std::string& requester, bool offThread);
    AgentRunOutcome refuseRun(RunCtx& run, const std::string& code, const std::string& message);
    Principal principalFor(const AgentDefinition& definition, const std::optional<std::string>& starterRole);
    void auditRun(const std::string& agent, const std::string& details, const std::string& result,
                  const std::string& user, bool offThread) const;
    std::int64_t nowNs() const;
    std::int64_t steadyNs() const;

    AiService& ai_;
    Clock clock_;
    SteadyClock steadyClock_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<AgentAuthorship> authorship_;

    mutable std::mutex definitionsMutex_;
    std::vector<AgentDefinition> definitions_;
    std::int64_t loadedGeneration_ = -1;

    mutable std::mutex hooksMutex_;
    ProjectHooks projectHooks_;
    RosterMailer rosterMailer_;
    core::TagManager* tagManager_ = nullptr;

    std::mutex admissionMutex_;
    std::deque<std::int64_t> recentStarts_;
    std::set<std::string> seenTriggerKeys_;
    std::deque<std::string> seenTriggerOrder_;
    std::map<std::string, std::int64_t> cooldownUntil_;
    std::set<std::string> firedScheduleKeys_;

    std::mutex conditionMutex_;
    std::map<std::string, ConditionState> conditionStates_;
    std::map<std::string, std::vector<Watch>> watches_;
    std::vector<std::uint64_t> subscriptionIds_;
    std::string subscriptionSignature_;

    struct LiveCounters {
        std::atomic<std::uint64_t> started{0};
        std::atomic<std::uint64_t> droppedByCap{0};
        std::atomic<std::uint64_t> droppedDuplicate{0};
        std::atomic<std::uint64_t> refused{0};
        std::atomic<std::uint64_t> rcaStarted{0};
        std::atomic<std::uint64_t> rcaDeclined{0};
    };
    LiveCounters liveCounters_;

    std::shared_ptr<HookGate> gate_;
    std::thread schedulerThread_;
    std::mutex schedulerMutex_;
    std::condition_variable schedulerWake_;
    bool schedulerStop_ = false;
};

}  // namespace arvane::ai::agents
