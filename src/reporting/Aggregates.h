#pragma once
// count, sum, avg, min and max over one column of a stored row set, inside
// the innermost group scope of that data source when one is active. Each
// result is cached in the context under its aggregate key.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"

namespace arvane::reporting {

// Raises BindingEvaluationError on every refusal. Non-finite cells are
// skipped like null cells.
nlohmann::json evaluateAggregate(const ReportData& report, ReportContext& context, std::string_view function,
                                 const std::vector<nlohmann::json>& args);

}  // namespace arvane::reporting
