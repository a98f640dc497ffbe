/*
 * Checks, reads and edits settings held in the gateway's JSON document. A settings body must pass
 * validateKordoSettings before writeKordoSettings sees it, because the writer unwraps the numbers
 * without testing them again. readKordoSettings goes the other way and flattens the stored
 * sections into one object, filling in defaults. The flat keys and the stored paths differ
 * (historianRetentionDays is kept at /historian/retentionDays), so reader and writer have to agree
 * on each pair. The provider functions compare names without regard to case and return pointers or
 * references into the caller's document, not copies.
 */
#include "settings/GatewaySettingsRules.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/Ascii.h"
#include "core/base/JsonMember.h"
#include "core/config/DefaultTagAccess.h"
#include "core/tags/TagPath.h"

namespace arvane::settings {

using nlohmann::json;

// The unsigned test must come first: the JSON library also answers true to is_number_integer for
// unsigned values, and a value above the signed maximum would then wrap to a negative number.
std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        // Both bounds are 2^63 as a double. The lowest 64-bit value, -2^63, is exact and allowed;
        // the highest, 2^63 - 1, has no double of its own and rounds up to 2^63, hence >= on the
        // upper side. Without this test the cast below would be undefined.
        if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

namespace {

// The key must be present, since at() throws on a missing one; callers test contains() first. For
// retention days 30 and 30.0 pass, while 30.5, "30" and 36501 do not.
bool inRange(const json& body, const char* key, std::int64_t low, std::int64_t high) {
    const auto value = wholeNumber(body.at(key));
    return value && *value >= low && *value <= high;
}

}  // namespace

std::string validateKordoSettings(const json& body) {
    // Presence alone refuses these keys, whatever value they carry, even null.
    for (const char* key : {"historianBackend", "connectionPoolSize", "queryTimeoutMs"}) {
        if (body.contains(key))
            return fmt::format(
                "'{}' is not a gateway setting: each named database connection chooses its own "
                "backend, and the historian does not pool or time out queries.",
                key);
    }
    if (body.contains("historianRetentionDays") && !inRange(body, "historianRetentionDays", 0, kMaxRetentionDays))
        return fmt::format("historianRetentionDays must be a whole number of days from 0 (keep everything) to {}",
                           kMaxRetentionDays);
    if (body.contains("bufferFlushIntervalMs") &&
        !inRange(body, "bufferFlushIntervalMs", kMinFlushIntervalMs, kMaxFlushIntervalMs))
        return fmt::format("bufferFlushIntervalMs must be a whole number of milliseconds from {} to {}",
                           kMinFlushIntervalMs, kMaxFlushIntervalMs);
    if (body.contains("httpsPort") && !inRange(body, "httpsPort", 0, 65535))
        return "httpsPort must be a port number from 0 to 65535";
    return {};
}

namespace {

// Lenient towards what is already stored: true and false read as 1 and 0, and a fraction is cut
// towards zero, so 1000.9 gives 1000. The fallback covers a missing member only; text or null
// throws from get().
std::int64_t storedNumber(const json& document, const char* pointer, std::int64_t fallback) {
    const json::json_pointer at(pointer);
    if (!document.contains(at)) return fallback;
    const json& value = document.at(at);
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
    return value.get<std::int64_t>();
}

}  // namespace

json readKordoSettings(const json& document, std::uint16_t httpPort) {
    if (!document.is_object()) throw std::invalid_argument("The configuration is not a JSON object.");
    const json::json_pointer namePointer("/kordo/name");
    return json{{"name", document.contains(namePointer) ? document.at(namePointer).get<std::string>() : ""},
                {"httpsPort", storedNumber(document, "/kordo/httpsPort", 8443)},
                {"historianRetentionDays", storedNumber(document, "/historian/retentionDays", 0)},
                {"bufferFlushIntervalMs", storedNumber(document, "/historian/flushIntervalMs", 1000)},
                {"httpPort", httpPort},
                {"restartRequired", false}};
}

void writeKordoSettings(json& document, const json& body) {
    // Dereferences the optional unchecked, so it relies on an accepted body. The narrowing loses
    // nothing then, as the largest accepted value is 3600000.
    const auto number = [&](const char* key) { return static_cast<std::int32_t>(*wholeNumber(body.at(key))); };
    if (body.contains("name")) document["kordo"]["name"] = core::memberText(body, "name");
    if (body.contains("httpsPort")) document["kordo"]["httpsPort"] = number("httpsPort");
    if (body.contains("historianRetentionDays"))
        document["historian"]["retentionDays"] = number("historianRetentionDays");
    if (body.contains("bufferFlushIntervalMs"))
        document["historian"]["flushIntervalMs"] = number("bufferFlushIntervalMs");
}

std::string validateProviderName(const std::string& name) {
    if (name.empty()) return "Provider name is empty";
    if (!core::isValidProviderName(name)) return "Provider name may only contain A-Z, 0-9, '_' and '-'";
    if (core::isSystemProvider(name))
        return "'SYSTEM' is reserved for read-only runtime diagnostics and cannot be created";
    return {};
}

void ensureDefaultProviderEntry(json& document, std::string_view providerName) {
    if (!core::equalsIgnoreCase(providerName, "DEFAULT")) return;
    json& providers = document["providers"];
    // Indexing has just created a null member if there was none, so this turns a missing list, or
    // one of another type, into an empty array before the loop and push_back.
    if (!providers.is_array()) providers = json::array();
    for (const auto& p : providers)
        if (core::equalsIgnoreCase(p.value("name", std::string()), "DEFAULT")) return;
    providers.push_back(json{{"name", "Default"}, {"tags", json::array()}});
}

json* findProvider(json& document, std::string_view name) {
    // Casting const away is sound because the caller's document is itself not const; both
    // overloads thus share one lookup.
    return const_cast<json*>(findProvider(std::as_const(document), name));
}

// The result points into the document and stops being valid once the "providers" array grows or is
// replaced.
const json* findProvider(const json& document, std::string_view name) {
    if (!document.is_object()) return nullptr;
    const auto it = document.find("providers");
    if (it == document.end() || !it->is_array()) return nullptr;
    for (const auto& p : *it)
        if (p.is_object() && core::equalsIgnoreCase(p.value("name", std::string()), name)) return &p;
    return nullptr;
}

const json& providerTags(const json& provider) {
    // Static so that the returned reference outlives the call; a temporary array here would
    // dangle.
    static const json kNone = json::array();
    if (!provider.is_object()) return kNone;
    const auto it = provider.find("tags");
    return it == provider.end() ? kNone : *it;
}

std::string readDefaultTagAccess(const json& document) { return core::defaultTagAccess(document); }

std::optional<std::string> parseTagAccessBody(const json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("defaultTagAccess");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    // The comparison is exact, so "Open" or "open " is no value.
    const auto value = it->get<std::string>();
    if (value != "open" && value != "restricted") return std::nullopt;
    return value;
}

bool switchValue(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN compares unequal to zero and would count as true without its own test; 0.5 is true,
        // -0.0 false.
        return !std::isnan(d) && d != 0.0;
    }
    if (value.is_number()) return value.get<std::int64_t>() != 0;
    throw std::invalid_argument("Value is not convertible to bool.");
}

}  // namespace arvane::settings
