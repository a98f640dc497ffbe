#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "alarms/AlarmTypes.h"

namespace arvane::alarms {

using AlarmConfigTable = std::unordered_map<std::string, TagAlarmConfig>;

struct AlarmConfigRead {
    AlarmConfigTable table;
    std::int32_t loaded = 0;  // tag entries with "alarms", duplicates included
};

// Reads the alarm limits of every tag of every provider (top-level first, then
// each project's) from the gateway document. Empty when the document is not an
// object or holds no provider entry at all: the caller then keeps what it had.
// Throws the JSON library's type error for a wrongly typed member; nothing is
// read half-way in that case.
std::optional<AlarmConfigRead> readAlarmConfigs(const nlohmann::json& document);

}  // namespace arvane::alarms
