#pragma once
// The texts a run is made of and leaves behind: the fenced user message of
// every trigger, the alarm's trigger data, the transcript's message list, the
// one-line digest of the tag values a run read, and byte caps that never
// split a UTF-8 character.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiRecords.h"

namespace arvane::notifications {
struct AlarmContext;
}

namespace arvane::ai::agents {

// The header, the data between fixed markers (the closing marker inside the
// data is defused) and "Begin.".
std::string fenceTriggerData(const std::string& header, const nlohmann::json& data);
std::string alarmPriorityName(std::int64_t priority);
nlohmann::json alarmTriggerData(const std::string& event, const notifications::AlarmContext& alarm);

void appendTranscriptMessages(nlohmann::json& messages, const std::vector<ChatMessage>& history);
// At most 480 bytes; empty when the run read nothing.
std::string buildReadDigest(const std::vector<ChatMessage>& history);

// Cut to `limit` bytes at a character boundary, then "..." when cut.
std::string truncateUtf8(std::string text, std::size_t limit);
std::string joinAnswerAndDigest(const std::string& digest, const std::string& answer, std::size_t limit);

// A threshold written with six decimals as "%f" writes it, however many
// digits the number has (a fixed buffer would cut large ones short).
std::string sixDecimals(double value);

// Whether an alarm's tag path begins with a trigger's tag prefix. The
// provider in brackets compares without case, as the tag bus names
// providers; the path after it compares byte for byte.
bool tagPathHasPrefix(std::string_view tagPath, std::string_view prefix);

}  // namespace arvane::ai::agents
