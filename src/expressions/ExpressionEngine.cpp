/*
 * Keeps derived tags current by compiling each registered text, watching its inputs on the event
 * bus and writing the computed value and quality back through the tag manager. Such a write can
 * itself publish a change that starts the next derived tag, so the code tracks how deep a chain
 * has run. Definitions are guarded by expressionLock_, chain depths by chainMutex_ and pacing by
 * scheduleMutex_; where they nest, expressionLock_ is taken first. Changes to the set of
 * definitions update the maps under that lock and settle cycles only after it is released. After
 * shutdown, registrations are refused.
 */
#include "expressions/ExpressionEngine.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/base/Clock.h"
#include "core/tags/EventBus.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "expressions/CompiledExpression.h"
#include "expressions/StringFunctions.h"
#include "expressions/TagReferences.h"

namespace arvane::expressions {

namespace {

// Evaluations nested on this thread's stack (a derived tag that reads a
// derived tag is computed inside the write of the first).
thread_local int evaluationDepth = 0;
// Input callbacks of any engine running on this thread.
thread_local int callbacksOnThread = 0;

// Depths 0 to 15 are computed; an evaluation that would start at depth 16 is refused.
constexpr int kMaxNestedEvaluations = 16;

// Orders qualities by severity so the worst input is found by comparing numbers, whatever the
// enum's own values are. Stale ranks below Uncertain, so a mix of both gives Uncertain. A value
// outside the enum counts as Bad.
int rank(core::TagQuality q) noexcept {
    switch (q) {
        case core::TagQuality::Good: return 0;
        case core::TagQuality::Stale: return 1;
        case core::TagQuality::Uncertain: return 2;
        case core::TagQuality::Bad: return 3;
    }
    return 3;
}

// A value computed now from stale inputs is not itself stale (no scan will
// ever refresh it); it is uncertain.
core::TagQuality derivedQuality(core::TagQuality worst) noexcept {
    return worst == core::TagQuality::Stale ? core::TagQuality::Uncertain : worst;
}

}  // namespace

// Lets shutdown wait for input callbacks that are running, and turns away
// callbacks that the event bus delivers after it (the bus may still hold a
// copy of a removed subscription while it publishes).
class ExpressionEngine::CallbackGate {
public:
    // The closed test and the count share one mutex, so a callback is either counted before
    // closeAndDrain looks or turned away. Every true result needs one matching leave().
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++inFlight_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --inFlight_;
        changed_.notify_all();
    }
    // Callbacks on the calling thread itself cannot finish while it waits, so
    // they are not waited for.
    void closeAndDrain(int ownCallbacks) {
        // Closing comes before waiting, so the count can only fall from here on. With three
        // callbacks in flight, one of them on this thread, the wait ends when the count reaches 1.
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.wait(lock, [&] { return inFlight_ <= ownCallbacks; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inFlight_ = 0;
    bool closed_ = false;
};

// Both pointers are borrowed and must outlive the engine, because the destructor still
// unsubscribes through the bus. An empty clock falls back to the steady clock. The gate is shared
// because each subscription callback holds its own reference to it.
ExpressionEngine::ExpressionEngine(core::TagManager* tagManager, core::EventBus* eventBus, SteadyClock clock,
                                   bool trailingThread)
    : tags_(tagManager),
      bus_(eventBus),
      clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      trailingThreadAllowed_(trailingThread),
      gate_(std::make_shared<CallbackGate>()) {
    spdlog::info("[ExpressionEngine] Initialized.");
}

ExpressionEngine::~ExpressionEngine() { shutdown(); }

// The definition is built and subscribed before the lock is taken, so parsing does not hold up
// running evaluations. A text that does not compile is still stored and watched; the return value
// only reports it. Callers that want a first value call evaluateInitial afterwards, as
// renameExpressions does.
bool ExpressionEngine::registerExpression(const std::string& tagPath, const std::string& expression) {
    auto def = std::make_shared<ExpressionDefinition>();
    def->path = tagPath;
    def->expression = expression;
    // The order of this list is a contract: the text is rewritten against it, and gatherInputs
    // later delivers the values in the same order.
    def->inputs = extractTagReferences(expression);
    for (const auto& input : def->inputs) def->normalisedInputs.push_back(core::normaliseTagPath(input));
    def->timeDependent = isTimeDependent(expression);
    def->isString = isStringFunctionExpression(expression);
    // Stays true for string expressions, which are not compiled; their errors show only when they
    // are evaluated.
    bool compiledOk = true;
    if (!def->isString) {
        def->compiled = rewriteTagReferences(expression, def->inputs);
        compiledOk = def->compiled->ok;
        if (!compiledOk) {
            spdlog::error("[ExpressionEngine] Parser error for {}: {} (expression = {})", tagPath,
                          def->compiled->error, def->compiled->parsedText);
        }
    }

    // Inputs are watched under their canonical path, so a reference written
    // with a lower-case provider still sees every change.
    for (const auto& input : def->inputs) {
        // The gate is captured as a shared pointer so that a late delivery can still ask it after
        // the engine is gone. For that reason `this` must not be touched before enter() has
        // succeeded.
        auto callback = [this, gate = gate_, target = tagPath](const core::TagChangeEvent& event) {
            if (event.commanded) return;
            if (!gate->enter()) return;
            // Tells closeAndDrain how many of the running callbacks sit on the calling thread.
            // Without it, a shutdown requested from inside an evaluation would wait for itself.
            ++callbacksOnThread;
            // Nothing may escape from here: if the two lines after the handlers were skipped, the
            // gate would keep counting this callback and shutdown would wait forever.
            try {
                onInputChange(target, depthOfChange(event));
            } catch (const std::exception& e) {
                spdlog::error("[ExpressionEngine] Evaluation of '{}' threw: {}", target, e.what());
            } catch (...) {
                spdlog::error("[ExpressionEngine] Evaluation of '{}' threw.", target);
            }
            --callbacksOnThread;
            gate->leave();
        };
        def->subscriptionIds.push_back(bus_->subscribe(core::normaliseTagPath(input), std::move(callback)));
    }

    std::vector<std::string> flagged;
    std::vector<std::string> released;
    {
        std::unique_lock lock(expressionLock_);
        // Tested under the same lock that shutdown takes to clear the maps. A registration is
        // therefore either in the maps when they are cleared or refused here, and a refused one
        // must take back the subscriptions it has just made.
        if (stopped_) {
            for (const auto id : def->subscriptionIds) bus_->unsubscribe(id);
            return false;
        }
        const std::string normalised = core::normaliseTagPath(tagPath);
        // The earlier definition may be stored under another spelling, so it is found by
        // normalised path and removed by its stored one. Merely assigning the new entry could
        // leave the old definition and its subscriptions alive.
        if (const auto it = pathIndex_.find(normalised); it != pathIndex_.end()) unregisterLocked(it->second);
        expressions_[tagPath] = def;
        pathIndex_[normalised] = tagPath;
        std::string suffix;
        if (def->timeDependent) {
            scheduleTimeDependentLocked(tagPath);
            suffix = " (time-dependent: re-evaluated at the group rate)";
        }
        spdlog::info("[ExpressionEngine] Registered: {} = {}{}", tagPath, expression, suffix);
        // The replaced definition may have been what closed a cycle.
        released = releaseBrokenCyclesLocked();
        flagged = flagCycleLocked(normalised);
    }
    // Has to wait until the lock is released: computing a released tag takes expressionLock_ again
    // in evaluateAt, which would block this thread on itself.
    settleCycles(flagged, released);
    if (def->timeDependent) {
        ensureThrottleThread();
        wake_.notify_all();
    }
    return compiledOk;
}

// The caller holds expressionLock_ exclusively. Subscriptions go first, while the iterator to the
// definition is still valid. cyclic_ is not touched here, so callers follow up with
// releaseBrokenCyclesLocked. An unknown path changes nothing.
void ExpressionEngine::unregisterLocked(std::string registeredPath) {
    const auto it = expressions_.find(registeredPath);
    if (it == expressions_.end()) return;
    for (const auto id : it->second->subscriptionIds) bus_->unsubscribe(id);
    pathIndex_.erase(core::normaliseTagPath(registeredPath));
    expressions_.erase(it);
    {
        std::lock_guard lock(chainMutex_);
        chainMarks_.erase(core::normaliseTagPath(registeredPath));
    }
    {
        std::lock_guard schedule(scheduleMutex_);
        schedule_.erase(registeredPath);
    }
    spdlog::info("[ExpressionEngine] Unregistered: {}", registeredPath);
}

// Accepts any spelling that normalises to the registered path. Removing one member can break a
// cycle, so the tags this frees are computed again once the lock is left.
void ExpressionEngine::unregisterExpression(const std::string& tagPath) {
    std::vector<std::string> released;
    {
        std::unique_lock lock(expressionLock_);
        const auto it = pathIndex_.find(core::normaliseTagPath(tagPath));
        if (it == pathIndex_.end()) return;
        const std::string registered = it->second;
        unregisterLocked(registered);
        released = releaseBrokenCyclesLocked();
    }
    settleCycles({}, released);
}

// Removes the tag at the prefix and everything below it, and returns registered paths with their
// texts so that a caller can register them again elsewhere.
std::vector<std::pair<std::string, std::string>> ExpressionEngine::unregisterUnder(const std::string& prefix) {
    const std::string normalisedPrefix = core::normaliseTagPath(prefix);
    std::vector<std::pair<std::string, std::string>> removed;
    std::vector<std::string> released;
    std::unique_lock lock(expressionLock_);
    std::vector<std::string> selected;
    for (const auto& [key, registered] : pathIndex_) {
        // The slash test keeps siblings out: for the normalised prefix "a/b", the keys "a/b" and
        // "a/b/c" match but "a/bc" does not.
        if (key == normalisedPrefix ||
            (key.size() > normalisedPrefix.size() && key.compare(0, normalisedPrefix.size(), normalisedPrefix) == 0 &&
             key[normalisedPrefix.size()] == '/')) {
            selected.push_back(registered);
        }
    }
    // Runs over a collected list because unregisterLocked erases from pathIndex_, which must not
    // happen while that map is being iterated.
    for (const auto& registered : selected) {
        if (const auto it = expressions_.find(registered); it != expressions_.end()) {
            removed.emplace_back(registered, it->second->expression);
        }
        unregisterLocked(registered);
    }
    released = releaseBrokenCyclesLocked();
    lock.unlock();
    settleCycles({}, released);
    return removed;
}

// Takes all matching definitions out first, then registers and computes them one by one under the
// new prefix. The texts are registered unchanged, so references inside them keep the paths they
// had. The result counts the moved definitions, including those that do not compile.
int ExpressionEngine::renameExpressions(const std::string& oldPrefix, const std::string& newPrefix) {
    const std::string normalisedOld = core::normaliseTagPath(oldPrefix);
    const auto removed = unregisterUnder(oldPrefix);
    for (const auto& [path, expression] : removed) {
        // The path is normalised before cutting so that its length agrees with the normalised
        // prefix. Moving "a/b/c" from "a" to "x" cuts one character and gives "x/b/c".
        const std::string newPath = newPrefix + core::normaliseTagPath(path).substr(normalisedOld.size());
        registerExpression(newPath, expression);
        evaluateInitial(newPath);
    }
    return static_cast<int>(removed.size());
}

// Returns values in the order of the inputs, with the worst quality seen. It stops at the first
// missing tag, leaving the values incomplete, so callers must test missing before using them. With
// no inputs the quality is Good.
ExpressionEngine::Gathered ExpressionEngine::gatherInputs(const std::vector<std::string>& inputs) const {
    Gathered g;
    g.values.reserve(inputs.size());
    for (const auto& path : inputs) {
        std::optional<core::TagSample> reading;
        try {
            reading = tags_->readTag(path);
        } catch (const std::exception&) {
            // A path the tag manager cannot parse names no tag.
        }
        if (!reading) {
            g.missing = true;
            g.quality = core::TagQuality::Bad;
            return g;
        }
        // A Bad input that can be read does not stop the gathering; its value is still used and
        // only the quality suffers. Good, Stale and Uncertain together give Uncertain.
        if (rank(reading->quality) > rank(g.quality)) g.quality = reading->quality;
        g.values.push_back(numericValue(reading->value));
    }
    return g;
}

// The counterpart of gatherInputs for string expressions, which need no numbers. It can return at
// the first missing or Bad input because nothing ranks worse.
core::TagQuality ExpressionEngine::combinedInputQuality(const std::vector<std::string>& inputs) const {
    core::TagQuality worst = core::TagQuality::Good;
    for (const auto& path : inputs) {
        std::optional<core::TagSample> reading;
        try {
            reading = tags_->readTag(path);
        } catch (const std::exception&) {
        }
        if (!reading || reading->quality == core::TagQuality::Bad) return core::TagQuality::Bad;
        if (rank(reading->quality) > rank(worst)) worst = reading->quality;
    }
    return worst;
}

// A mark counts only if its timestamp equals the event's; a change from another write carries its
// own time and starts again at 0. When a tag is computed at depth 0 its mark says 1, and that is
// the depth its dependents start from.
int ExpressionEngine::depthOfChange(const core::TagChangeEvent& event) {
    std::lock_guard lock(chainMutex_);
    const auto it = chainMarks_.find(event.fullPath);
    return it != chainMarks_.end() && it->second.timestamp == event.timestamp ? it->second.depth : 0;
}

void ExpressionEngine::evaluate(const std::string& tagPath) { evaluateAt(tagPath, 0); }

void ExpressionEngine::evaluateAt(const std::string& tagPath, int chainDepth) {
    // The thread's own count covers changes delivered inside the write, and chainDepth covers
    // those delivered after it returned. The larger one decides: with 1 and 3 the depth is 3, and
    // the mark stored below says 4.
    const int depth = std::max(evaluationDepth, chainDepth);
    if (depth >= kMaxNestedEvaluations) {
        spdlog::error(
            "[ExpressionEngine] Aborting evaluation of '{}' \xE2\x80\x94 recursion depth {} hit. Check for circular "
            "expression dependencies (e.g. A\xE2\x86\x92"
            "B\xE2\x86\x92"
            "A).",
            tagPath, depth);
        return;
    }
    ++evaluationDepth;
    // Restores the count on every way out, including the early returns below and exceptions. It is
    // set up after the depth check, so a refused evaluation changes nothing.
    struct Leave {
        ~Leave() { --evaluationDepth; }
    } leave;

    // The shared pointer lets the lock go before any computing starts, while keeping the
    // definition alive if it is replaced meanwhile. The write at the end can lead back into this
    // function, so the lock must not be held that long.
    std::shared_ptr<ExpressionDefinition> def;
    {
        std::shared_lock lock(expressionLock_);
        // Looks up the registered spelling exactly, unlike unregisterExpression; any other
        // spelling finds nothing and the call ends silently.
        const auto it = expressions_.find(tagPath);
        if (it == expressions_.end()) return;
        // Held Bad since it joined a cycle: computing it would feed the cycle.
        if (!cyclic_.empty() && cyclic_.count(core::normaliseTagPath(tagPath)) > 0) return;
        def = it->second;
    }
    core::TagSample result;
    result.timestamp = core::wallClockNow();
    if (def->isString) {
        const core::TagQuality quality = combinedInputQuality(def->inputs);
        std::optional<std::string> text;
        try {
            text = expandStringFunctions(*tags_, def->expression);
        } catch (const std::exception&) {
            // A malformed tag path inside the text: no result.
        }
        if (text) {
            spdlog::debug("[ExpressionEngine] String evaluated {}: \"{}\"", tagPath, *text);
            result.value = std::move(*text);
            result.quality = derivedQuality(quality);
        } else {
            spdlog::warn("[ExpressionEngine] String evaluation failed for {}.", tagPath);
            // A failure is written too, as Bad, instead of returning early and leaving the
            // previous result in place.
            result.value = std::string();
            result.quality = core::TagQuality::Bad;
        }
    } else {
        const Gathered g = gatherInputs(def->inputs);
        if (g.missing) {
            spdlog::warn("[ExpressionEngine] Evaluation failed for {}: missing input tags.", tagPath);
            result.value = 0.0;
            result.quality = core::TagQuality::Bad;
        } else if (const auto value = def->compiled->evaluate(g.values)) {
            spdlog::debug("[ExpressionEngine] Evaluated {}: result = {}", tagPath, *value);
            result.value = *value;
            // With one Good and one Stale input the worst is Stale, so the result is written as
            // Uncertain.
            result.quality = derivedQuality(g.quality);
        } else {
            spdlog::debug("[ExpressionEngine] {} did not compile ({}); written Bad.", tagPath, def->compiled->error);
            result.value = 0.0;
            result.quality = core::TagQuality::Bad;
        }
    }
    {
        std::lock_guard lock(chainMutex_);
        // Stored before the write, because the write may deliver its change at once and the
        // callbacks look up their depth by this path and timestamp.
        chainMarks_[core::normaliseTagPath(tagPath)] = ChainMark{result.timestamp, depth + 1};
    }
    tags_->applyDeviceValue(tagPath, result, core::ChangeOrigin::Expression);
}

void ExpressionEngine::evaluateInitial(const std::string& tagPath) {
    spdlog::debug("[ExpressionEngine] Running initial evaluation of '{}'.", tagPath);
    evaluate(tagPath);
}

// Copies the paths first because evaluateAt takes the lock itself; a path removed in between is
// simply not found. The order is that of the hash map, so a tag may be computed before a derived
// tag it reads. An exception from one expression does not stop the rest.
void ExpressionEngine::evaluateAll() {
    std::vector<std::string> paths;
    {
        std::shared_lock lock(expressionLock_);
        paths.reserve(expressions_.size());
        for (const auto& entry : expressions_) paths.push_back(entry.first);
    }
    spdlog::debug("[ExpressionEngine] Running initial evaluation of all {} expressions.", paths.size());
    for (const auto& path : paths) {
        try {
            evaluate(path);
        } catch (const std::exception& e) {
            spdlog::error("[ExpressionEngine] Initial evaluation of '{}' threw: {}", path, e.what());
        }
    }
}

std::size_t ExpressionEngine::registeredCount() const {
    std::shared_lock lock(expressionLock_);
    return expressions_.size();
}

void ExpressionEngine::shutdown() noexcept {
    {
        // Test and set happen under one lock, so only one caller carries out the shutdown. A
        // second caller returns at once, even if the first is still waiting.
        std::lock_guard schedule(scheduleMutex_);
        if (stopped_) return;
        stopped_ = true;
        running_ = false;
    }
    wake_.notify_all();
    if (trailing_.joinable()) {
        // A thread that joins itself gets an exception, which would end the process in this
        // noexcept function.
        if (trailing_.get_id() == std::this_thread::get_id()) {
            trailing_.detach();  // asked from an evaluation on the trailing thread itself
        } else {
            trailing_.join();
        }
    }
    // Must come before expressionLock_ is taken: running callbacks need that lock to finish, so
    // waiting while holding it would deadlock.
    gate_->closeAndDrain(callbacksOnThread);
    {
        std::unique_lock lock(expressionLock_);
        for (const auto& [path, def] : expressions_) {
            for (const auto id : def->subscriptionIds) bus_->unsubscribe(id);
        }
        spdlog::info("[ExpressionEngine] Shut down and unsubscribed all expressions.");
        expressions_.clear();
        pathIndex_.clear();
        cyclic_.clear();
    }
    {
        std::lock_guard schedule(scheduleMutex_);
        schedule_.clear();
    }
    std::lock_guard cache(cacheMutex_);
    cache_.clear();
    cacheIndex_.clear();
    cacheSize_ = 0;
}

}  // namespace arvane::expressions
