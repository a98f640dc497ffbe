/*
 * Reads switches, limits and TLS modes out of a settings document, checks the sections that hold
 * them, and builds the texts and JSON that report them. Plain switches go through documentSection
 * and boolSetting, which turn a missing or wrongly typed value into a fallback. The mfaPolicy and
 * reportDelivery sections are validated before they are read, because a broken section must give
 * the strict values and an absent one the defaults. validateSecurityProfile runs the same two
 * validators over a whole document.
 */
#include "settings/SecuritySettings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace arvane::settings {

using nlohmann::json;

// The result refers into `value` or to the static empty object, so `value` must outlive it; a
// temporary must not be passed if the reference is kept. Callers can look up members without a
// null check, but cannot tell a missing section from one of the wrong type.
const json& documentSection(const json& value, std::string_view name) {
    static const json kEmpty = json::object();
    if (!value.is_object()) return kEmpty;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_object()) return kEmpty;
    return *it;
}

// No conversion takes place: 1 or "true" is not a boolean and gives the fallback.
bool boolSetting(const json& value, std::string_view name, bool fallback) {
    if (!value.is_object()) return fallback;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

bool httpsOnlyEnabled(const json& document) {
    return boolSetting(documentSection(document, "kordo"), "httpsOnly", false);
}

bool auditVerifyChainAtBoot(const json& document) {
    return boolSetting(documentSection(document, "audit"), "verifyChainAtBoot", false);
}

// The fallback has to stay false in the three anonymous switches, since it also decides the result
// for a malformed value.
bool anonymousRuntimeEnabled(const json& document) {
    return boolSetting(documentSection(document, "kordo"), "anonymousRuntime", false);
}

bool anonymousAlarmAckEnabled(const json& document) {
    return boolSetting(documentSection(document, "kordo"), "allowAnonymousAlarmAck", false);
}

bool anonymousScriptRunEnabled(const json& document) {
    return boolSetting(documentSection(document, "kordo"), "allowAnonymousScriptRun", false);
}

namespace {

// Unlike documentSection, this keeps a member of the wrong type visible. For "mfaPolicy": null it
// returns a pointer to the null, which the validator then refuses; nullptr means the key is
// absent.
const json* presentMember(const json& document, std::string_view name) {
    if (!document.is_object()) return nullptr;
    const auto it = document.find(name);
    return it == document.end() ? nullptr : &*it;
}

// Unsigned values are compared as unsigned, since one above INT64_MAX would turn negative when
// read as signed. The signed branch is still needed for negative numbers and for documents built
// in code from signed integers. `limit` itself is allowed, and must not be negative.
std::optional<std::string> checkLimit(const std::string& key, const json& value, std::int64_t limit) {
    const std::string range = " must be between 0 and " + std::to_string(limit) + " (0 = unlimited)";
    if (!value.is_number_integer()) return key + " must be a whole number (0 = unlimited)";
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(limit)) return key + range;
        return std::nullopt;
    }
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > limit) return key + range;
    return std::nullopt;
}

// Call this only on a section that passed validateReportDelivery: get would throw on a text, and
// the cast relies on the limits of 10000 and 1000000 fitting 32 bits. An absent member gives 0,
// which is unlimited.
std::int32_t limitMember(const json& section, const char* key) {
    const auto it = section.find(key);
    return it == section.end() ? 0 : static_cast<std::int32_t>(it->get<std::int64_t>());
}

}  // namespace

// Unknown keys are refused so that a misspelt switch is reported instead of silently reading as
// off. An empty object passes.
std::optional<std::string> validateMfaPolicy(const json& value) {
    if (!value.is_object()) return "mfaPolicy must be an object";
    for (const auto& [key, member] : value.items()) {
        if (key != "requireForLocalAccounts") return "unknown field '" + key + "'";
        if (!member.is_boolean()) return "requireForLocalAccounts must be true or false";
    }
    return std::nullopt;
}

