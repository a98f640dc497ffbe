/*
 * Grades the saved settings and a snapshot of the running gateway against a hardened baseline, one
 * row per topic. The builder appends a bare row, hands it to the function for that topic, and
 * derives the profile label once the rows are filled in. Rows start with meets = false, so a path
 * that returns early without touching it reads as not met. Where the document and the running
 * gateway can disagree (the HTTPS listener, an OPC-UA fallback, the last chain check), the running
 * state is consulted too. The JSON conversion comes last and judges nothing.
 */
#include "settings/SecurityChecklist.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/config/BackupSecrets.h"
#include "settings/SecurityPolicyRules.h"
#include "settings/SecuritySettings.h"
#include "core/config/DefaultTagAccess.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

// Serves as both blocked and note of the HTTPS row, so the two texts stay identical.
constexpr const char* kNoHttps =
    "HTTPS is not configured on this gateway (TLS is disabled or has no certificate), so HTTPS only cannot be "
    "enforced.";

// Looks at the listener before the saved switch: with no HTTPS listener bound, the row fails even
// if the document turns HTTPS only on, because there is nothing to redirect to.
void httpsOnlyRow(ChecklistRow& row, const json& document, const SecurityRuntimeState& state) {
    row.hardened = "On: plain-HTTP requests are redirected to HTTPS, and HSTS is sent";
    if (!state.httpsListenerBound) {
        row.current = "Off (HTTPS is not configured on this gateway)";
        row.blocked = kNoHttps;
        row.note = kNoHttps;
        return;
    }
    if (httpsOnlyEnabled(document)) {
        row.current = "On";
        row.meets = true;
        return;
    }
    row.current = "Off (plain HTTP is served)";
    row.note =
        "Plain-HTTP requests are still served. Browsers are redirected to HTTPS; API and WebSocket clients get a 403.";
}

// Collects one phrase per kind of anonymous access found, and the row meets exactly when no phrase
// was added. A new check has to add a phrase, or it will not count. Gateway-wide switches come
// from the kordo section and are combined with those of the projects.
void noAnonymousRow(ChecklistRow& row, const json& document) {
    const bool tagsOpen = core::defaultTagAccessOpen(document);
    const json& kordo = documentSection(document, "kordo");
    bool anonymousRuntime = boolSetting(kordo, "anonymousRuntime", false);
    const bool alarmAck = boolSetting(kordo, "allowAnonymousAlarmAck", false);
    const bool scriptRun = boolSetting(kordo, "allowAnonymousScriptRun", false);
    std::size_t openProjects = 0, scriptProjects = 0, ackProjects = 0;
    if (document.is_object()) {
        if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array()) {
            for (const auto& project : *projects) {
                if (!project.is_object()) continue;
                // One project is enough to report anonymous runtime, even when the gateway-wide
                // setting is off.
                if (boolSetting(project, "anonymousRuntime", false)) anonymousRuntime = true;
                // A project without requireAuth counts as open: with three projects of which one
                // sets it to true, openProjects ends at 2.
                if (!boolSetting(project, "requireAuth", false)) ++openProjects;
                const json& shared = documentSection(project, "sharedPageSettings");
                if (boolSetting(shared, "allowAnonymousScriptRun", false)) ++scriptProjects;
                if (boolSetting(shared, "allowAnonymousAlarmAck", false)) ++ackProjects;
            }
        }
    }
    std::vector<std::string> phrases;
    if (tagsOpen) phrases.emplace_back("tags are open to anonymous clients by default");
    if (anonymousRuntime) phrases.emplace_back("anonymous runtime is on");
    // Gateway-wide and per-project acknowledge share one phrase, whereas script runs get separate
    // phrases because the second one shows the project count.
    if (alarmAck || ackProjects > 0) phrases.emplace_back("anonymous alarm acknowledge is allowed");
    if (scriptRun) phrases.emplace_back("anonymous script runs are allowed gateway-wide");
    if (scriptProjects > 0)
        phrases.push_back("anonymous script runs allowed in " + countNoun(scriptProjects, "project", "projects"));
    if (openProjects > 0)
        phrases.push_back(countNoun(openProjects, "project is", "projects are") + " readable without signing in");
    row.current = phrases.empty() ? "No anonymous access" : joinTexts(phrases, "; ");
    row.hardened = "Tags restricted, anonymous runtime / acknowledge / script runs off, projects require sign-in";
    row.meets = phrases.empty();
    if (!row.meets) row.note = "Anonymous kiosks lose access. Individual tags can still opt in with publicRead / publicWrite.";
}

