// UDT definitions: the UDT manager's own rules, the references to the
// definitions that exist, and the syntax of expression members.
#include "ai/validation/Validator.h"

#include <algorithm>

#include "core/groups/UdtManager.h"
#include "expressions/ExpressionEngine.h"

namespace arvane::ai::validation {

namespace {

bool wordByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A word boundary between text[at - 1] and text[at], either side possibly
// outside the text.
bool boundaryAt(const std::string& text, std::size_t at) {
    const bool before = at > 0 && wordByte(text[at - 1]);
    const bool after = at < text.size() && wordByte(text[at]);
    return before != after;
}

// Every whole-word occurrence of `name`, left to right and without overlap,
// becomes the single character 0, so the expression's syntax can be judged
// without the members' values.
std::string replaceWholeWord(const std::string& text, const std::string& name) {
    if (name.empty()) return text;
    std::string out;
    std::size_t copied = 0;
    std::size_t at = text.find(name);
    while (at != std::string::npos) {
        if (boundaryAt(text, at) && boundaryAt(text, at + name.size())) {
            out.append(text, copied, at - copied);
            out += '0';
            copied = at + name.size();
            at = text.find(name, copied);
        } else {
            at = text.find(name, at + 1);
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

ValidationResult Validator::validateUdtDocument(const nlohmann::json& document) const {
    ValidationResult result;
    if (nestedDeeperThan(document, kMaxDocumentDepth)) {
        result.addError("The UDT definition nests deeper than " + std::to_string(kMaxDocumentDepth) + " levels.");
        return result;
    }
    core::UdtDefinition definition;
    std::vector<std::string> problems;
    if (!core::UdtManager::validateDefinitionJson(document, definition, problems)) {
        for (auto& p : problems) result.addError(std::move(p));
        // A refusal without words still refuses.
        if (problems.empty()) result.addError("The UDT definition is not valid.");
        return result;
    }
    const Hooks hooks = snapshotHooks();
    if (hooks.udtManager != nullptr) {
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        hooks.udtManager->checkDefinitionReferences(definition, errors, warnings);
        for (auto& e : errors) result.addError(std::move(e));
        for (auto& w : warnings) result.addWarning(std::move(w));
    } else {
        result.addWarning("The UDT was not checked against the existing definitions: the UDT manager is not available.");
    }
    if (hooks.expressionEngine == nullptr) return result;
    for (const auto& member : definition.members) {
        if (member.type != "expression" || member.expression.empty()) continue;
        std::vector<std::string> others;
        for (const auto& other : definition.members)
            if (other.name != member.name) others.push_back(other.name);
        // Longest first, so speedMax is replaced before speed can split it.
        std::stable_sort(others.begin(), others.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        std::string rewritten = member.expression;
        for (const auto& name : others) rewritten = replaceWholeWord(rewritten, name);
        const auto answer = hooks.expressionEngine->validateExpression(rewritten);
        if (!answer.valid)
            result.addError("Member '" + member.name + "': the expression is not valid: " + answer.message);
    }
    return result;
}

}  // namespace arvane::ai::validation