std::optional<std::string> validateReportDelivery(const json& value) {
    if (!value.is_object()) return "reportDelivery must be an object";
    for (const auto& [key, member] : value.items()) {
        if (key == "maxDeliveriesPerHour") {
            if (auto error = checkLimit(key, member, kMaxDeliveriesPerHourLimit)) return error;
        } else if (key == "maxRecipientsPerReport") {
            if (auto error = checkLimit(key, member, kMaxRecipientsPerReportLimit)) return error;
        } else {
            return "unknown field '" + key + "'";
        }
    }
    return std::nullopt;
}

std::optional<std::string> mfaPolicyProblem(const json& document) {
    const json* section = presentMember(document, "mfaPolicy");
    if (section == nullptr) return std::nullopt;
    return validateMfaPolicy(*section);
}

bool mfaRequiredForLocalAccounts(const json& document) {
    // Must come before the plain read: for {"requireForLocalAccounts": "yes"} boolSetting would
    // fall back to false, while the failed check makes the answer true.
    if (mfaPolicyProblem(document)) return true;
    return boolSetting(documentSection(document, "mfaPolicy"), "requireForLocalAccounts", false);
}

std::optional<std::string> reportDeliveryProblem(const json& document) {
    const json* section = presentMember(document, "reportDelivery");
    if (section == nullptr) return std::nullopt;
    return validateReportDelivery(*section);
}

ReportDeliveryLimits reportDeliveryLimits(const json& document) {
    // One bad member replaces both limits. With 5 deliveries per hour and a text for the
    // recipients, the result is 10 recipients and 60 deliveries, and the 5 is not used.
    if (reportDeliveryProblem(document))
        return {kHardenedMaxRecipientsPerReport, kHardenedMaxDeliveriesPerHour};
    const json& section = documentSection(document, "reportDelivery");
    // The values are positional and must follow the field order of ReportDeliveryLimits,
    // recipients first. An absent section reads as empty here and gives 0 and 0, both unlimited.
    return {limitMember(section, "maxRecipientsPerReport"), limitMember(section, "maxDeliveriesPerHour")};
}

// Absent keys pass, so a document need not hold any of these sections. The texts carry the section
// name because the caller hands in the whole document.
std::optional<std::string> validateSecurityProfile(const json& document) {
    if (!document.is_object()) return std::nullopt;
    if (const json* kordo = presentMember(document, "kordo"); kordo != nullptr && kordo->is_object()) {
        for (const char* key : {"httpsOnly", "anonymousRuntime", "allowAnonymousScriptRun", "allowAnonymousAlarmAck"}) {
            const auto it = kordo->find(key);
            if (it != kordo->end() && !it->is_boolean()) return std::string("kordo.") + key + " must be true or false";
        }
    }
    if (const json* audit = presentMember(document, "audit")) {
        if (!audit->is_object()) return "audit must be an object";
        const auto it = audit->find("verifyChainAtBoot");
        if (it != audit->end() && !it->is_boolean()) return "audit.verifyChainAtBoot must be true or false";
    }
    if (const json* limits = presentMember(document, "reportDelivery"))
        if (auto error = validateReportDelivery(*limits)) return "reportDelivery: " + *error;
    if (const json* mfa = presentMember(document, "mfaPolicy"))
        if (auto error = validateMfaPolicy(*mfa)) return "mfaPolicy: " + *error;
    return std::nullopt;
}

// A connection without a "backend" reads as an empty text and does not count as SQL.
bool isSqlHistoryConnection(const json& connection) {
    if (!connection.is_object()) return false;
    const std::string backend = connection.value("backend", std::string());
    return backend == "mariadb" || backend == "postgres";
}

