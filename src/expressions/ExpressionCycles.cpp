// Cycles of derived tags: a tag whose expression reads itself through other
// derived tags would recompute for ever. They are refused where a definition
// is saved, and held Bad by the engine when one appears anyway (a rename, a
// project file written by hand).

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <functional>
#include <unordered_map>

#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "core/base/Clock.h"
#include "expressions/ExpressionCycles.h"
#include "expressions/ExpressionEngine.h"
#include "expressions/TagReferences.h"

namespace arvane::expressions {

namespace {

using InputsOf = std::function<const std::vector<std::string>*(const std::string& normalised)>;

// A path of derived tags from `start` back to itself, [start, ..., start];
// empty when none. Iterative, so a long chain cannot exhaust the stack.
std::vector<std::string> cycleFrom(const std::string& start, const InputsOf& inputsOf) {
    struct Frame {
        const std::vector<std::string>* inputs;
        std::size_t next;
    };
    const auto* first = inputsOf(start);
    if (first == nullptr) return {};
    std::vector<std::string> path{start};
    std::vector<Frame> stack{{first, 0}};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.inputs->size()) {
            stack.pop_back();
            path.pop_back();
            continue;
        }
        const std::string& input = (*frame.inputs)[frame.next++];
        if (input == start) {
            path.push_back(start);
            return path;
        }
        if (!visited.insert(input).second) continue;
        const auto* inputs = inputsOf(input);
        if (inputs == nullptr) continue;
        path.push_back(input);
        stack.push_back({inputs, 0});
    }
    return {};
}

std::vector<std::string> normalisedReferences(const std::string& expression) {
    std::vector<std::string> out;
    for (const auto& input : extractTagReferences(expression)) out.push_back(core::normaliseTagPath(input));
    return out;
}

std::string describe(const std::vector<std::string>& cycle, const std::function<std::string(const std::string&)>& name) {
    std::string text = "Circular expression reference: ";
    for (std::size_t i = 0; i < cycle.size(); ++i) text += (i == 0 ? "" : " -> ") + name(cycle[i]);
    return text;
}

// The first cycle through one of `candidates` (normalised path, spelling,
// inputs), the registered definitions read through `registered`.
std::optional<std::string> firstCycle(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& candidates,
                                      const InputsOf& registered,
                                      const std::function<std::string(const std::string&)>& registeredName) {
    std::unordered_map<std::string, const std::vector<std::string>*> overlay;
    std::unordered_map<std::string, std::string> spelling;
    for (const auto& [normalised, given, inputs] : candidates) {
        overlay[normalised] = &inputs;
        spelling[normalised] = given;
    }
    const InputsOf inputsOf = [&](const std::string& n) -> const std::vector<std::string>* {
        if (const auto it = overlay.find(n); it != overlay.end()) return it->second;
        return registered ? registered(n) : nullptr;
    };
    const auto name = [&](const std::string& n) {
        if (const auto it = spelling.find(n); it != spelling.end()) return it->second;
        return registeredName ? registeredName(n) : n;
    };
    for (const auto& candidate : candidates) {
        const auto cycle = cycleFrom(std::get<0>(candidate), inputsOf);
        if (!cycle.empty()) return describe(cycle, name);
    }
    return std::nullopt;
}

std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> candidatesOf(
    const std::vector<std::pair<std::string, std::string>>& definitions) {
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> out;
    out.reserve(definitions.size());
    for (const auto& [path, expression] : definitions)
        out.emplace_back(core::normaliseTagPath(path), path, normalisedReferences(expression));
    return out;
}

}  // namespace

std::optional<std::string> ExpressionEngine::cycleWith(
    const std::vector<std::pair<std::string, std::string>>& definitions) const {
    const auto candidates = candidatesOf(definitions);
    std::shared_lock lock(expressionLock_);
    const InputsOf registered = [this](const std::string& n) -> const std::vector<std::string>* {
        const auto it = pathIndex_.find(n);
        if (it == pathIndex_.end()) return nullptr;
        const auto def = expressions_.find(it->second);
        return def == expressions_.end() ? nullptr : &def->second->normalisedInputs;
    };
    const auto name = [this](const std::string& n) {
        const auto it = pathIndex_.find(n);
        return it == pathIndex_.end() ? n : it->second;
    };
    return firstCycle(candidates, registered, name);
}

std::optional<std::string> ExpressionEngine::cycleAmong(
    const std::vector<std::pair<std::string, std::string>>& definitions) {
    return firstCycle(candidatesOf(definitions), {}, {});
}

