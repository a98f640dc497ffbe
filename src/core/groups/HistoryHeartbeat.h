#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace arvane::core {

// The per-tag history checks beside those of core/config/HistoryPolicy.h.

// True for an object whose `historyEnabled` is present, not null and not a boolean.
bool hasNonBooleanHistoryEnabled(const nlohmann::json& tagEntry);
// The refusal text for a `historyMaxIntervalSec` value; empty when valid.
std::string validateHistoryMaxInterval(const nlohmann::json& value);
// The heartbeat in whole seconds; 0 when absent, null or refused.
std::int64_t historyMaxIntervalSecOf(const nlohmann::json& tagEntry);

}  // namespace arvane::core
