/*
 * Builds a hardened copy of a configuration together with a record of what was done to it.
 * planHardenedProfile copies the document, stops if shapeError objects, and otherwise lets Planner
 * run its steps in order. The checklist rows are computed once from the untouched input, so an
 * edit by one step cannot change what a later step considers pending. Steps write to the copy in
 * the plan and report through apply or skip. A lockout policy that fails validation ends the run
 * with an error, so callers have to look at the plan's error before using its document.
 */
#include "settings/HardenedProfilePlan.h"

#include <algorithm>

#include "settings/SecurityPolicyRules.h"
#include "settings/SecuritySettings.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

// Screens out shapes the steps could not index or walk without throwing. A missing section passes,
// but one that is present as null is refused, because null is not an object.
std::optional<std::string> shapeError(const json& document) {
    if (!document.is_object()) return "the configuration is not a JSON object";
    for (const char* key : {"kordo", "passwordPolicy", "lockoutPolicy", "backupPolicy", "opcuaServer", "historian",
                            "audit", "reportDelivery", "mfaPolicy"}) {
        const auto it = document.find(key);
        if (it != document.end() && !it->is_object()) return std::string(key) + " must be an object";
    }
    if (const auto it = document.find("projects"); it != document.end() && !it->is_array())
        return "projects must be an array";
    if (const auto it = document.find("historian"); it != document.end()) {
        // Looking up a member here relies on the loop above having established that "historian" is
        // an object.
        const auto connections = it->find("connections");
        if (connections != it->end() && !connections->is_array()) return "historian.connections must be an array";
    }
    return std::nullopt;
}

// Makes the member an object whatever it was: a missing one is created, and null, text or a list
// is replaced by {}. An existing object keeps its other members.
json& objectMember(json& parent, const char* key) {
    json& member = parent[key];
    if (!member.is_object()) member = json::object();
    return member;
}

// Holds references to the input and the plan, so both must outlive it. The steps depend on
// shapeError having accepted the input.
class Planner {
public:
    Planner(const json& input, const SecurityRuntimeState& state, HardenedProfilePlan& plan)
        : input_(input), plan_(plan), rows_(buildSecurityChecklist(input, state).rows) {}

    // Returns false only when lockout fails. The steps before it have by then changed the copy and
    // added their entries, while those after it have not run; plan_.error marks the result as
    // unusable.
    bool run() {
        if (!plan_.document.contains("kordo")) plan_.document["kordo"] = json::object();
        httpsOnly();
        noAnonymous();
        passwordLength();
        if (!lockout()) return false;
        opcuaServer();
        historianTls();
        backupSecrets();
        auditChain();
        reportLimits();
        return true;
    }

private:
    // Null means the row is already met, which the steps take as nothing to do. A blocked row
    // still comes back, so a step whose row can be blocked has to test that itself.
    const ChecklistRow* pending(const char* id) const {
        const ChecklistRow& row = findChecklistRow(rows_, id);
        return row.meets ? nullptr : &row;
    }
    // The sole place that adds to applied and changes, which keeps them in step: entry i of one
    // describes entry i of the other.
    void apply(const std::string& id, std::string change) {
        plan_.applied.push_back(id);
        plan_.changes.push_back(std::move(change));
    }
    void skip(const std::string& id, std::string reason) { plan_.skipped.push_back({id, std::move(reason)}); }

    void httpsOnly() {
        const ChecklistRow* row = pending("httpsOnly");
        if (row == nullptr) return;
        if (!row->blocked.empty()) return skip(row->id, row->blocked);
        plan_.document["kordo"]["httpsOnly"] = true;
        apply(row->id, "httpsOnly off -> on");
    }

    // Closes anonymous access at both levels, the gateway's own flags and every project object,
    // since a project carries flags of its own.
    void noAnonymous() {
        const ChecklistRow* row = pending("noAnonymous");
        if (row == nullptr) return;
        json& doc = plan_.document;
        doc["defaultTagAccess"] = "restricted";
        for (const char* key : {"anonymousRuntime", "allowAnonymousAlarmAck", "allowAnonymousScriptRun"})
            doc["kordo"][key] = false;
        if (auto projects = doc.find("projects"); projects != doc.end() && projects->is_array()) {
            for (auto& project : *projects) {
                if (!project.is_object()) continue;
                // This flag is switched off where a project has it but not added where it is
                // absent; requireAuth and the shared page flags below are written in either case.
                if (project.contains("anonymousRuntime")) project["anonymousRuntime"] = false;
                project["requireAuth"] = true;
                json& shared = objectMember(project, "sharedPageSettings");
                shared["allowAnonymousScriptRun"] = false;
                shared["allowAnonymousAlarmAck"] = false;
            }
        }
        apply(row->id, "anonymous access: " + row->current + " -> none");
    }

    void passwordLength() {
        const ChecklistRow* row = pending("passwordLength");
        if (row == nullptr) return;
        objectMember(plan_.document, "passwordPolicy")["minLength"] = kHardenedMinPasswordLength;
        apply(row->id, "minLength " + row->current + " -> " + std::to_string(kHardenedMinPasswordLength));
    }