// A missing, empty or non-text "tls" gives "prefer"; any other text is returned as it stands,
// without a check against known modes.
std::string historianTlsMode(const json& connection) {
    if (connection.is_object()) {
        const auto it = connection.find("tls");
        if (it != connection.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return "prefer";
}

// Either the mode or a CA path is enough: "prefer" with a non-empty tlsCaPath gives true, "prefer"
// without one gives false.
bool historianTlsUpgradable(const json& connection) {
    const std::string mode = historianTlsMode(connection);
    if (mode == "require" || mode == "verify-ca" || mode == "verify-full") return true;
    if (!connection.is_object()) return false;
    const auto ca = connection.find("tlsCaPath");
    return ca != connection.end() && ca->is_string() && !ca->get_ref<const std::string&>().empty();
}

// sqlConnections equals verifyFullConnections plus the sizes of the two lists. A postgres entry on
// verify-full, a mariadb entry on require and a postgres entry with neither "tls" nor tlsCaPath
// give 3 SQL connections: 1 verify-full, 1 upgradable, 1 blocked.
HistorianTlsSummary summarizeHistorianTls(const json& document) {
    HistorianTlsSummary summary;
    const json& historian = documentSection(document, "historian");
    const auto connections = historian.find("connections");
    if (connections == historian.end() || !connections->is_array()) return summary;
    for (const auto& connection : *connections) {
        if (!isSqlHistoryConnection(connection)) continue;
        ++summary.sqlConnections;
        // Tested before historianTlsUpgradable, which is also true for verify-full and would list
        // a finished connection as still to be upgraded.
        if (historianTlsMode(connection) == "verify-full") {
            ++summary.verifyFullConnections;
            continue;
        }
        // An entry without a name is listed as an empty text, so the list sizes still add up.
        const std::string name = connection.value("name", std::string());
        (historianTlsUpgradable(connection) ? summary.upgradableConnections : summary.blockedConnections)
            .push_back(name);
    }
    return summary;
}

// The window is shown in whole minutes, rounded down: 900 s reads as 15 min, 90 s as 1 min.
std::string lockoutSummary(const security::auth::LockoutPolicy& policy) {
    if (policy.mode == security::auth::LockoutMode::Off) return "off";
    return security::auth::lockoutModeName(policy.mode) + ": " + std::to_string(policy.maxFailures) + " failures / " +
           std::to_string(policy.windowSeconds / 60) + " min, address budget " + std::to_string(policy.addressBudget) +
           ", delay cap " + std::to_string(policy.delayCapSeconds) + " s";
}

// Only tightens: each bound keeps a saved value that is already stricter. 10 failures in 300 s
// become 5 in 900 s, while 3 in 1800 s stay. Mode off becomes pair, and knownAddressDays is
// carried over. Applying it twice changes nothing more.
security::auth::LockoutPolicy hardenedLockoutPolicy(const security::auth::LockoutPolicy& policy) {
    security::auth::LockoutPolicy hardened = policy;
    hardened.mode = policy.mode == security::auth::LockoutMode::Account ? security::auth::LockoutMode::Account : security::auth::LockoutMode::Pair;
    hardened.maxFailures = std::min(policy.maxFailures, 5);
    hardened.windowSeconds = std::max(policy.windowSeconds, 900);
    hardened.addressBudget = std::min(policy.addressBudget, 15);
    hardened.delayCapSeconds = std::max(policy.delayCapSeconds, 60);
    return hardened;
}

// The hardened values go out beside the current ones, so a client can compare them without its own
// copy of the constants.
json reportLimitsJson(const ReportDeliveryLimits& limits) {
    return json{{"maxRecipientsPerReport", limits.maxRecipientsPerReport},
                {"maxDeliveriesPerHour", limits.maxDeliveriesPerHour},
                {"hardened",
                 {{"maxRecipientsPerReport", kHardenedMaxRecipientsPerReport},
                  {"maxDeliveriesPerHour", kHardenedMaxDeliveriesPerHour}}},
                {"restartRequired", false}};
}

json mfaPolicyJson(bool requireForLocalAccounts) {
    return json{{"requireForLocalAccounts", requireForLocalAccounts}, {"default", false}, {"restartRequired", false}};
}

// Separators go only between items, so an empty list gives an empty text and a single item comes
// back unchanged.
std::string joinTexts(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// Only exactly 1 takes the singular; 0 takes the plural.
std::string countNoun(std::size_t count, std::string_view singular, std::string_view plural) {
    return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace arvane::settings
