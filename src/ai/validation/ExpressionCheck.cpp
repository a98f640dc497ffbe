// Derived-tag expressions, and the tag paths that drafts refer to.
#include "ai/validation/Validator.h"

#include "core/base/Utf8.h"
#include "core/tags/TagManager.h"
#include "expressions/ExpressionEngine.h"

namespace arvane::ai::validation {

namespace {

// Checks a draft expression by handing it to the expression engine, and looks up the tags it
// reads. A failed parse becomes an error with a line and column, while a missing tag is just a
// warning. The tag path collector gathers path-shaped strings from JSON into a set, which a caller
// then passes to the shared lookup.
constexpr std::size_t kMaxCollectedDepth = 256;
constexpr std::size_t kMaxCollectedPaths = 200;

bool providerByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_';
}

// The shortest match is four bytes, such as "[a]b": a bracketed provider of at least one byte,
// then at least one byte of path. "[]ab" and "[abc]" fail, and so does "[1,2]x", because a comma
// is no provider byte.
bool looksLikeTagPath(const std::string& text) {
    if (text.size() < 4 || text.size() > 512 || text[0] != '[') return false;
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close < 2 || close + 1 == text.size()) return false;
    for (std::size_t i = 1; i < close; ++i)
        if (!providerByte(static_cast<unsigned char>(text[i]))) return false;
    return text.find_first_of("{}\"\t\n\r") == std::string::npos;
}

}  // namespace

void collectTagPaths(const nlohmann::json& value, std::set<std::string>& paths, std::size_t depth) {
    // The size test runs before an insert, so a set that starts empty can end with 201 paths, one
    // over the constant.
    if (depth > kMaxCollectedDepth || paths.size() > kMaxCollectedPaths) return;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (looksLikeTagPath(text)) paths.insert(text);
    } else if (value.is_structured()) {
        // Iterating a JSON object yields its values, so keys are not considered as paths.
        for (const auto& child : value) collectTagPaths(child, paths, depth + 1);
    }
}

ValidationResult Validator::validateExpression(const std::string& text) const {
    ValidationResult result;
    if (text.size() > kMaxExpressionBytes) {
        result.addError("The expression is over 64 KB.");
        return result;
    }
    if (!core::isValidUtf8(text)) {
        result.addError("The expression is not valid UTF-8 text.");
        return result;
    }
    const Hooks hooks = snapshotHooks();
    if (hooks.expressionEngine == nullptr) {
        result.addWarning("The expression was not syntax-checked: the expression engine is not available.");
        return result;
    }
    const auto answer = hooks.expressionEngine->validateExpression(text);
    if (answer.valid) {
        checkTagReferences(answer.inputs, result);
        return result;
    }
    const auto [line, column] = answer.position < 0 ? std::pair<std::int32_t, std::int32_t>{0, 0}
                                                    : placeOf(text, static_cast<std::size_t>(answer.position));
    result.addError(answer.message.empty() ? std::string("The expression could not be parsed.") : answer.message, line,
                    column);
    return result;
}

void Validator::checkTagReferences(const std::vector<std::string>& paths, ValidationResult& result) const {
    const Hooks hooks = snapshotHooks();
    if (hooks.tagManager == nullptr) return;
    for (const auto& path : paths) {
        // The cap counts the warnings already in the result, not just those added here.
        if (result.warnings.size() >= kMaxProblems) return;
        if (!hooks.tagManager->tagExists(path))
            result.addWarning("Tag '" + path + "' does not exist on this gateway (it may be created later).");
    }
}

}  // namespace arvane::ai::validation