void passwordLengthRow(ChecklistRow& row, const json& document) {
    std::int64_t minLength = kDefaultMinPasswordLength;
    const json& policy = documentSection(document, "passwordPolicy");
    // A missing, fractional or textual minLength leaves the default in place. An unsigned value
    // above INT64_MAX is capped, since a direct conversion would wrap: 9223372036854775808 would
    // become a negative length and fail the row, while capped it passes.
    if (const auto it = policy.find("minLength"); it != policy.end() && it->is_number_integer())
        minLength = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                        ? INT64_MAX
                        : it->get<std::int64_t>();
    row.current = std::to_string(minLength);
    row.hardened = std::to_string(kHardenedMinPasswordLength) + " or more";
    row.meets = minLength >= kHardenedMinPasswordLength;
    if (!row.meets) row.note = "Applies to new and changed passwords; existing logins keep working.";
}

void lockoutRow(ChecklistRow& row, const json& document) {
    const security::auth::LockoutPolicy p = parseLockoutPolicy(document);
    row.current = lockoutSummary(p);
    // The target text is derived from the current policy, so it can differ between gateways.
    row.hardened = lockoutSummary(hardenedLockoutPolicy(p));
    const bool modeOk = p.mode == security::auth::LockoutMode::Pair || p.mode == security::auth::LockoutMode::Account;
    // The limits must hold together, but the delay cap counts only outside Account mode. Pair with
    // 5 failures, 900 seconds, an address budget of 15 and a cap of 59 fails; the same numbers in
    // Account mode pass.
    row.meets = modeOk && p.maxFailures <= 5 && p.windowSeconds >= 900 && p.addressBudget <= 15 &&
                (p.mode == security::auth::LockoutMode::Account || p.delayCapSeconds >= 60);
    if (!row.meets) row.note = "An address that recently signed in to an account still skips that account's growing delay.";
}

std::string opcuaDescription(const OpcUaServerSettings& s) {
    return std::string(s.enabled ? "Enabled: " : "Disabled: ") + securityModeName(s.securityMode) +
           (s.allowAnonymous ? ", anonymous allowed" : ", no anonymous");
}

// Fills hardened, meets, note and blocked but leaves current to the caller, which knows whether it
// passed the running or the saved settings.
void judgeOpcUaSettings(ChecklistRow& row, const OpcUaServerSettings& settings) {
    row.hardened = "SignAndEncrypt, no anonymous";
    if (settings.securityMode == OpcUaSecurityMode::SignAndEncrypt && !settings.allowAnonymous) {
        row.meets = true;
        return;
    }
    // Tries the change on a copy. Only the mode and the anonymous flag differ from the input, so
    // validate shows whether the server could start after hardening.
    OpcUaServerSettings hardened = settings;
    hardened.securityMode = OpcUaSecurityMode::SignAndEncrypt;
    hardened.allowAnonymous = false;
    std::vector<std::string> problems;
    // A disabled server has nothing to start, so its settings are not validated and the row is not
    // blocked.
    if (!hardened.enabled || hardened.validate(&problems)) {
        row.note = "Applying restarts the OPC-UA listener, which drops connected OPC-UA clients.";
        return;
    }
    row.blocked = "The server could not start with a login required: " + joinTexts(problems, "; ") +
                  ". Set the service account on the OPC-UA Server page first.";
    row.note = row.blocked;
}

void opcuaServerRow(ChecklistRow& row, const json& document, const SecurityRuntimeState& state) {
    // This branch returns before the saved section is parsed. It also leaves neutral false, so a
    // fallback that meets the baseline can lift the profile from open to custom.
    if (state.opcuaServerFallback) {
        // The saved settings are not what runs: judge the running ones.
        const OpcUaServerSettings& running = *state.opcuaServerFallback;
        judgeOpcUaSettings(row, running);
        row.current = "Running on its previous settings (" + opcuaDescription(running) +
                      "): the saved ones could not start";
        const std::string fallback =
            "The OPC-UA server could not start with the saved settings and runs on its previous ones. See the "
            "[OpcUaServer] log.";
        // The judge may have left a note already. The fallback text goes in front of it, so a
        // restart warning or a blocked reason is still shown.
        row.note = row.note.empty() ? fallback : fallback + " " + row.note;
        return;
    }
    const auto parsed = OpcUaServerSettings::parse(documentSection(document, "opcuaServer"));
    // Invalid settings block the row outright: only the first error is quoted, and the parsed
    // config is not judged.
    if (!parsed.errors.empty()) {
        row.current = "Settings are invalid: " + parsed.errors.front().message;
        row.blocked = "The OPC-UA server settings are invalid; fix them on the OPC-UA Server page first.";
        row.note = row.blocked;
        return;
    }
    // Saved settings that meet the baseline count towards hardened but cannot produce custom on
    // their own.
    row.neutral = true;
    judgeOpcUaSettings(row, parsed.config);
    row.current = opcuaDescription(parsed.config);
}

