/*
 * Finds the tag paths in an expression and compiles the expression with numbered variables in
 * their place. rewriteTagReferences replaces each reference to an input with a variable name,
 * binds that variable to the value slot of the same index and compiles the result. TrackedText
 * carries byte positions through the replacements, so a compile error can be reported at its place
 * in the text as written.
 */
#include "expressions/TagReferences.h"

#include <algorithm>

#include "core/base/Ascii.h"
#include "expressions/CompiledExpression.h"
#include "expressions/CustomFunctions.h"

namespace arvane::expressions {

namespace {

// The linear search keeps the order of first appearance, which a sorted set would lose.
void addUnique(std::vector<std::string>& list, std::string path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

bool isQuote(char c) noexcept { return c == '"' || c == '\''; }

}  // namespace

std::vector<std::string> extractTagReferences(std::string_view text) {
    std::vector<std::string> paths;
    // {path}: one or more bytes, none of them '}'.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '{') {
            ++i;
            continue;
        }
        const auto close = text.find('}', i + 1);
        // An opening brace without a closing one ends this scan; the scan for tag( below still
        // runs.
        if (close == std::string_view::npos) break;
        if (close == i + 1) {
            i = close + 1;
            continue;
        }
        addUnique(paths, std::string(text.substr(i + 1, close - i - 1)));
        i = close + 1;
    }
    // tag(<quote>path<quote>): no quote inside the path, nothing around the quotes.
    constexpr std::string_view kOpen = "tag(";
    for (std::size_t i = 0; (i = text.find(kOpen, i)) != std::string_view::npos;) {
        const std::size_t q = i + kOpen.size();
        if (q >= text.size() || !isQuote(text[q])) {
            // Resuming one byte on lets a later tag( inside the rejected text still be found.
            i += 1;
            continue;
        }
        std::size_t end = q + 1;
        while (end < text.size() && !isQuote(text[end])) ++end;
        if (end == q + 1 || end + 1 >= text.size() || text[end + 1] != ')') {
            i += 1;
            continue;
        }
        addUnique(paths, std::string(text.substr(q + 1, end - q - 1)));
        i = end + 2;
    }
    return paths;
}

TrackedText::TrackedText(std::string_view original) : text(original), origin(original.size() + 1) {
    for (std::size_t i = 0; i < origin.size(); ++i) origin[i] = static_cast<std::int32_t>(i);
}

// Text and origin are rebuilt side by side, so they stay in step. Replacing "{ab}" with "qmxin0"
// in "{ab}+1" gives "qmxin0+1" with the origins 0,0,0,0,0,0,4,5,6: the six inserted bytes point at
// the brace and the last entry at the end.
void TrackedText::replaceAll(std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string outText;
    std::vector<std::int32_t> outOrigin;
    std::size_t i = 0;
    bool changed = false;
    while (true) {
        const auto hit = text.find(from, i);
        const std::size_t stop = hit == std::string::npos ? text.size() : hit;
        outText.append(text, i, stop - i);
        outOrigin.insert(outOrigin.end(), origin.begin() + static_cast<std::ptrdiff_t>(i),
                         origin.begin() + static_cast<std::ptrdiff_t>(stop));
        if (hit == std::string::npos) break;
        changed = true;
        outText.append(to);
        outOrigin.insert(outOrigin.end(), to.size(), origin[hit]);
        i = hit + from.size();
    }
    if (!changed) return;
    outOrigin.push_back(origin.back());
    text = std::move(outText);
    origin = std::move(outOrigin);
}

// The search includes the delimiters, so the path "a" does not match inside "{ab}".
void TrackedText::replaceReferences(const std::string& path, std::string_view to) {
    replaceAll("{" + path + "}", to);
    replaceAll("tag(\"" + path + "\")", to);
    replaceAll("tag('" + path + "')", to);
}

// A position past the end is clamped to the end entry; a negative one gives -1.
std::int32_t TrackedText::originOf(std::int32_t position) const {
    if (position < 0) return -1;
    const auto p = std::min<std::size_t>(static_cast<std::size_t>(position), origin.size() - 1);
    return origin[p];
}

// The result does not occur in the text in any letter case, so generated names cannot collide with
// one the user wrote: a text containing "qmxin" gets "qmxinx".
std::string variablePrefix(std::string_view text) {
    const std::string lower = core::lowerAscii(text);
    std::string prefix = "qmxin";
    while (lower.find(prefix) != std::string::npos) prefix += 'x';
    return prefix;
}

std::shared_ptr<CompiledExpression> rewriteTagReferences(std::string_view text,
                                                         const std::vector<std::string>& inputs) {
    auto compiled = std::make_shared<CompiledExpression>();
    compiled->inputCount = inputs.size();
    compiled->inputValues = std::make_unique<double[]>(inputs.size());  // zeroed
    const std::string prefix = variablePrefix(text);
    TrackedText working(text);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string name = prefix + std::to_string(i);
        working.replaceReferences(inputs[i], name);
        // The variable is bound to the address of its slot, so the array must not be reallocated
        // while the program is in use; the record owns both.
        compiled->symbolTable.addVariable(name, &compiled->inputValues[i]);
    }
    registerCustomFunctions(compiled->symbolTable);
    compiled->parsedText = working.text;
    auto result = core::expression::compile(compiled->parsedText, compiled->symbolTable);
    compiled->ok = result.ok();
    if (compiled->ok) {
        compiled->program = std::move(result.program);
    } else {
        compiled->error = result.error.message.empty() ? "the expression could not be parsed" : result.error.message;
        compiled->errorPosition = working.originOf(result.error.position);
    }
    return compiled;
}

}  // namespace arvane::expressions
