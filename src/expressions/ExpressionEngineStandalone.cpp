// Checking an expression text before it is saved, and evaluating a text once
// (conditions of tag groups and notification pipelines) through a small
// cache of compilations.

#include <spdlog/spdlog.h>

#include "core/expression/Expression.h"
#include "core/expression/SymbolTable.h"
#include "expressions/CompiledExpression.h"
#include "expressions/CustomFunctions.h"
#include "expressions/ExpressionEngine.h"
#include "expressions/StringFunctions.h"
#include "expressions/TagReferences.h"

namespace arvane::expressions {

namespace {

// Limits how many distinct texts stay compiled; the 257th pushes out the one unused for longest.
constexpr std::uint64_t kStandaloneCacheLimit = 256;

// An empty text counts as blank too, since the search finds nothing in it.
bool onlyBlanks(const std::string& text) {
    return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

// Quotes and brackets of a string-function text; the functions and their
// arguments are examined only when the text is evaluated.
ExpressionEngine::ValidationResult checkStringFunctionText(const std::string& text) {
    ExpressionEngine::ValidationResult r;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // Jumps to the matching quote, so brackets inside a literal are not counted. In f(")")
            // the quoted bracket is skipped and the last one brings the depth back to 0.
            const auto close = text.find(c, i + 1);
            if (close == std::string::npos) {
                r.message = "A string literal is not closed.";
                return r;
            }
            i = close;
        } else if (c == '(' || c == '{') {
            ++depth;
        } else if (c == ')' || c == '}') {
            // Checked at every closing bracket, not just at the end: "a)(" would finish at 0 but
            // is refused at position 1.
            if (--depth < 0) {
                r.message = "Unbalanced closing bracket.";
                r.position = static_cast<std::int32_t>(i);
                return r;
            }
        }
    }
    // The position stays -1 here, since a plain count does not know which bracket was left open.
    if (depth != 0) {
        r.message = "A bracket is not closed.";
        return r;
    }
    r.valid = true;
    return r;
}

}  // namespace

ExpressionEngine::ValidationResult ExpressionEngine::validateExpression(const std::string& text) const {
    ValidationResult result;
    const auto inputs = extractTagReferences(text);
    TrackedText probe(text);
    // Each reference becomes a plain number, so the syntax can be checked without reading a tag or
    // requiring that it exists.
    for (const auto& path : inputs) probe.replaceReferences(path, "0");
    if (onlyBlanks(probe.text)) {
        result.message = "The expression is empty.";
    } else if (isStringFunctionExpression(text)) {
        result = checkStringFunctionText(text);
    } else {
        core::expression::SymbolTable symbols;
        registerCustomFunctions(symbols);
        const auto compiled = core::expression::compile(probe.text, symbols);
        if (compiled.ok()) {
            result.valid = true;
        } else if (compiled.error.message.empty()) {
            result.message = "The expression could not be parsed.";
        } else {
            result.message = compiled.error.message;
            // Reported against what the user wrote, not the probe.
            result.position = probe.originOf(compiled.error.position);
        }
    }
    // Set last because the string check replaces the whole result. The inputs are reported for
    // invalid texts as well.
    result.inputs = inputs;
    return result;
}

// Looks the exact text up in a cache ordered by last use, compiles it on a miss and then computes
// it with current tag values. A missing input or a parser error gives ok = false and 0.0.
ExpressionEngine::StandaloneResult ExpressionEngine::evaluateStandalone(const std::string& text) {
    std::shared_ptr<const std::vector<std::string>> inputs;
    std::shared_ptr<CompiledExpression> compiled;
    {
        std::lock_guard lock(cacheMutex_);
        if (const auto it = cacheIndex_.find(text); it != cacheIndex_.end()) {
            // Moves the entry to the front without copying it; list iterators survive a splice, so
            // cacheIndex_ stays correct.
            cache_.splice(cache_.begin(), cache_, it->second);
            inputs = it->second->inputs;
            compiled = it->second->compiled;
        }
    }
    if (!compiled) {
        auto freshInputs = std::make_shared<const std::vector<std::string>>(extractTagReferences(text));
        auto fresh = rewriteTagReferences(text, *freshInputs);
        std::lock_guard lock(cacheMutex_);
        ++compileCount_;
        // Compiling ran without the lock, so another thread may have added the same text
        // meanwhile. Its entry is then used, because a second one would leave the list and the
        // index out of step.
        if (const auto it = cacheIndex_.find(text); it != cacheIndex_.end()) {
            cache_.splice(cache_.begin(), cache_, it->second);
            inputs = it->second->inputs;
            compiled = it->second->compiled;
        } else {
            // Texts that failed to compile are cached too, so repeating a wrong condition does not
            // parse it again each time.
            cache_.push_front(CacheEntry{text, freshInputs, fresh});
            cacheIndex_[text] = cache_.begin();
            ++cacheSize_;
            while (cacheSize_ > kStandaloneCacheLimit) {
                // The index goes first, since its key is read from the list entry that the next
                // line destroys.
                cacheIndex_.erase(cache_.back().text);
                cache_.pop_back();
                --cacheSize_;
            }
            inputs = std::move(freshInputs);
            compiled = std::move(fresh);
        }
    }
    // Runs without the cache lock; the shared pointers keep inputs and compilation alive even if
    // the entry is evicted now.
    const Gathered g = gatherInputs(*inputs);
    if (g.missing) {
        spdlog::debug("[ExpressionEngine] Standalone evaluation failed: missing input tag(s) for expression '{}'.",
                      text);
        return {};
    }
    if (!compiled->ok) {
        spdlog::debug("[ExpressionEngine] Standalone evaluation parser error for expression '{}' (compiled: '{}'): {}",
                      text, compiled->parsedText, compiled->error);
        return {};
    }
    const auto value = compiled->evaluate(g.values);
    // Input quality is not part of the result: a Bad input that can be read still counts with its
    // value.
    return StandaloneResult{value.has_value(), value.value_or(0.0)};
}

std::uint64_t ExpressionEngine::standaloneCacheSize() const {
    std::lock_guard lock(cacheMutex_);
    return cacheSize_;
}

// Counts compilations, not entries, so evicted texts and two threads compiling the same text can
// take it above the cache size.
std::uint64_t ExpressionEngine::standaloneCompileCount() const {
    std::lock_guard lock(cacheMutex_);
    return compileCount_;
}

}  // namespace arvane::expressions
