/*
 * Builds the AI service, wires its parts together and takes them down again. The constructor
 * creates the worker pools and capability gates first, then the tool registry, settings, stores
 * and governor, and the script, proposal and agent services on top of them. Shutdown runs the
 * other way: answerChatsBeforeStop waits for running chats, stop() halts the script and agent
 * services before the pools, and the destructor calls stop() before freeing anything. Retention,
 * audit and redaction helpers work on the same members.
 */
#include "ai/AiService.h"

#include <spdlog/spdlog.h>

#include "ai/Redaction.h"
#include "ai/ScriptAskService.h"
#include "ai/agents/AgentService.h"
#include "ai/proposals/ProposalService.h"
#include "ai/proposals/ProposalStore.h"
#include "ai/proposals/ProposalTools.h"
#include "ai/validation/Validator.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::ai {

namespace {

// An explicit path wins; otherwise the file is placed beside the MCP keys file, so keys at
// "/data/keys.json" and the name "arvane_ai.db" give "/data/arvane_ai.db". With neither path set
// the result is an empty path.
std::filesystem::path resolveDataFile(const std::filesystem::path& explicitPath,
                                      const std::filesystem::path& mcpKeysPath, const char* name) {
    if (!explicitPath.empty()) return explicitPath;
    if (!mcpKeysPath.empty()) return mcpKeysPath.parent_path() / name;
    return {};
}

// Decided proposals go with the transcripts they came from; pending ones stay.
void purgeDecidedProposals(proposals::ProposalService& proposals, std::int32_t days) {
    if (const auto removed = proposals.purgeOlderThanDays(days); removed > 0)
        spdlog::info("[AiService] Retention removed {} decided proposal(s).", removed);
}

}  // namespace

// The gates keep the raw auth pointer, so the manager must outlive each copy of them.
ToolGates AiService::makeGates(security::auth::AuthManager* auth, std::function<bool()> tagAccessRestricted) {
    ToolGates gates;
    gates.tagAccessRestricted = std::move(tagAccessRestricted);
    gates.hasCapability = [auth](const Principal& principal, Capability capability) {
        // Agents and scripts are judged by the capability set they carry, without asking the auth
        // manager, so they work even when it is null. Users and keys are judged through their
        // role, and are refused when there is no manager or no role.
        if (principal.kind == PrincipalKind::Agent || principal.kind == PrincipalKind::Script)
            return principal.capabilities.count(capability) > 0;
        if (auth == nullptr || principal.role.empty()) return false;
        security::auth::TokenClaims claims;
        claims.username = principal.name;
        claims.role = principal.role;
        claims.authSource = "local";
        return auth->hasCapability(claims, capability);
    };
    return gates;
}

