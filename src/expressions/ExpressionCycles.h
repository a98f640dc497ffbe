#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace arvane::expressions {

// The refusal text ("Circular expression reference: A -> B -> A") of the
// first cycle among the expression tags a gateway document declares
// (providers[].tags[], also inside projects[]); nothing when there is none.
std::optional<std::string> expressionCycleInDocument(const nlohmann::json& document);

}  // namespace arvane::expressions
