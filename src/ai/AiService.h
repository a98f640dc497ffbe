#pragma once
// The one object that owns the gateway's AI layer: the two work pools, the
// settings store, the AI database, the governor, the provider set, and the
// service that answers scripts' questions. The bootstrap builds it once,
// puts stop() on its teardown list, and hands it to the controllers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiAssist.h"
#include "ai/AiGovernor.h"
#include "ai/AiRecords.h"
#include "ai/AiSettingsStore.h"
#include "ai/AiSummary.h"
#include "ai/AiStore.h"
#include "ai/AiWorkPool.h"
#include "ai/ProviderConfig.h"
#include "ai/ToolLoop.h"
#include "ai/ToolRegistry.h"

namespace arvane::security {
class AuditLogger;
}
namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::scripting {
class IScriptAi;
}

namespace arvane::ai {

class ScriptAskService;
namespace agents {
class AgentService;
}
namespace proposals {
class ProposalStore;
class ProposalService;
}  // namespace proposals
namespace validation {
class Validator;
}

class AiService final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using ChatDone = std::function<void(ChatOutcome)>;
    using TestDone = std::function<void(ProviderTestResult)>;
    using AssistDone = std::function<void(AssistOutcome)>;
    using SummaryDone = std::function<void(SummaryOutcome)>;

    struct Options {
        std::size_t toolThreads = 2;
        std::size_t toolQueue = 32;
        std::filesystem::path mcpKeysPath;
        std::string serverVersion;
        std::size_t modelThreads = 4;
        std::size_t modelQueue = 16;
        std::filesystem::path settingsPath;
        std::filesystem::path databasePath;
        Clock clock;
    };

    AiService(security::auth::AuthManager* auth, security::AuditLogger* audit, std::function<bool()> tagAccessRestricted,
              Options options);
    ~AiService();
    AiService(const AiService&) = delete;
    AiService& operator=(const AiService&) = delete;

    static ToolGates makeGates(security::auth::AuthManager* auth, std::function<bool()> tagAccessRestricted);

    // Safe to repeat; from then on every entry point answers STOPPING.
    void stop();
    // Refuses new chats and waits, at most `limit`, until every chat under
    // way has had its answer (STOPPING for those cut short), so the web
    // server stops only after their callers were answered.
    void answerChatsBeforeStop(std::chrono::milliseconds limit);
    bool stopping() const { return stopping_.load(); }

    void applyRetention();
    void maybeApplyRetention();
    std::string redactKnownSecrets(std::string_view text) const;
    void audit(const Principal& principal, const std::string& action, const std::string& target,
               const std::string& result) const;

    // A returned outcome is an immediate refusal and `done` is never called;
    // otherwise `done` is called exactly once on a pool thread (unless the
    // pool drops the chat while stopping).
    std::optional<ChatOutcome> chatAsync(const Principal& principal, ChatInput input, EventSink onEvent, ChatDone done);
    // The blocking form; its wait ends with the chat's deadline.
    ChatOutcome chat(const Principal& principal, ChatInput input, EventSink onEvent = {});

    // Designer assist: a returned outcome is an immediate refusal and `done`
    // is never called; otherwise `done` is called exactly once, later.
    std::optional<AssistOutcome> assistAsync(const Principal& principal, AssistInput input, AssistDone done);
    AssistOutcome assist(const Principal& principal, AssistInput input);
    // Replaces the check of assist suggestions (the validator's when empty).
    void setAssistChecker(AssistChecker checker);

    // Status summaries: a returned outcome is a refusal or a fresh cached
    // answer and `done` is never called; otherwise `done` is called exactly
    // once, also when the pool drops the run at shutdown.
    std::optional<SummaryOutcome> summaryAsync(const Principal& principal, SummaryInput input, SummaryDone done);
    SummaryOutcome summary(const Principal& principal, SummaryInput input);
    // Replaces how the facts of a summary scope are gathered (the read
    // tools of the registry, as the caller, when empty).
    void setSummaryGatherer(SummaryGatherer gatherer);

    std::optional<ProviderTestResult> testProviderAsync(const Principal& principal, const std::string& providerId,
                                                        TestDone done);

    ProviderConfig providerConfig(const AiSettings& settings, const std::string& providerId) const {
        return providers_.providerConfig(settings, providerId);
    }