    bool lockout() {
        const ChecklistRow* row = pending("lockout");
        if (row == nullptr) return true;
        // Starts from the policy in force, not from a blank one, and validates the result before
        // it is written, so an invalid policy never reaches the copy.
        const security::auth::LockoutPolicy hardened = hardenedLockoutPolicy(parseLockoutPolicy(input_));
        if (const auto error = security::auth::validateLockoutPolicy(hardened)) {
            plan_.error = "lockoutPolicy: " + *error;
            return false;
        }
        plan_.document["lockoutPolicy"] = lockoutPolicyToJson(hardened);
        apply(row->id, "lockout " + row->current + " -> " + row->hardened);
        return true;
    }

    void opcuaServer() {
        const ChecklistRow* row = pending("opcuaServer");
        if (row == nullptr) return;
        if (!row->blocked.empty()) return skip(row->id, row->blocked);
        // Read with the server's own parser, so what the section leaves out
        // is written with the server's defaults (its application URI and
        // name above all), never blanked.
        auto parsed = OpcUaServerSettings::parse(documentSection(input_, "opcuaServer"));
        // Just these two fields are overridden; everything else in the written section is what the
        // parser returned.
        parsed.config.securityMode = OpcUaSecurityMode::SignAndEncrypt;
        parsed.config.allowAnonymous = false;
        plan_.document["opcuaServer"] = parsed.config.toJson();
        apply(row->id, "opcuaServer " + row->current + " -> SignAndEncrypt, no anonymous");
    }

    // Reads its row directly because it needs "applicable" as well as "meets". One row can end up
    // both applied and skipped: with one connection on verify-full, one upgradable and one
    // blocked, the first is left alone, the second is changed and listed in historianConnections,
    // and the third is named in the skip reason.
    void historianTls() {
        const ChecklistRow& row = findChecklistRow(rows_, "historianTls");
        if (row.meets || !row.applicable) return;
        const HistorianTlsSummary s = summarizeHistorianTls(input_);
        json& historian = plan_.document["historian"];
        if (auto connections = historian.find("connections"); connections != historian.end()) {
            for (auto& connection : *connections) {
                if (!connection.is_object() || !isSqlHistoryConnection(connection)) continue;
                // Passes over connections that need no change or cannot take it, so
                // historianConnections lists just those whose TLS mode really changed.
                if (historianTlsMode(connection) == "verify-full" || !historianTlsUpgradable(connection)) continue;
                connection["tls"] = "verify-full";
                plan_.historianConnections.push_back(connection.value("name", std::string()));
            }
        }
        if (!s.upgradableConnections.empty())
            apply(row.id, "historian tls -> verify-full on " + joinTexts(s.upgradableConnections, ", "));
        if (!s.blockedConnections.empty())
            skip(row.id, "Set a CA file or enable TLS on this connection first: " + joinTexts(s.blockedConnections, ", ") + ".");
    }

    void backupSecrets() {
        const ChecklistRow* row = pending("backupSecrets");
        if (row == nullptr) return;
        // Replaces the section whole; afterwards it holds the "secrets" member and nothing else.
        plan_.document["backupPolicy"] = json{{"secrets", "encrypt"}};
        apply(row->id, "backup secrets " + row->current + " -> encrypt");
    }

    void auditChain() {
        const ChecklistRow* row = pending("auditChain");
        if (row == nullptr) return;
        json& audit = objectMember(plan_.document, "audit");
        // With the boot check already on, the row can only be pending for another reason, so there
        // is nothing to switch and the row is skipped.
        if (auditVerifyChainAtBoot(input_))
            return skip(row->id, "The audit chain failed verification; there is no setting that repairs it.");
        audit["verifyChainAtBoot"] = true;
        apply(row->id, "verifyChainAtBoot off -> on");
    }

    void reportLimits() {
        const ChecklistRow* row = pending("reportLimits");
        if (row == nullptr) return;
        const ReportDeliveryLimits l = reportDeliveryLimits(input_);
        // Keeps a limit that is already strict enough and lowers the rest. With a high of 10, 4
        // stays 4, while 25 becomes 10, and so do 0 and negative values.
        const auto within = [](std::int32_t value, std::int32_t high) { return value >= 1 && value <= high ? value : high; };
        plan_.document["reportDelivery"] =
            json{{"maxRecipientsPerReport", within(l.maxRecipientsPerReport, kHardenedMaxRecipientsPerReport)},
                 {"maxDeliveriesPerHour", within(l.maxDeliveriesPerHour, kHardenedMaxDeliveriesPerHour)}};
        apply(row->id, "report limits " + row->current + " -> " + row->hardened);
    }

    // The original configuration, left unchanged; steps that parse current settings read it here
    // and write to plan_.document.
    const json& input_;
    HardenedProfilePlan& plan_;
    const std::vector<ChecklistRow> rows_;
};

}  // namespace

HardenedProfilePlan planHardenedProfile(const json& document, const SecurityRuntimeState& state) {
    HardenedProfilePlan plan;
    plan.document = document;
    // An assignment, not a comparison: it stores the error and tests whether there is one. On
    // error the plan's document is still an unchanged copy.
    if ((plan.error = shapeError(document))) return plan;
    Planner(document, state, plan).run();
    return plan;
}

}  // namespace arvane::settings