// The order of the steps matters: the registry needs the gates and tool pool, the governor needs
// the store, and the proposal service needs its store and the settings. The script and agent
// services receive the service itself while it is still being built, the agents last.
AiService::AiService(security::auth::AuthManager* auth, security::AuditLogger* audit, std::function<bool()> tagAccessRestricted,
                     Options options)
    : authManager_(auth),
      auditLogger_(audit),
      tagAccessRestricted_(std::move(tagAccessRestricted)),
      clock_(options.clock ? options.clock : Clock([] { return std::chrono::system_clock::now(); })) {
    // Shared because the tool registry holds this pool too, whereas the model pool has a single
    // owner.
    toolPool_ = std::make_shared<AiWorkPool>(AiWorkPool::Options{options.toolThreads, options.toolQueue});
    modelPool_ = std::make_unique<AiWorkPool>(AiWorkPool::Options{options.modelThreads, options.modelQueue});
    gates_ = makeGates(authManager_, tagAccessRestricted_);
    tools_ = std::make_unique<ToolRegistry>(
        gates_,
        [audit](const AuditRow& row) {
            if (audit != nullptr) audit->log(row.username, row.role, row.action, row.target, row.result, row.ip);
        },
        toolPool_);
    // Set only when there is an audit logger. The stored callback is handed on to logAsync and
    // runs from its completion handler, not when the row is submitted.
    if (audit != nullptr) {
        tools_->setAuditThenSink([audit](const AuditRow& row, std::function<void()> stored) {
            audit->logAsync(row.username, row.role, row.action, row.target, row.result, row.ip,
                            [stored = std::move(stored)](bool) { stored(); });
        });
    }
    settings_ = std::make_unique<AiSettingsStore>(
        resolveDataFile(options.settingsPath, options.mcpKeysPath, "arvane_ai.json"));
    store_ = std::make_unique<AiStore>(resolveDataFile(options.databasePath, options.mcpKeysPath, "arvane_ai.db"));
    governor_ = std::make_unique<AiGovernor>(*store_, clock_);
    scriptAsk_ = std::make_unique<ScriptAskService>(*this);
    // Opens the same database path as the AiStore above and the agent service below, so the three
    // must agree on how that file is used.
    proposalStore_ = std::make_unique<proposals::ProposalStore>(
        resolveDataFile(options.databasePath, options.mcpKeysPath, "arvane_ai.db"));
    proposals_ = std::make_unique<proposals::ProposalService>(*proposalStore_, *settings_, gates_, auditLogger_, clock_);
    validator_ = std::make_unique<validation::Validator>();
    // The setting is read each time the lambda is called, so a change to proposeTagWrites takes
    // effect without registering the tools again.
    proposals::registerProposalTools(
        *tools_, *proposals_, [settings = settings_.get()] { return settings->snapshot().proposeTagWrites; },
        validator_.get());
    agents_ = std::make_unique<agents::AgentService>(
        *this, clock_, agents::AgentService::SteadyClock{},
        resolveDataFile(options.databasePath, options.mcpKeysPath, "arvane_ai.db"));
    const AiSettings snapshot = settings_->snapshot();
    spdlog::info("[AiService] Vyra registered: tool pool {} thread(s) queue {}, model pool {} thread(s) queue {}; {}.",
                 toolPool_->threadCount(), toolPool_->queueCapacity(), modelPool_->threadCount(),
                 modelPool_->queueCapacity(),
                 defaultProvider(snapshot) != nullptr ? "a provider is configured" : "not configured");
}

// stop() comes first so that the pools have been stopped before the objects their work may use are
// freed. The agent and script services refer back to this service and go next, and the proposal
// service goes before the store it refers to.
AiService::~AiService() {
    stop();
    agents_.reset();
    scriptAsk_.reset();
    proposals_.reset();
    validator_.reset();
    proposalStore_.reset();
}

void AiService::recordModelUsage(const std::vector<std::int64_t>& proposalIds, const std::string& provider,
                                 const std::string& model, std::uint64_t promptTokens, std::uint64_t completionTokens,
                                 std::int64_t transcriptId) {
    proposalStore_->recordModelUsage(proposalIds, provider, model, promptTokens, completionTokens, transcriptId);
}

void AiService::setScriptAiRelease(std::function<void(scripting::IScriptAi*)> release) {
    const std::lock_guard lock(releaseMutex_);
    releaseScriptAi_ = std::move(release);
}

// Grants access only if the caller holds each capability of each named tool. An unknown tool or an
// unset gate refuses, while an empty list of tools is allowed.
bool AiService::mayReadToolResults(const Principal& who, const std::vector<std::string>& tools) const {
    for (const std::string& name : tools) {
        const auto entry = tools_->find(name);
        if (entry == nullptr) return false;
        for (const auto capability : entry->capabilities)
            if (!gates_.hasCapability || !gates_.hasCapability(who, capability)) return false;
    }
    return true;
}