void historianTlsRow(ChecklistRow& row, const json& document) {
    const HistorianTlsSummary s = summarizeHistorianTls(document);
    row.hardened = "verify-full on every SQL connection";
    // Without SQL connections the row has to meet, or a gateway that has none could never reach
    // hardened. Neutral keeps that free pass from producing custom.
    row.applicable = s.sqlConnections > 0;
    row.neutral = s.sqlConnections == 0;
    if (s.sqlConnections == 0) {
        row.current = "Not applicable: no SQL historian connection is configured";
        row.meets = true;
        return;
    }
    row.current = std::to_string(s.verifyFullConnections) + " of " +
                  countNoun(static_cast<std::size_t>(s.sqlConnections), "SQL connection", "SQL connections") +
                  " verify-full";
    row.meets = s.verifyFullConnections == s.sqlConnections;
    if (row.meets) return;
    // The row is blocked only when no connection can be switched. With three connections, one
    // verify-full, one upgradable and one blocked, current shows 1 of 3, blocked stays empty, and
    // the note covers both the switch and the connection left out.
    if (s.upgradableConnections.empty()) {
        row.blocked = "Set a CA file or enable TLS on this connection first: " + joinTexts(s.blockedConnections, ", ") + ".";
        row.note = row.blocked;
        return;
    }
    row.note = "Applying switches " + countNoun(s.upgradableConnections.size(), "connection", "connections") +
               " to verify-full and reconnects them; a connection that cannot open with it keeps its current settings.";
    if (!s.blockedConnections.empty())
        row.note += " Not changed (set a CA file or enable TLS on the connection first): " +
                    joinTexts(s.blockedConnections, ", ") + ".";
}

void backupSecretsRow(ChecklistRow& row, const json& document) {
    const core::BackupSecretsMode mode = core::readBackupSecretsMode(document);
    row.current = core::backupSecretsModeName(mode);
    row.hardened = "encrypt";
    // Set whatever the mode is, which does no harm on a failing row: profileLabel looks at neutral
    // only for rows that meet.
    row.neutral = true;
    row.meets = mode == core::BackupSecretsMode::Encrypt;
    if (!row.meets) row.note = "Only an Admin can change this.";
}

// Milliseconds are cut to whole seconds, and the seconds are not shown: 90000 becomes 90 seconds
// and prints as 1970-01-01 00:01 UTC. gmtime_r fills the local tm, so concurrent calls do not
// share a buffer.
std::string utcMinute(std::int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // A four-digit year gives 20 characters plus the terminator, which fits.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

void auditChainRow(ChecklistRow& row, const json& document, const LastChainVerification& v) {
    const bool atBoot = auditVerifyChainAtBoot(document);
    row.current = atBoot ? "Verified at boot" : "Not checked at boot";
    if (v.present) row.current += "; last check " + utcMinute(v.verifiedAtMs) + (v.ok ? " passed" : " FAILED");
    row.hardened = "Verified at every start; a broken chain fails this row";
    // A chain that was never checked does not fail the row while the boot check is on. A recorded
    // failure does, and a recorded pass cannot make up for a boot check that is off.
    row.meets = atBoot && (!v.present || v.ok);
    if (v.present && !v.ok)
        row.note = "The tamper-evident chain failed verification. Investigate before trusting the audit records.";
}

void reportLimitsRow(ChecklistRow& row, const json& document) {
    const ReportDeliveryLimits l = reportDeliveryLimits(document);
    // Zero and negative limits mean no limit, so they are shown as a word and not as a number.
    const auto shown = [](std::int32_t n) { return n < 1 ? std::string("unlimited") : std::to_string(n); };
    row.current = shown(l.maxRecipientsPerReport) + " recipients per report, " + shown(l.maxDeliveriesPerHour) +
                  " deliveries per hour";
    row.hardened = "At most " + std::to_string(kHardenedMaxRecipientsPerReport) + " recipients per report and " +
                   std::to_string(kHardenedMaxDeliveriesPerHour) + " deliveries per hour";
    // Returning here leaves meets false although the strict limits are in force, so a document
    // with invalid limits cannot be labelled hardened.
    if (const auto problem = reportDeliveryProblem(document)) {
        // The strict limits hold, but the saved settings still need fixing.
        row.note = "The saved report-delivery settings are invalid (" + *problem +
                   "); the strict limits stay in force until they are fixed.";
        return;
    }
    // The lower bounds are needed because 0 lies below the hardened maximum yet stands for
    // unlimited.
    row.meets = l.maxRecipientsPerReport >= 1 && l.maxRecipientsPerReport <= kHardenedMaxRecipientsPerReport &&
                l.maxDeliveriesPerHour >= 1 && l.maxDeliveriesPerHour <= kHardenedMaxDeliveriesPerHour;
    if (!row.meets) row.note = "A report over a limit is not delivered.";
}

// The label hardened needs all rows to meet, neutral or not; custom needs at least one row that
// meets and is not neutral. If only backupSecrets meets, the label is open; once the password
// length meets too, it is custom.
std::string profileLabel(const std::vector<ChecklistRow>& rows) {
    bool all = true, some = false;
    for (const auto& row : rows) {
        all = all && row.meets;
        some = some || (row.meets && !row.neutral);
    }
    if (all) return "hardened";
    return some ? "custom" : "open";
}

}  // namespace