    AiSettingsStore& settings() { return *settings_; }
    // Held by every read-change-save of the AI settings (settings, provider
    // and backup edits) so that one writer never saves over another's change.
    std::mutex& settingsWriteMutex() { return settingsWriteMutex_; }
    AiStore& store() { return *store_; }
    AiGovernor& governor() { return *governor_; }
    ProviderSet& providers() { return providers_; }
    AiWorkPool& modelPool() { return *modelPool_; }
    const std::shared_ptr<AiWorkPool>& toolPool() const { return toolPool_; }
    const ToolGates& gates() const { return gates_; }
    // Whether `who` may see what these tools fetched in someone else's run or
    // chat: it holds the capabilities of every one of them. A tool no longer
    // registered cannot be judged, and is withheld.
    bool mayReadToolResults(const Principal& who, const std::vector<std::string>& tools) const;
    // The one registry of the tools models, agents and MCP clients may call.
    ToolRegistry& tools() { return *tools_; }
    security::AuditLogger* auditLogger() const { return auditLogger_; }
    // Whether the gateway's defaultTagAccess is "restricted"; false when unknown.
    bool tagAccessRestricted() const { return tagAccessRestricted_ && tagAccessRestricted_(); }
    ScriptAskService& scriptAsk() { return *scriptAsk_; }
    proposals::ProposalService& proposals() { return *proposals_; }
    // The AI agents; built with the service, stopped before its pools.
    agents::AgentService& agents() { return *agents_; }
    // The one checker of drafts; its hooks are installed once the services exist.
    validation::Validator& validator() { return *validator_; }
    // Records the conversation that filed these proposals on each of them.
    void recordModelUsage(const std::vector<std::int64_t>& proposalIds, const std::string& provider,
                          const std::string& model, std::uint64_t promptTokens, std::uint64_t completionTokens,
                          std::int64_t transcriptId);
    security::auth::AuthManager* authManager() const { return authManager_; }
    std::chrono::system_clock::time_point now() const { return clock_(); }

    // Where the scripting module's AI slot is emptied at stop; set by the
    // wiring that installed the script-question service there.
    void setScriptAiRelease(std::function<void(scripting::IScriptAi*)> release);

private:
    // One chat under way has been answered (or was never queued).
    void chatEnded();
    AssistCheck checkAssist(const std::string& editor, const std::string& text, const std::string& database);
    std::optional<ChatOutcome> sendAssistTurn(const std::shared_ptr<void>& run);
    void handleAssistTurn(const std::shared_ptr<void>& run, ChatOutcome turn);
    void finishAssist(const std::shared_ptr<void>& run, AssistOutcome outcome);
    void runSummary(const std::shared_ptr<void>& run);
    void handleSummaryTurn(const std::shared_ptr<void>& run, ChatOutcome chat);
    void finishSummary(const std::shared_ptr<void>& run, SummaryOutcome outcome);

    security::auth::AuthManager* const authManager_;
    security::AuditLogger* const auditLogger_;
    std::function<bool()> tagAccessRestricted_;
    std::shared_ptr<AiWorkPool> toolPool_;
    std::unique_ptr<AiWorkPool> modelPool_;
    ToolGates gates_;
    std::unique_ptr<ToolRegistry> tools_;
    std::unique_ptr<AiSettingsStore> settings_;
    ProviderSet providers_;
    std::unique_ptr<AiStore> store_;
    std::unique_ptr<AiGovernor> governor_;
    Clock clock_;
    std::atomic<bool> stopping_{false};
    std::mutex chatsMutex_;
    std::condition_variable chatsDone_;
    std::size_t chatsInFlight_ = 0;
    std::atomic<std::uint64_t> anonymousSessions_{0};
    std::mutex retentionMutex_;
    std::chrono::system_clock::time_point lastRetentionAt_{};
    std::unique_ptr<ScriptAskService> scriptAsk_;
    std::unique_ptr<proposals::ProposalStore> proposalStore_;
    std::unique_ptr<validation::Validator> validator_;
    std::unique_ptr<proposals::ProposalService> proposals_;
    std::mutex releaseMutex_;
    std::mutex settingsWriteMutex_;
    std::mutex assistCheckerMutex_;
    AssistChecker assistChecker_;
    std::mutex summaryGathererMutex_;
    SummaryGatherer summaryGatherer_;
    struct SummaryCacheEntry {
        SummaryOutcome outcome;
        std::int64_t storedAt = 0;
    };
    std::mutex summaryCacheMutex_;
    std::map<std::string, SummaryCacheEntry> summaryCache_;
    std::function<void(scripting::IScriptAi*)> releaseScriptAi_;
    std::unique_ptr<agents::AgentService> agents_;
};

}  // namespace arvane::ai