// Raises the stopping flag before waiting. When the limit runs out it only logs a warning and
// returns, leaving the remaining chats running; the lock is still held then, so the logged count
// is consistent.
void AiService::answerChatsBeforeStop(std::chrono::milliseconds limit) {
    stopping_.store(true);
    std::unique_lock lock(chatsMutex_);
    if (!chatsDone_.wait_for(lock, limit, [this] { return chatsInFlight_ == 0; }))
        spdlog::warn("[AiService] {} chat(s) were still under way when the web server stopped.", chatsInFlight_);
}

// The flag's earlier value is ignored on purpose of order: answerChatsBeforeStop may already have
// set it, and the steps below must still run. A second call, such as the destructor's, finds no
// release callback left.
void AiService::stop() {
    stopping_.exchange(true);
    std::function<void(scripting::IScriptAi*)> release;
    {
        const std::lock_guard lock(releaseMutex_);
        // Taken out under the lock but called after it is dropped, so the callback can call
        // setScriptAiRelease without deadlocking. The explicit null is needed because a moved-from
        // std::function has an unspecified value.
        release = std::move(releaseScriptAi_);
        releaseScriptAi_ = nullptr;
    }
    if (release && scriptAsk_) release(scriptAsk_.get());
    // Script threads waiting on the model are cancelled and answered while
    // the pools still run, so none of them outlives the service.
    if (scriptAsk_) scriptAsk_->shutdown();
    if (agents_) agents_->stop();
    if (modelPool_) modelPool_->stop();
    if (toolPool_) toolPool_->stop();
}

// Records the time before purging, so that maybeApplyRetention does not find another run due while
// a long purge is under way.
void AiService::applyRetention() {
    const auto now = clock_();
    {
        const std::lock_guard lock(retentionMutex_);
        lastRetentionAt_ = now;
    }
    const std::int32_t days = settings_->snapshot().transcriptRetentionDays;
    if (days >= 1) {
        // The count is widened to 64 bits before multiplying, because 32 bits would overflow from
        // 24856 days on. A setting of 30 gives a cutoff 2592000 seconds back.
        const std::string cutoff = formatUtcTimestamp(now - std::chrono::seconds(std::int64_t{days} * 86400));
        store_->purgeFinishedAgentRunsBefore(cutoff);
        purgeDecidedProposals(*proposals_, days);
        if (const auto removed = store_->purgeTranscriptsBefore(cutoff); removed > 0)
            spdlog::info("[AiService] Retention ({} days) removed {} transcript(s).", days, removed);
    } else {
        // Zero or negative days mean nothing is kept: finished agent runs, decided proposals and
        // all transcripts are removed whatever their age.
        store_->purgeFinishedAgentRuns();
        purgeDecidedProposals(*proposals_, 0);
        if (const auto removed = store_->purgeAllTranscripts(); removed > 0)
            spdlog::info("[AiService] Transcripts are off: removed {}.", removed);
    }
}

void AiService::maybeApplyRetention() {
    bool due = false;
    {
        const std::lock_guard lock(retentionMutex_);
        // Being more than one nanosecond short of an hour means at least a full hour has passed.
        // The lock must be released before applyRetention is called, as that takes the same
        // non-recursive mutex.
        due = clock_() - lastRetentionAt_ > std::chrono::nanoseconds(3599999999999LL);
    }
    if (due) applyRetention();
}

// The secret values are collected anew on each call, so the text is checked against what the
// secret store yields at that moment.
std::string AiService::redactKnownSecrets(std::string_view text) const {
    return redactKnownValues(collectKnownSecretValues(providers_.secretStore()), text);
}

// Does nothing without an audit logger. The row carries the principal's label and not the bare
// name, so a key named "ops" appears as "key:ops".
void AiService::audit(const Principal& principal, const std::string& action, const std::string& target,
                      const std::string& result) const {
    if (auditLogger_ == nullptr) return;
    auditLogger_->log(principalLabel(principal), principal.role, action, target, result, principal.clientAddress);
}

}  // namespace arvane::ai
