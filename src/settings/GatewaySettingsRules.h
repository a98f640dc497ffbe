#pragma once
// Checks and small edits of the gateway document's own settings: the server
// and historian values, provider names and the default tag access. Pure: no
// lock, no load, no save.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace arvane::settings {

inline constexpr std::int64_t kMaxRetentionDays = 36500;
inline constexpr std::int64_t kMinFlushIntervalMs = 50;
inline constexpr std::int64_t kMaxFlushIntervalMs = 3600000;

// A JSON integer, or a number without a fractional part inside the 64-bit
// range, as its value.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

// The first refusal of a POST /api/config/kordo body; empty when acceptable.
std::string validateKordoSettings(const nlohmann::json& body);
// The server settings as the console reads them.
nlohmann::json readKordoSettings(const nlohmann::json& document, std::uint16_t httpPort);
// Writes the members the body holds into "kordo" and "historian".
void writeKordoSettings(nlohmann::json& document, const nlohmann::json& body);

// The refusal of an (upper-cased) provider name; empty when acceptable.
std::string validateProviderName(const std::string& name);
// Adds {"name": "Default", "tags": []} when a tag is about to go into DEFAULT
// and the document does not list it yet.
void ensureDefaultProviderEntry(nlohmann::json& document, std::string_view providerName);
// The first "providers" element named `name` ignoring case; null when none.
nlohmann::json* findProvider(nlohmann::json& document, std::string_view name);
const nlohmann::json* findProvider(const nlohmann::json& document, std::string_view name);
// A provider's "tags" member as it stands (an empty array when it has none),
// read in place: a provider may hold a hundred thousand tags.
const nlohmann::json& providerTags(const nlohmann::json& provider);

// "open" only when the document says exactly that; anything else is the
// safe reading, "restricted".
std::string readDefaultTagAccess(const nlohmann::json& document);
// The new value of a PUT body: exactly "open" or "restricted".
std::optional<std::string> parseTagAccessBody(const nlohmann::json& body);

// JSON's notion of a boolean for a script switch: null false, numbers true
// unless zero or NaN; text, arrays and objects throw.
bool switchValue(const nlohmann::json& value);

}  // namespace arvane::settings
