#pragma once
// Colour texts of report element properties and the date-time reading and
// zone rule of the "format" and "dateFormat" binding functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reporting/RenderTarget.h"

namespace arvane::reporting {

// "#rgb", "#rrggbb", "#rrggbbaa", "rgb(...)"/"rgba(...)" or a named colour;
// anything else gives `fallback` unchanged.
Rgba parseColor(std::string_view text, const Rgba& fallback);

struct IsoDateTime {
    double epochMs = 0;
    bool hasZone = false;
};
// YYYY-MM-DD, or YYYY-MM-DD[T ]HH:MM[:SS[.fff...]][Z|±HH[[:]MM]], whole text,
// fields in range. Without a zone designator the wall-clock fields are UTC.
std::optional<IsoDateTime> parseIsoDateTime(std::string_view text);

// A JSON number is epoch milliseconds shown in `zone`; a text is read with
// `parseIsoDateTime` and shown in `zone` when it carried a designator, else
// in UTC. Nothing when neither reads or the pattern cannot be applied.
std::optional<std::string> formatDateValue(const nlohmann::json& value, std::string_view text,
                                           std::string_view pattern, std::string_view zone);

}  // namespace arvane::reporting
