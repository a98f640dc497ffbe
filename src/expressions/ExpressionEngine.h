#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/TagValue.h"
#include "core/config/RuntimeServices.h"

namespace arvane::core {
class EventBus;
class TagGroupManager;
struct TagChangeEvent;
}

namespace arvane::expressions {

struct CompiledExpression;

// Computes derived tags: each registered expression is compiled once, its
// input tags are watched, and every change of an input recomputes it and
// publishes the result through the tag manager as a device value, with a
// quality ranked from the inputs'. Bursts of changes are paced by the derived
// tag's group rate, and expressions that call now() are recomputed at that
// rate by one trailing thread. Evaluations run on the thread that changed the
// input; chains of derived tags nest there up to 16 levels.
class ExpressionEngine final : public core::IExpressionEngine {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SteadyClock = std::function<SteadyTime()>;

    struct ExpressionDefinition {
        std::string path;
        std::string expression;
        std::vector<std::string> inputs;
        std::vector<std::string> normalisedInputs;
        std::vector<std::uint64_t> subscriptionIds;
        bool timeDependent = false;
        bool isString = false;
        std::shared_ptr<CompiledExpression> compiled;  // empty for string expressions
    };

    struct ValidationResult {
        bool valid = false;
        std::string message;
        std::int32_t position = -1;  // in the text as given, from 0; -1 when unknown
        std::vector<std::string> inputs;
    };

    struct StandaloneResult {
        bool ok = false;
        double value = 0.0;
    };

    // A clock may be injected for tests, which may also leave the trailing
    // thread unstarted and call runDueEvaluations themselves.
    ExpressionEngine(core::TagManager* tagManager, core::EventBus* eventBus, SteadyClock clock = {},
                     bool trailingThread = true);
    ~ExpressionEngine() override;
    ExpressionEngine(const ExpressionEngine&) = delete;
    ExpressionEngine& operator=(const ExpressionEngine&) = delete;

    // Called once during start-up, before input changes are paced.
    void setTagGroupManager(core::TagGroupManager* groups) noexcept { groups_ = groups; }

    // Registers or replaces (under any spelling of the provider) a derived
    // tag. Never throws for a bad expression; false when it does not compile.
    // A definition that closes a cycle of derived tags (A reads B, B reads A)
    // is kept but every tag of the cycle is written Bad once and no longer
    // computed, with an error naming the cycle, until a change breaks it.
    bool registerExpression(const std::string& tagPath, const std::string& expression) override;
    void unregisterExpression(const std::string& tagPath) override;
    std::vector<std::pair<std::string, std::string>> unregisterUnder(const std::string& prefix);
    int renameExpressions(const std::string& oldPrefix, const std::string& newPrefix);

    void evaluate(const std::string& tagPath);
    void evaluateInitial(const std::string& tagPath) override;
    void evaluateAll() override;
    // Stops the trailing thread, waits for evaluations that input changes
    // started, and drops every subscription. Idempotent.
    void shutdown() noexcept override;

    void onInputChange(const std::string& tagPath) { onInputChange(tagPath, 0); }
    void ensureThrottleThread();
    static bool isTimeDependent(const std::string& expression);
    // One pass of the trailing thread: evaluates what is due now. Returns how
    // many evaluations ran.
    std::size_t runDueEvaluations();

    ValidationResult validateExpression(const std::string& text) const;
    // The refusal text ("Circular expression reference: A -> B -> A") when
    // the definitions given, put in place of any registered under the same
    // paths, would close a cycle through one of them; nothing otherwise.
    std::optional<std::string> cycleWith(const std::vector<std::pair<std::string, std::string>>& definitions) const;
    std::optional<std::string> cycleThrough(const std::string& tagPath, const std::string& expression) const {
        return cycleWith({{tagPath, expression}});
    }
    // The same for a whole set of definitions, nothing registered counted
    // (a project about to be loaded).
    static std::optional<std::string> cycleAmong(const std::vector<std::pair<std::string, std::string>>& definitions);
    // Derived tags held Bad because they are part of a cycle (registered spelling).
    std::vector<std::string> cyclicPaths() const;
    StandaloneResult evaluateStandalone(const std::string& text);
    std::uint64_t standaloneCacheSize() const;
    std::uint64_t standaloneCompileCount() const;
    std::size_t registeredCount() const;

private:
    struct ThrottleEntry {
        SteadyTime nextDue{};
        bool pending = false;
        bool timeDependent = false;
        SteadyTime lastEvaluated{};
    };
    struct Gathered {
        std::vector<double> values;
        core::TagQuality quality = core::TagQuality::Good;
        bool missing = false;
    };
    struct CacheEntry {
        std::string text;
        std::shared_ptr<const std::vector<std::string>> inputs;
        std::shared_ptr<CompiledExpression> compiled;
    };
    class CallbackGate;

    // A write of a derived tag remembers how many derived evaluations led to
    // it, so the evaluations it triggers know their depth even when the tag
    // manager delivers them after the writing call has returned.
    struct ChainMark {
        core::TimePoint timestamp = 0;
        int depth = 0;
    };

    void onInputChange(const std::string& tagPath, int depth);
    void evaluateAt(const std::string& tagPath, int depth);
    int depthOfChange(const core::TagChangeEvent& event);
    Gathered gatherInputs(const std::vector<std::string>& inputs) const;
    core::TagQuality combinedInputQuality(const std::vector<std::string>& inputs) const;
    // By value: callers pass the path stored in the index this erases.
    void unregisterLocked(std::string registeredPath);
    // Flags the cycle that `normalised` closes, if any: its registered paths,
    // to be written Bad once the lock is left.
    std::vector<std::string> flagCycleLocked(const std::string& normalised);
    // Unflags the tags no longer on a cycle: their registered paths, to be
    // computed again once the lock is left.
    std::vector<std::string> releaseBrokenCyclesLocked();
    void settleCycles(const std::vector<std::string>& flagged, const std::vector<std::string>& released);
    void scheduleTimeDependentLocked(const std::string& path);
    std::vector<std::string> collectDueLocked(SteadyTime now);
    void trailingLoop();
    std::int64_t rateOf(const std::string& path) const;
    SteadyTime now() const { return clock_(); }

    core::TagManager* tags_;
    core::EventBus* bus_;
    core::TagGroupManager* groups_ = nullptr;
    SteadyClock clock_;
    bool trailingThreadAllowed_ = true;
    std::shared_ptr<CallbackGate> gate_;

    std::unordered_map<std::string, std::shared_ptr<ExpressionDefinition>> expressions_;
    std::unordered_map<std::string, std::string> pathIndex_;  // normalised path -> registered path
    std::unordered_set<std::string> cyclic_;                   // normalised paths held Bad
    mutable std::shared_mutex expressionLock_;

    std::unordered_map<std::string, ChainMark> chainMarks_;  // by normalised path
    std::mutex chainMutex_;

    std::unordered_map<std::string, ThrottleEntry> schedule_;
    std::mutex scheduleMutex_;
    std::condition_variable wake_;
    std::thread trailing_;
    bool running_ = false;
    std::atomic<bool> stopped_{false};

    std::list<CacheEntry> cache_;
    std::unordered_map<std::string, std::list<CacheEntry>::iterator> cacheIndex_;
    std::uint64_t cacheSize_ = 0;
    std::uint64_t compileCount_ = 0;
    mutable std::mutex cacheMutex_;
};

}  // namespace arvane::expressions
