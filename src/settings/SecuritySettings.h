#pragma once
// The security settings of the gateway document as the security profile reads
// them: switches and limits with their defaults, their validators, the TLS
// summary of the history connections and the small texts the checklist and the
// hardened plan share. Pure functions over documents the caller owns.
//
// Two readers fail closed: an anonymous switch that is missing or not a
// boolean reads as off, and a report-delivery or two-step section that fails
// its check reads as the strict values (the caller reports the error).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "security/auth/LockoutPolicy.h"

namespace arvane::settings {

inline constexpr std::int32_t kHardenedMaxRecipientsPerReport = 10;
inline constexpr std::int32_t kHardenedMaxDeliveriesPerHour = 60;
inline constexpr std::int64_t kMaxRecipientsPerReportLimit = 10000;
inline constexpr std::int64_t kMaxDeliveriesPerHourLimit = 1000000;
inline constexpr std::int64_t kHardenedMinPasswordLength = 12;

// 0 in a field means unlimited.
struct ReportDeliveryLimits {
    std::int32_t maxRecipientsPerReport = 0;
    std::int32_t maxDeliveriesPerHour = 0;
    bool operator==(const ReportDeliveryLimits&) const = default;
};

struct HistorianTlsSummary {
    std::int32_t sqlConnections = 0;
    std::int32_t verifyFullConnections = 0;
    std::vector<std::string> upgradableConnections;
    std::vector<std::string> blockedConnections;
};

// The member when `value` is an object holding an object under `name`; else a
// shared empty object.
const nlohmann::json& documentSection(const nlohmann::json& value, std::string_view name);
bool boolSetting(const nlohmann::json& value, std::string_view name, bool fallback);

bool httpsOnlyEnabled(const nlohmann::json& document);
bool auditVerifyChainAtBoot(const nlohmann::json& document);
// kordo.anonymousRuntime, allowAnonymousAlarmAck and allowAnonymousScriptRun:
// true only when the value is the boolean true.
bool anonymousRuntimeEnabled(const nlohmann::json& document);
bool anonymousAlarmAckEnabled(const nlohmann::json& document);
bool anonymousScriptRunEnabled(const nlohmann::json& document);

// Why the saved two-step section cannot be read; none when it can (or is absent).
std::optional<std::string> mfaPolicyProblem(const nlohmann::json& document);
// requireForLocalAccounts; true when the section fails its check.
bool mfaRequiredForLocalAccounts(const nlohmann::json& document);
// Why the saved report-delivery section cannot be read; none when it can (or is absent).
std::optional<std::string> reportDeliveryProblem(const nlohmann::json& document);
// The saved limits; the hardened ones when the section fails its check.
ReportDeliveryLimits reportDeliveryLimits(const nlohmann::json& document);

std::optional<std::string> validateMfaPolicy(const nlohmann::json& value);
std::optional<std::string> validateReportDelivery(const nlohmann::json& value);
// The security keys of a whole document; the first refusal ends the check.
std::optional<std::string> validateSecurityProfile(const nlohmann::json& document);

// History connections. The first and last throw the JSON library's type error
// for a "backend" (or, for the summary, a "name") that is no string.
bool isSqlHistoryConnection(const nlohmann::json& connection);
std::string historianTlsMode(const nlohmann::json& connection);
bool historianTlsUpgradable(const nlohmann::json& connection);
HistorianTlsSummary summarizeHistorianTls(const nlohmann::json& document);

std::string lockoutSummary(const security::auth::LockoutPolicy& policy);
// The hardened policy derived from a saved one: account mode kept, any other
// becomes pair; failures at most 5, window at least 900 s, address budget at
// most 15, delay cap at least 60 s.
security::auth::LockoutPolicy hardenedLockoutPolicy(const security::auth::LockoutPolicy& policy);
nlohmann::json reportLimitsJson(const ReportDeliveryLimits& limits);
nlohmann::json mfaPolicyJson(bool requireForLocalAccounts);
std::string joinTexts(const std::vector<std::string>& items, std::string_view separator);
std::string countNoun(std::size_t count, std::string_view singular, std::string_view plural);

// The first row with this id; rows of any type with an `id` text member.
template <typename Row>
const Row& findChecklistRow(const std::vector<Row>& rows, std::string_view id) {
    for (const auto& row : rows)
        if (row.id == id) return row;
    return rows.front();
}

}  // namespace arvane::settings
