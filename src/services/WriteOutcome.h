#pragma once

#include <optional>
#include <string>

#include "core/base/TagValue.h"
#include "services/Outcome.h"

namespace arvane::services {

// How one value write ended in the write pipeline: the outcome, and for a
// refusal its detail code ("E_RANGE", "E_READONLY", ...), message and, for a
// value beyond an engineering limit, which limit and the values compared.
struct WriteOutcome {
    Outcome outcome = Outcome::Ok;
    std::string code;
    std::string message;
    std::optional<core::TagValue> value;
    bool pending = false;
    // False when a persistent memory tag holds the value but could not save
    // it: a restart would bring back the previous value.
    bool saved = true;
    std::optional<core::TagValue> previous;
    std::string oldValueText;
    std::string newValueText;
    std::string bound;
    double limit = 0.0;
    double attempted = 0.0;
    std::string unit;
};

// Exact text that reads back to the same value (shortest round-trip numbers).
std::string tagValueText(const core::TagValue& value);
// The same with the type in front ("int:5", "string:5"), for idempotency
// keys and audit rows, where 5 and "5" must stay apart.
std::string typedValueText(const core::TagValue& value);
// Message form: numbers as printf "%f" for floating types, strings quoted.
std::string quotedValueText(const core::TagValue& value);

}  // namespace arvane::services