SecurityChecklist buildSecurityChecklist(const json& document, const SecurityRuntimeState& state) {
    SecurityChecklist out;
    auto& rows = out.rows;
    rows.emplace_back("httpsOnly", "HTTPS only", "/config/kordo");
    // rows.back() is fetched again for each row: the next emplace_back may move the rows, so a
    // reference kept across it would dangle.
    httpsOnlyRow(rows.back(), document, state);
    rows.emplace_back("noAnonymous", "No anonymous access", "/config/kordo");
    noAnonymousRow(rows.back(), document);
    rows.emplace_back("passwordLength", "Minimum password length 12", "/config/kordo");
    passwordLengthRow(rows.back(), document);
    rows.emplace_back("lockout", "Stricter login lockout", "/config/kordo");
    lockoutRow(rows.back(), document);
    rows.emplace_back("opcuaServer", "OPC-UA server: SignAndEncrypt only, no anonymous", "/config/opcua-server");
    opcuaServerRow(rows.back(), document, state);
    rows.emplace_back("historianTls", "Historian database TLS: verify the server certificate", "/config/database");
    historianTlsRow(rows.back(), document);
    rows.emplace_back("backupSecrets", "Backup secrets encrypted with a passphrase", "/config/backup");
    backupSecretsRow(rows.back(), document);
    rows.emplace_back("auditChain", "Audit chain verified at boot", "/config/audit");
    auditChainRow(rows.back(), document, state.lastVerification);
    rows.emplace_back("reportLimits", "Report-delivery limits", "/config/smtp");
    reportLimitsRow(rows.back(), document);
    // Reads meets and neutral of the finished rows, so it has to stay after the last row function.
    out.profile = profileLabel(rows);
    return out;
}

// The defaults are ok = false and 0 records, which would read as a failed check; nulls keep "never
// checked" apart from that.
json lastVerificationJson(const LastChainVerification& last) {
    if (!last.present) return json{{"lastVerifiedAt", nullptr}, {"ok", nullptr}, {"recordsChecked", nullptr}};
    return json{{"lastVerifiedAt", last.verifiedAtMs}, {"ok", last.ok}, {"recordsChecked", last.recordsChecked}};
}

// The verification is passed beside the checklist, not stored in it. Pass the value the checklist
// was built with, or the auditChain object can disagree with the auditChain row. The neutral flag
// is not written out, as it only serves the label.
json securityChecklistJson(const SecurityChecklist& checklist, const LastChainVerification& last) {
    json items = json::array();
    for (const auto& row : checklist.rows) {
        items.push_back(json{{"id", row.id},
                             {"label", row.label},
                             {"meets", row.meets},
                             {"current", row.current},
                             {"hardened", row.hardened},
                             {"applicable", row.applicable},
                             {"note", row.note},
                             {"blocked", row.blocked},
                             {"page", row.page}});
    }
    return json{{"profile", checklist.profile},
                {"items", std::move(items)},
                {"auditChain", lastVerificationJson(last)},
                {"restartRequired", false}};
}

}  // namespace arvane::settings
