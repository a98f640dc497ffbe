/*
 * Holds the helpers the tools share: turning a principal into the caller the services judge,
 * building error results, cutting lists into pages, composing argument schemas and writing times,
 * qualities and types as text. The functions keep no state of their own and can be called in any
 * order.
 */
#include "ai/tools/ReadToolSupport.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <variant>

namespace arvane::ai::tools {

using nlohmann::json;

// Agents and scripts become service accounts that carry their own capability set; other principals
// become signed-in callers known by name and role. Any surface other than "mcp" counts as Rest.
services::Caller callerFor(const Principal& principal) {
    const auto source = principal.surface == "mcp" ? services::CallerSource::Mcp : services::CallerSource::Rest;
    if (principal.kind == PrincipalKind::Agent || principal.kind == PrincipalKind::Script) {
        security::auth::CapabilitySet grants(principal.capabilities.begin(), principal.capabilities.end());
        return services::Caller::serviceAccount(principalLabel(principal), principal.role, source, std::move(grants),
                                                principal.clientAddress);
    }
    security::auth::TokenClaims identity;
    identity.username = principal.name;
    identity.role = principal.role;
    return services::Caller::signedInAs(std::move(identity), source, principal.clientAddress);
}

ToolResult unavailableResult(const std::string& subject) {
    return toolErrorResult("UNAVAILABLE", subject + " is not available on this gateway.");
}

ToolResult badArgument(std::string message) { return toolErrorResult("BAD_ARGUMENT", std::move(message)); }

// Bad paging arguments come back as a BAD_ARGUMENT result. The extra members are added after the
// page is cut, so one that shares a key with the page replaces it.
ToolResult pagedResult(const json& items, const json& arguments, std::uint64_t defaultPage, std::uint64_t maxPage,
                       const ToolContext& context, const std::string& listKey, const json& extra) {
    std::string error;
    const auto paging = ToolRegistry::pagingArgs(arguments, defaultPage, maxPage, &error);
    if (!paging) return badArgument(error);
    std::uint64_t budget = context.maxResponseBytes;
    if (!extra.empty()) {
        const std::uint64_t extraBytes = extra.dump().size();
        // The comparison keeps the unsigned subtraction from wrapping to a huge budget. With
        // 262144 bytes allowed, an extra of {"kind":"screens","project":"P"} takes 32 and leaves
        // 262112.
        budget = extraBytes < budget ? budget - extraBytes : 0;
    }
    json page = ToolRegistry::pageJson(ToolRegistry::pageOf(items, paging->first, paging->second, budget), listKey);
    for (const auto& [key, value] : extra.items()) page[key] = value;
    ToolResult result;
    result.value = std::move(page);
    return result;
}

json pagingProperties() {
    return json{{"cursor", {{"type", "string"}, {"maxLength", 24}, {"description", "nextCursor from the previous page."}}},
                {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"description", "Page size."}}}};
}

// Replaces any property already called cursor or limit, so a tool cannot use those names for its
// own arguments.
json withPaging(json properties) {
    const json paging = pagingProperties();
    for (const auto& [key, value] : paging.items()) properties[key] = value;
    return properties;
}

// Undeclared arguments are ruled out by the schema, so a tool that reads a new argument must
// declare it here too.
json objectSchema(json properties, const std::vector<std::string>& required) {
    json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = required;
    return schema;
}

std::string isoTimeTextNs(std::int64_t ns) {
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t millis = (ns / 1'000'000) % 1000;
    // Division and remainder round toward zero, so times before 1970 can give negative
    // milliseconds. For -1500000000 ns, -1 s and -500 ms become -2 s and 500 ms, written as
    // 1969-12-31T23:59:58.500Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03lldZ", static_cast<long long>(millis));
    return std::string(head) + tail;
}

std::string isoTimeText(std::chrono::system_clock::time_point time) {
    return isoTimeTextNs(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::string qualityName(core::TagQuality quality) {
    switch (quality) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Bad: return "Bad";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
    }
    // Reached when the value matches none of the named enumerators.
    return "Unknown";
}

std::string valueTypeName(const core::TagValue& value) {
    // The order must follow the alternatives of TagValue, because the active index picks the name.
    // An index past the six names reads as "String".
    static constexpr const char* kNames[] = {"Boolean", "Integer", "Long", "Float", "Double", "String"};
    const auto index = value.index();
    return index < std::size(kNames) ? kNames[index] : "String";
}

}  // namespace arvane::ai::tools