std::vector<std::string> ExpressionEngine::cyclicPaths() const {
    std::shared_lock lock(expressionLock_);
    std::vector<std::string> out;
    for (const auto& n : cyclic_) {
        const auto it = pathIndex_.find(n);
        out.push_back(it == pathIndex_.end() ? n : it->second);
    }
    return out;
}

std::vector<std::string> ExpressionEngine::flagCycleLocked(const std::string& normalised) {
    const InputsOf inputsOf = [this](const std::string& n) -> const std::vector<std::string>* {
        const auto it = pathIndex_.find(n);
        if (it == pathIndex_.end()) return nullptr;
        const auto def = expressions_.find(it->second);
        return def == expressions_.end() ? nullptr : &def->second->normalisedInputs;
    };
    const auto cycle = cycleFrom(normalised, inputsOf);
    if (cycle.empty()) return {};
    const auto name = [this](const std::string& n) {
        const auto it = pathIndex_.find(n);
        return it == pathIndex_.end() ? n : it->second;
    };
    spdlog::error("[ExpressionEngine] {}. These derived tags are held Bad and not computed until the cycle is broken.",
                  describe(cycle, name));
    std::vector<std::string> flagged;
    for (std::size_t i = 0; i + 1 < cycle.size(); ++i)
        if (cyclic_.insert(cycle[i]).second) flagged.push_back(name(cycle[i]));
    return flagged;
}

std::vector<std::string> ExpressionEngine::releaseBrokenCyclesLocked() {
    std::vector<std::string> released;
    if (cyclic_.empty()) return released;
    const InputsOf inputsOf = [this](const std::string& n) -> const std::vector<std::string>* {
        const auto it = pathIndex_.find(n);
        if (it == pathIndex_.end()) return nullptr;
        const auto def = expressions_.find(it->second);
        return def == expressions_.end() ? nullptr : &def->second->normalisedInputs;
    };
    for (auto it = cyclic_.begin(); it != cyclic_.end();) {
        const auto registered = pathIndex_.find(*it);
        if (registered == pathIndex_.end()) {
            it = cyclic_.erase(it);
        } else if (cycleFrom(*it, inputsOf).empty()) {
            spdlog::info("[ExpressionEngine] '{}' is no longer part of a cycle; computed again.", registered->second);
            released.push_back(registered->second);
            it = cyclic_.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

void ExpressionEngine::settleCycles(const std::vector<std::string>& flagged, const std::vector<std::string>& released) {
    for (const auto& path : flagged) {
        try {
            tags_->applyDeviceValue(path, core::TagSample{core::TagValue(0.0), core::TagQuality::Bad, core::wallClockNow()},
                                    core::ChangeOrigin::Expression);
        } catch (const std::exception& e) {
            spdlog::warn("[ExpressionEngine] Could not mark '{}' Bad: {}", path, e.what());
        }
    }
    for (const auto& path : released) {
        try {
            evaluate(path);
        } catch (const std::exception& e) {
            spdlog::error("[ExpressionEngine] Evaluation of '{}' threw: {}", path, e.what());
        }
    }
}

}  // namespace arvane::expressions

namespace arvane::expressions {

namespace {

void collectDerived(const nlohmann::json& providers, std::vector<std::pair<std::string, std::string>>& out) {
    if (!providers.is_array()) return;
    for (const auto& provider : providers) {
        if (!provider.is_object()) continue;
        const auto name = provider.find("name");
        const std::string providerName = name != provider.end() && name->is_string() ? name->get<std::string>() : "DEFAULT";
        const auto tags = provider.find("tags");
        if (tags == provider.end() || !tags->is_array()) continue;
        for (const auto& tag : *tags) {
            if (!tag.is_object()) continue;
            const auto type = tag.find("type");
            const auto path = tag.find("path");
            const auto expression = tag.find("expression");
            if (type == tag.end() || *type != "expression" || path == tag.end() || !path->is_string() ||
                expression == tag.end() || !expression->is_string())
                continue;
            out.emplace_back(core::composeTagPath(providerName, path->get<std::string>()), expression->get<std::string>());
        }
    }
}

}  // namespace

std::optional<std::string> expressionCycleInDocument(const nlohmann::json& document) {
    if (!document.is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> derived;
    if (const auto providers = document.find("providers"); providers != document.end()) collectDerived(*providers, derived);
    if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array())
        for (const auto& project : *projects)
            if (project.is_object())
                if (const auto providers = project.find("providers"); providers != project.end())
                    collectDerived(*providers, derived);
    return ExpressionEngine::cycleAmong(derived);
}

}  // namespace arvane::expressions
