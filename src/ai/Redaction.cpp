/*
 * Replaces secret values in text with the marker: stored secrets by exact match, others through
 * the pattern functions of the security module.
 */
#include "ai/Redaction.h"

#include "core/base/ISecretStore.h"
#include "security/SecretRedaction.h"

namespace arvane::ai {

std::string replaceAll(std::string text, std::string_view value) {
    // An empty value would match at every position.
    if (value.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(value, pos)) != std::string::npos) {
        text.replace(pos, value.size(), kRedacted);
        // Continues after the marker, so a value that occurs inside the marker itself cannot be
        // replaced again without end.
        pos += kRedacted.size();
    }
    return text;
}

std::string redactWithPatterns(std::string_view text) { return security::redactWithPatterns(text); }

std::string redactSecrets(std::string_view text) { return security::redactSecrets(text); }

std::vector<std::string> collectKnownSecretValues(const core::ISecretStore* store) {
    std::vector<std::string> values;
    if (store == nullptr) return values;
    for (const auto& name : store->list()) {
        const auto value = store->get(name);
        // Very short values would also match inside ordinary words and numbers.
        if (value && value->size() > 5) values.push_back(*value);
    }
    return values;
}

std::string redactKnownValues(const std::vector<std::string>& values, std::string_view text) {
    std::string copy(text);
    for (const auto& value : values) copy = replaceAll(std::move(copy), value);
    return redactSecrets(copy);
}

}  // namespace arvane::ai
