#pragma once

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {

// Puts back, from `snapshot`, what a caller may not change: without
// `mayEditAuthoring` the authoring members (scripts, named queries, reporting,
// MCP tools, alarm pipelines, and at the top level transforms and reports too),
// without `mayEditAgents` each project's agents. A member ends as it is in the
// snapshot, removed when the snapshot lacks it; projects are matched by name
// and entries that are not objects are skipped. True when `document` changed.
bool splitProjectAgents(nlohmann::json& document, const nlohmann::json& snapshot, bool mayEditAuthoring,
                        bool mayEditAgents);

}  // namespace arvane::core
