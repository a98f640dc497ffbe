/*
 * Holds the validator's shared state and renders its errors as text. The component catalog is
 * parsed once at construction and handed out as copies, while the hooks can be swapped at any
 * time. One mutex guards both, along with the cached scripting API description.
 */
#include "ai/validation/Validator.h"

#include <spdlog/spdlog.h>

#include "ai/tools/AssistTools.h"

namespace arvane::ai::validation {

namespace {

nlohmann::json parseCatalog(std::string_view text) {
    // Parsing without exceptions yields a discarded value for bad text, which fails the object
    // test below, so construction goes on with an empty catalog.
    nlohmann::json catalog = nlohmann::json::parse(text, nullptr, false, false);
    if (catalog.is_object()) return catalog;
    spdlog::error("[Vyra] The embedded component catalog could not be parsed; screens cannot be validated.");
    return nlohmann::json::object();
}

}  // namespace

Validator::Validator() : Validator(tools::componentCatalogText()) {}

Validator::Validator(std::string_view catalogText) : catalog_(parseCatalog(catalogText)) {}

void Validator::setHooks(Hooks hooks) {
    Hooks old;
    {
        const std::lock_guard lock(mutex_);
        old = std::exchange(hooks_, std::move(hooks));
        scriptApiCache_.reset();
    }
    // The probes held before are destroyed here, outside the lock.
}

Validator::Hooks Validator::snapshotHooks() const {
    const std::lock_guard lock(mutex_);
    return hooks_;
}

nlohmann::json Validator::componentCatalog() const {
    const std::lock_guard lock(mutex_);
    return catalog_;
}

std::string Validator::formatProblems(const ValidationResult& result, std::size_t lineLimit) {
    std::string text;
    if (result.errors.empty()) return text;
    if (lineLimit == 0) return "\n... and more";
    for (std::size_t i = 0; i < result.errors.size(); ++i) {
        const ValidationProblem& e = result.errors[i];
        if (e.line > 0) {
            text += "line " + std::to_string(e.line);
            if (e.column > 0) text += ":" + std::to_string(e.column);
            text += ": ";
        }
        text += e.message;
        if (i + 1 == result.errors.size()) return text;
        // Reached only while errors remain. With 3 errors and a limit of 2, two lines are written
        // and the closing note follows; with exactly 2 errors the return above comes first.
        if (i + 1 >= lineLimit) break;
        if (!text.empty()) text += "\n";
    }
    return text + "\n... and more";
}

}  // namespace arvane::ai::validation
