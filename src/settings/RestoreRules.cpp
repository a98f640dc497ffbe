/*
 * Turns an uploaded backup into a document that can replace the gateway's stored configuration, or
 * says why it cannot. The work runs from splitting the request body, through shape and section
 * checks, to resolving masked values and secret references, limiting what the caller may change
 * and adjusting single sections. The steps share no state of their own: they read the stored
 * document as `current`, edit `restored` in place and report through refusal texts, the re-entry
 * list and the outcome lists. Since edits are made as the steps go, a document that was refused
 * half way may already differ from the one given. Secrets to write back must be chosen while
 * `restored` still holds the backup's own references.
 */
#include "settings/RestoreRules.h"

#include <algorithm>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/config/BackupSecrets.h"
#include "core/config/ConfigMigration.h"
#include "core/config/SecretReference.h"
#include "core/groups/TagGroupRules.h"
#include "historian/HistoryConnectionEntry.h"
#include "notifications/NotificationConfig.h"
#include "notifications/NotificationConfigParser.h"
#include "opcua_server/OpcUaServerConfig.h"
#include "outbound/TwilioRequest.h"
#include "services/ProjectView.h"
#include "settings/ConnectionDefaultsRules.h"
#include "settings/OutboundSectionRules.h"
#include "settings/SecurityPolicyRules.h"
#include "settings/SecuritySettings.h"
#include "settings/SsoSettingsRules.h"

namespace arvane::settings {

using nlohmann::json;

namespace {

const std::string kMask(core::kCredentialMask);
// Begins with the full stop because it is appended to error texts that end without one.
constexpr const char* kNothingRestored = ". Nothing was restored.";

// What memberOr answers for a missing member: it returns a reference, and
// callers keep it, so a fallback must outlive the call.
const json kNull;
// Stands for a missing section, so that an absent section and an empty object compare as equal.
const json kEmptyObject = json::object();
const json kEmptyText = "";

// Answers the fallback for a value that is not an object too, so lookups can be nested, as for
// kordo.originCheck. A member that is present but null comes back as null, which makes it equal to
// a missing one when the fallback is kNull.
const json& memberOr(const json& object, const char* key, const json& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}
// A temporary fallback, such as json::object() written in the call, would be destroyed while the
// caller still holds the reference. This overload catches such calls and makes them a compile
// error.
const json& memberOr(const json& object, const char* key, json&& fallback) = delete;

// A missing or null member reads as empty text. Any other value that is not text makes get throw,
// so callers must expect an exception on a malformed member.
std::string textOf(const json& object, const char* key) {
    const auto& value = memberOr(object, key, kNull);
    return value.is_null() ? std::string() : value.get<std::string>();
}

void appendOnce(std::vector<std::string>& list, const std::string& entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// ---- masks ----

constexpr const char* kIdentityKeys[] = {"name", "id", "username"};
// An entry of a list counts as the stored one only when these members agree as well as its
// identity.
constexpr const char* kEndpointKeys[] = {"host", "address", "url", "endpoint", "port"};

// A key must be absent from both entries or equal in both. With host "h1" stored and "h2" in the
// backup the answer is false, and the secret stored for h1 is not filled into an entry that points
// to h2.
bool sameEndpoint(const json& a, const json& b) {
    for (const char* key : kEndpointKeys) {
        const bool inA = a.contains(key);
        if (inA != b.contains(key) || (inA && a.at(key) != b.at(key))) return false;
    }
    return true;
}

// Walks the restored value and its stored counterpart in step, and replaces each masked member
// with the stored value or removes it and notes it in `reentry`. Outside lists the note is a
// dotted path built from `parent`, such as "smtp.password". Inside a list entry `label` takes
// over, so the note names the entry, such as "providers[plc1]", and several masks in one entry
// give one note.
void resolveMasks(json& restored, const json& stored, const std::string& label, const std::string& parent,
                  const std::string& key, std::vector<std::string>& reentry) {
    if (restored.is_array()) {
        for (auto& element : restored) {
            if (element.is_object()) {
                // The first of name, id and username that holds text decides. An entry with both a
                // name and an id is therefore matched by name alone.
                const char* identity = nullptr;
                for (const char* k : kIdentityKeys)
                    if (element.contains(k) && element[k].is_string()) {
                        identity = k;
                        break;
                    }
                // Entries are paired by identity and endpoint, not by position, so a reordered
                // list does not hand one entry's secret to another. If no pair is found the
                // counterpart stays an empty object, and the masks among the entry's members are
                // then put down for re-entry.
                json counterpart = json::object();
                if (identity != nullptr && stored.is_array())
                    for (const auto& candidate : stored)
                        if (candidate.is_object() && candidate.contains(identity) &&
                            candidate[identity] == element[identity] && sameEndpoint(element, candidate)) {
                            counterpart = candidate;
                            break;
                        }
                const std::string id = identity != nullptr ? element[identity].get<std::string>() : std::string();
                resolveMasks(element, counterpart, key + "[" + id + "]", parent, key, reentry);
            } else if (element.is_array()) {
                // A list directly within a list has no identity to match by, so it is given an
                // empty stored list.
                resolveMasks(element, json::array(), label, parent, key, reentry);
            }
        }
        return;
    }
    if (!restored.is_object()) return;
    // Keys are collected here and erased after the loop, because erasing the current member would
    // invalidate the iterator that the loop goes on to advance.
    std::vector<std::string> removed;
    for (auto it = restored.begin(); it != restored.end(); ++it) {
        const std::string& k = it.key();
        json& value = it.value();
        const std::string path = !label.empty() ? label : parent.empty() ? k : parent + "." + k;
        if (value.is_string() && value.get_ref<const std::string&>() == kMask) {
            if (stored.is_object() && stored.contains(k)) {
                // The stored value is taken with whatever type it has, so a masked text can become
                // an object again.
                value = stored.at(k);
            } else {
                appendOnce(reentry, path);
                removed.push_back(k);
            }
        } else if (value.is_object() || value.is_array()) {
            // Both choices below are const values that outlive the recursive call, so
            // `counterpart` refers to one of them without copying the stored subtree.
            const json empty = value.is_object() ? json::object() : json::array();
            const json& counterpart = stored.is_object() && stored.contains(k) ? stored.at(k) : empty;
            // Once a label is set it is passed on unchanged and `parent` stops growing, so a mask
            // deep inside a list entry is still reported under that entry's label.
            resolveMasks(value, counterpart, label, label.empty() ? path : parent, k, reentry);
        }
    }
    for (const auto& k : removed) restored.erase(k);
}

// Records where each secret reference stands, as JSON pointer to secret name. Member names are
// escaped, since a "/" within a name would otherwise read as a further level when the pointer is
// parsed again.
void collectReferences(const json& value, const std::string& at, std::map<std::string, std::string>& out) {
    if (const auto name = core::secretReferenceName(value)) {
        // A reference is a leaf: its own members are not searched for more references.
        out[at] = *name;
        return;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            collectReferences(member, at + "/" + core::escapePointerToken(key), out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collectReferences(value[i], at + "/" + std::to_string(i), out);
    }
}

// Rewrites a JSON pointer in the dotted form used for re-entry notes. "/a~1b/0/c" is cut at its
// slashes into "a~1b", "0" and "c", and gives "a/b.0.c". The pointer to the root has no text and
// gives an empty result.
std::string dottedPath(const json::json_pointer& pointer) {
    std::string out;
    const std::string text = pointer.to_string();
    std::size_t start = 1;
    // Reading starts at 1 to skip the leading slash. The comparison includes the end of the text
    // so that a last token which is empty is still read.
    while (start <= text.size()) {
        const auto end = text.find('/', start);
        const std::string token = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!out.empty()) out += ".";
        for (std::size_t i = 0; i < token.size(); ++i) {
            if (token[i] == '~' && i + 1 < token.size()) {
                // In a pointer "~1" stands for "/" and "~0" for "~". The increment also consumes
                // the second character of the pair.
                out += token[++i] == '1' ? '/' : '~';
            } else {
                out += token[i];
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// ---- ceilings ----

// Gateway-wide material a caller without DesignerAccess may not change.
constexpr const char* kAuthoringKeys[] = {"scripts", "alarmPipelines", "namedQueries", "transforms",
                                          "reports", "projectScripts", "mcpTools"};
// The same inside a project, and the project's agents (AiAdmin).
constexpr const char* kProjectAuthoringKeys[] = {"scripts", "namedQueries", "transforms", "reports", "mcpTools"};

// Takes the stored member (or none) wherever the restored one differs; true when it did.
bool carryMember(json& restored, const json& stored, const char* key) {
    const json& before = memberOr(stored, key, kNull);
    const json& after = memberOr(restored, key, kNull);
    if (before == after) return false;
    // A stored null is treated like no member at all, so it removes the restored one.
    if (before.is_null())
        restored.erase(key);
    else
        restored[key] = before;
    return true;
}

// Every inline script of the restored project gets the source the stored
// project holds at the same place, or none.
bool carryInlineScriptSources(json& restored, const json& stored) {
    // Sources are keyed by the place string the walk hands out, so both walks must name places in
    // the same way for a source to find its action.
    std::map<std::string, json> sources;
    services::ProjectView::forEachInlineScriptAction(stored, [&](const std::string& place, const json& action) {
        if (const auto it = action.find("source"); it != action.end()) sources.emplace(place, *it);
    });
    bool carried = false;
    services::ProjectView::forEachInlineScriptAction(restored, [&](const std::string& place, json& action) {
        const auto was = sources.find(place);
        const auto now = action.find("source");
        // Nothing is stored at this place, so the action stays but loses any source the backup
        // gave it.
        if (was == sources.end()) {
            if (now != action.end()) {
                action.erase(now);
                carried = true;
            }
        } else if (now == action.end() || *now != was->second) {
            action["source"] = was->second;
            carried = true;
        }
    });
    return carried;
}

// Puts back, project by project, what this caller may not change, and tells whether anything had
// to be changed for it. Projects are paired by equal name and the first match counts. With no
// match the empty object stands in, so carryMember erases the protected members instead of
// replacing them.
bool carryProjectMaterial(json& restored, const json& current, bool mayDesign, bool mayAgents) {
    bool carried = false;
    auto projects = restored.find("projects");
    if (projects == restored.end() || !projects->is_array()) return false;
    const json& storedProjects = memberOr(current, "projects", kNull);
    for (auto& project : *projects) {
        if (!project.is_object()) continue;
        json match = json::object();  // a new or renamed project brings none of it in
        if (storedProjects.is_array())
            for (const auto& candidate : storedProjects)
                if (candidate.is_object() && candidate.contains("name") && project.contains("name") &&
                    candidate["name"] == project["name"]) {
                    match = candidate;
                    break;
                }
        // The results are gathered with |= because the call on its right must run even when
        // something was carried before; a short-circuiting || would skip the remaining members. A
        // key that is also among the withheld ones does no harm, since the second call finds both
        // sides equal.
        if (!mayDesign)
            for (const char* key : kProjectAuthoringKeys) carried |= carryMember(project, match, key);
        // What the backup routes withheld from this caller comes back as it
        // stands now, never as the archive holds it.
        for (const auto& key : services::ProjectView::withheldKeys({mayDesign, mayAgents}))
            carried |= carryMember(project, match, key.c_str());
        // Inline sources sit inside the project's other content, out of reach of the member-wise
        // carrying above, so they need a walk of their own.
        if (!mayDesign) carried |= carryInlineScriptSources(project, match);
    }
    return carried;
}

// Compares parsed policies, so two sections written differently but read as the same values are no
// change. A field added to the policy must be added here too, or a restore could change it without
// the ceiling noticing.
bool sameLockoutPolicy(const security::auth::LockoutPolicy& a, const security::auth::LockoutPolicy& b) {
    return a.mode == b.mode && a.maxFailures == b.maxFailures && a.windowSeconds == b.windowSeconds &&
           a.addressBudget == b.addressBudget && a.delayCapSeconds == b.delayCapSeconds &&
           a.knownAddressDays == b.knownAddressDays;
}

// The restored users as they will be saved: a redacted hash reads as the
// stored account's, so a backup of this very gateway changes nothing.
json usersAsSaved(const json& restored, const json& current) {
    // This is a copy: the real hashes are filled in here for comparison, while the restored
    // document keeps its redacted ones until applyRestoreSectionRules replaces them.
    json users = memberOr(restored, "users", kNull);
    const json& stored = memberOr(current, "users", kNull);
    if (!users.is_array()) return users;
    for (auto& user : users) {
        if (!user.is_object() || memberOr(user, "passwordHash", kNull) != "<hashed>") continue;
        if (stored.is_array())
            for (const auto& s : stored)
                if (s.is_object() && memberOr(s, "username", kNull) == memberOr(user, "username", kNull)) {
                    user["passwordHash"] = memberOr(s, "passwordHash", kEmptyText);
                    break;
                }
    }
    return users;
}

// Answers "users" when the caller may not make the change to the accounts, and empty text
// otherwise. Without the right to manage users any difference in the list is refused, its order
// included. With that right, new and changed accounts are judged by their role.
std::string usersCeiling(const json& restored, const json& current, const RestoreCaller& caller) {
    const json after = usersAsSaved(restored, current);
    const json& before = memberOr(current, "users", kNull);
    if (after == before) return {};
    if (!caller.sso.canManageUsers) return "users";
    if (!after.is_array()) return {};
    for (const auto& user : after) {
        // An entry equal in all its members to a stored one is passed over, so an existing account
        // with a higher role does not block a restore that leaves it as it is.
        const bool unchanged = before.is_array() && std::find(before.begin(), before.end(), user) != before.end();
        if (unchanged || !user.is_object()) continue;
        const auto& role = memberOr(user, "role", kNull);
        if (!role.is_string()) continue;
        const std::string name = role.get<std::string>();
        // A role is judged when roleExists is set and knows it. An unset canAssignRole then counts
        // as a refusal, not as permission.
        if (caller.sso.roleExists && caller.sso.roleExists(name) &&
            !(caller.sso.canAssignRole && caller.sso.canAssignRole(name)))
            return "users";
    }
    return {};
}

// ---- section rules ----

std::optional<RestoreRefusal> refusal(std::string text) { return RestoreRefusal{400, std::move(text), {}}; }

const char* const kInheritedTextKeys[] = {"securityMode", "securityPolicy", "certificatePath", "privateKeyPath",
                                          "defaultEndpoint"};

// Tells whether a deviceSettings or opcua section can be restored as it is. The detailed rules
// apply only when its inheritedByConnections flag is true; a flag that is absent, false or not a
// boolean ends the check with success.
bool inheritedSectionValid(const std::string& key, const json& section) {
    if (!section.is_object()) return false;
    const auto inherited = section.find("inheritedByConnections");
    if (inherited == section.end() || !inherited->is_boolean() || !inherited->get<bool>()) return true;
    // With exceptions turned off, text that does not parse gives a discarded value, which the next
    // line tests.
    const json request = json::parse(section.dump(), nullptr, false);
    if (request.is_discarded()) return false;
    const std::string error = key == "opcua" ? validateOpcUaSettings(request) : validateDeviceSettings(request);
    if (!error.empty()) return false;
    for (const char* member : kInheritedTextKeys)
        if (request.contains(member) && !request[member].is_string()) return false;
    return true;
}

// Leaves out the two settings whose change does not ask for a restart. What remains empty becomes
// null, so {"flushIntervalMs": 500} on one side and no historian section on the other compare as
// equal.
json historianRestartView(const json& document) {
    json view = memberOr(document, "historian", kEmptyObject);
    if (!view.is_object()) return view;
    view.erase("flushIntervalMs");
    view.erase("retentionDays");
    return view.empty() ? json() : view;
}

// A difference in one of these between the stored and the restored document puts its name on the
// restart list.
constexpr const char* kRestartWatchedSections[] = {"providers",          "deviceConnections", "historian",
                                                   "tagGroups",          "udtDefinitions",    "udtInstances",
                                                   "reportRunRetention", "scripting",         "opcuaServer"};
constexpr const char* kRestartWatchedKordoKeys[] = {"port",       "httpsPort",   "tlsCertPath", "tlsKeyPath",
                                                    "tlsDisable", "httpDisable", "bindAddress"};

std::int64_t schemaOf(const json& document) {
    const auto& v = memberOr(document, "schemaVersion", kNull);
    // Unsigned values must be tested first because is_number_integer is true for them as well. The
    // cap keeps the cast in range: 18446744073709551615 would otherwise turn into -1 and pass for
    // an old backup, whereas it now gives 1000.
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000));
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

}  // namespace

// Accepts two body forms: an object with the document under "backup" and an optional "passphrase"
// beside it, or the bare document. The content is moved out, so `body` must not be read as the
// document afterwards.
RestoreRequest takeRestoreRequest(json& body) {
    RestoreRequest out;
    // A top-level "providers" marks the body as a bare document, even when it also has an object
    // named "backup".
    const bool wrapped =
        body.is_object() && body.contains("backup") && body["backup"].is_object() && !body.contains("providers");
    if (wrapped) {
        out.document = std::move(body["backup"]);
        if (const auto it = body.find("passphrase"); it != body.end() && it->is_string()) {
            out.passphrase = it->get<std::string>();
            // The copy in the request body is wiped once it has been taken over. The one in `out`
            // lives on, and its further handling is up to the caller.
            core::wipeString(it->get_ref<std::string&>());
        }
    } else {
        out.document = std::move(body);
    }
    if (out.document.is_object()) {
        // These two members travel with a backup but are not configuration, so they are moved into
        // their own fields and erased, and the checks that follow see a document without them.
        for (const auto& [key, slot] : {std::pair<const char*, json*>{"vyra", &out.vyra},
                                        std::pair<const char*, json*>{"secretsEnvelope", &out.envelope}}) {
            if (const auto it = out.document.find(key); it != out.document.end()) {
                *slot = std::move(*it);
                out.document.erase(key);
            }
        }
    }
    return out;
}

// Compares the name exactly, with case. "vyra" and "secretsEnvelope" are not listed because
// takeRestoreRequest has already removed them from the document. A new top-level section needs an
// entry here to be recognised.
bool isKnownTopLevelKey(const std::string& key) {
    static const std::set<std::string> kKnown = {"schemaVersion",
                                                 "kordo",
                                                 "providers",
                                                 "scripts",
                                                 "scripting",
                                                 "deviceConnections",
                                                 "historian",
                                                 "users",
                                                 "deviceSettings",
                                                 "opcua",
                                                 "projects",
                                                 "projectName",
                                                 "projectScripts",
                                                 "tagGroups",
                                                 "sso",
                                                 "smtp",
                                                 "alarms",
                                                 "udtDefinitions",
                                                 "udtInstances",
                                                 "namedQueries",
                                                 "transforms",
                                                 "reports",
                                                 "reportRunRetention",
                                                 "maps",
                                                 "opcuaServer",
                                                 "sms",
                                                 "notification",
                                                 "workspaces",
                                                 "passwordPolicy",
                                                 "lockoutPolicy",
                                                 "backupPolicy",
                                                 "audit",
                                                 "cameras",
                                                 "cameraRelay",
                                                 "reportDelivery",
                                                 "mfaPolicy",
                                                 "outboundHttp"};
    return kKnown.count(key) > 0;
}

// Sections are checked when present and may be missing. A section that is present as null is
// refused, since null is not an object. The texts have no closing stop, as checkRestoreDocument
// adds its own ending.
std::optional<std::string> checkBackupShape(const json& document) {
    if (!document.is_object()) return "the backup must be a JSON object";
    for (const char* key : {"kordo", "smtp", "sms", "sso", "notification", "cameraRelay", "passwordPolicy"})
        if (document.contains(key) && !document[key].is_object()) return std::string(key) + " must be an object";
    if (document.contains("cameras") && !document["cameras"].is_array()) return "cameras must be an array";
    if (document.contains("passwordPolicy"))
        if (const auto error = settings::checkPasswordPolicySection(document["passwordPolicy"]))
            return "passwordPolicy: " + *error;
    return std::nullopt;
}

// Runs the checks in a fixed order and answers with the first problem, leaving the document
// untouched. The version comes before the section rules, so a backup from a newer release gets the
// advice to upgrade and not a complaint about a section.
std::optional<std::string> checkRestoreDocument(const json& document) {
    if (!document.is_object() || !document.contains("kordo") || !document.contains("providers") ||
        !document["providers"].is_array())
        return "Missing kordo or providers";
    const auto& schema = memberOr(document, "schemaVersion", kNull);
    if (schema.is_number_integer()) {
        // An unsigned version is compared as unsigned. Read as a signed number,
        // 9223372036854775808 would become negative and look older than the supported version.
        const bool newer = schema.is_number_unsigned() ? schema.get<std::uint64_t>() > kSupportedBackupSchema
                                                       : schema.get<std::int64_t>() > kSupportedBackupSchema;
        if (newer)
            return "Config schemaVersion " + schema.dump() + " is newer than this Kordo understands (" +
                   std::to_string(kSupportedBackupSchema) + "). Upgrade Kordo before restoring this backup.";
    }
    if (document.contains("lockoutPolicy")) {
        // Needed as an output argument; the parsed policy is dropped, as only the error matters
        // here.
        security::auth::LockoutPolicy policy;
        if (const auto error = settings::checkLockoutPolicySection(document["lockoutPolicy"], policy))
            return "lockoutPolicy: " + *error + kNothingRestored;
    }
    if (document.contains("outboundHttp"))
        if (const auto error = outboundHttpSectionError(document["outboundHttp"]))
            return "outboundHttp: " + *error + kNothingRestored;
    if (document.contains("backupPolicy"))
        if (const auto error = core::validateBackupPolicy(document["backupPolicy"]))
            return "backupPolicy: " + *error + kNothingRestored;
    if (const auto error = checkBackupShape(document)) return *error + kNothingRestored;
    if (const auto error = settings::validateSecurityProfile(document)) return *error + kNothingRestored;
    if (const auto error = checkRestoredSections(document)) return *error + kNothingRestored;
    return std::nullopt;
}

// Stops at the first section that fails and names it at the start of the text. For sso, smtp and
// sms a value that is not an object is passed over here, because checkBackupShape is what refuses
// it.
std::optional<std::string> checkRestoredSections(const json& document) {
    if (!document.is_object()) return std::nullopt;
    // The rules of each section's own save route: a backup is no way around them.
    if (const auto it = document.find("notification"); it != document.end()) {
        // The iterator gives the bare section, so it is wrapped in a document with that one member
        // for the parser.
        const json candidate{{"notification", *it}};
        const auto parsed = notifications::parseNotificationConfig(candidate);
        std::vector<notifications::ConfigIssue> findings = parsed.issues;
        // Rosters are examined when parsing found no issue, since they are read from the parsed
        // result. Findings below the severity Error do not stop a restore.
        if (findings.empty()) {
            for (auto& finding : notifications::validateRosters(parsed.config))
                if (finding.severity == notifications::IssueSeverity::Error) findings.push_back(std::move(finding));
        }
        if (!findings.empty()) {
            std::string text = "notification: ";
            // The text names at most five findings, so a badly broken section still gives a
            // readable reply.
            for (std::size_t i = 0; i < findings.size() && i < 5; ++i)
                text += (i == 0 ? "" : "; ") + findings[i].path + ": " + findings[i].message;
            return text;
        }
    }
    if (const auto it = document.find("sso"); it != document.end() && it->is_object())
        if (const auto error = settings::ssoSectionError(*it)) return "sso: " + *error;
    if (const auto it = document.find("smtp"); it != document.end() && it->is_object())
        if (const auto error = smtpSectionError(*it)) return "smtp: " + *error;
    if (const auto it = document.find("sms"); it != document.end() && it->is_object()) {
        if (const auto sid = it->find("accountSid"); sid != it->end()) {
            if (!sid->is_string()) return std::string("sms: accountSid must be a string");
            // An empty accountSid is accepted, so a section that has not been filled in can be
            // restored.
            if (!sid->get_ref<const std::string&>().empty() &&
                !outbound::twilio::isAccountSidUsable(sid->get<std::string>()))
                return std::string("sms: accountSid may hold only letters and digits");
        }
        if (const auto base = it->find("apiBase"); base != it->end())
            if (!base->is_string() || base->get_ref<const std::string&>().rfind("https://", 0) != 0)
                return std::string("sms: apiBase must be an https:// URL");
    }
    if (const auto it = document.find("tagGroups"); it != document.end()) {
        const auto issues = core::validateTagGroupsBody(*it);
        if (!issues.empty())
            return "tagGroups: " +
                   (issues.front().index >= 0 ? "entry " + std::to_string(issues.front().index) + ": "
                                              : std::string()) +
                   issues.front().message;
    }
    if (const auto it = document.find("opcuaServer"); it != document.end()) {
        const auto parsed = opcua_server::OpcUaServerConfig::parse(*it);
        if (!parsed.errors.empty())
            return "opcuaServer: " + parsed.errors.front().path + ": " + parsed.errors.front().message;
        std::vector<std::string> reasons;
        // Parse errors refuse the section in either case, but the full validation applies to an
        // enabled server, so a disabled one may be restored incomplete.
        if (parsed.config.enabled && !parsed.config.validate(&reasons))
            return "opcuaServer: " +
                   (reasons.empty() ? std::string("the configuration cannot be started") : reasons.front());
    }
    if (const auto historian = document.find("historian"); historian != document.end() && historian->is_object())
        if (const auto connections = historian->find("connections");
            connections != historian->end() && connections->is_array())
            for (const auto& connection : *connections) {
                if (!connection.is_object() || textOf(connection, "backend") != "sqlite") continue;
                if (const auto error = historian::entries::validateSqlitePath(connection); !error.empty())
                    return "historian connection '" +
                           (connection.contains("name") && connection["name"].is_string()
                                ? connection["name"].get<std::string>()
                                : std::string()) +
                           "': " + error;
            }
    return std::nullopt;
}

// The pointers are collected before the first write, and replacing a value moves nothing, so they
// stay valid through the loop. resolveMaskedSecrets is the counterpart on the way back.
void maskSecretFields(json& document) {
    for (const auto& pointer : core::collectSecretFieldPointers(document))
        document[json::json_pointer(pointer)] = kMask;
}

// Starts the walk at the root, with no label and no path. Notes are added to what `reentry`
// already holds, without repeating an entry.
void resolveMaskedSecrets(json& restored, const json& current, std::vector<std::string>& reentry) {
    resolveMasks(restored, current, "", "", "", reentry);
}

std::map<std::string, std::string> collectSecretReferencePointers(const json& document) {
    std::map<std::string, std::string> out;
    collectReferences(document, "", out);
    return out;
}

// Keeps a secret reference when the stored document has the same secret name at the same pointer,
// and takes out the others. If both have "a" at /smtp/password it stays; if "a" stands at
// /sms/token in the backup alone, that member is erased and "sms.token" is noted for re-entry.
void stripForeignSecretReferences(json& restored, const json& current, std::vector<std::string>& reentry) {
    const auto stored = collectSecretReferencePointers(current);
    const auto given = collectSecretReferencePointers(restored);
    // Last pointer first, so that no removal shifts another's place.
    for (auto it = given.rbegin(); it != given.rend(); ++it) {
        const auto same = stored.find(it->first);
        if (same != stored.end() && same->second == it->second) continue;
        const json::json_pointer at(it->first);
        // The root has no parent and back() would throw on an empty pointer, so the whole document
        // is replaced by an empty object.
        if (at.empty()) {
            restored = json::object();
            continue;
        }
        json& parent = restored[at.parent_pointer()];
        // In a list the reference is replaced by empty text and not erased. The later elements so
        // keep their positions, on which the pointers collected above depend.
        if (parent.is_object())
            parent.erase(at.back());
        else
            restored[at] = "";
        appendOnce(reentry, dottedPath(at));
    }
}

// Divides the opened secrets into those to write and those to leave, the latter being named in
// `kept`. If the backup uses "a" at /smtp/password and "b" at /sms/token, and the stored document
// already uses "a" at that place, "b" is written and "a" is kept. A secret that no restored
// reference names is kept too. After stripForeignSecretReferences against the same stored document
// no new place would be left, and nothing would be written.
std::map<std::string, std::string> selectSecretsToRestore(const std::map<std::string, std::string>& opened,
                                                          const json& restored, const json& current,
                                                          std::vector<std::string>& kept) {
    const auto restoredRefs = collectSecretReferencePointers(restored);
    const auto currentRefs = collectSecretReferencePointers(current);
    std::map<std::string, std::string> toWrite;
    for (const auto& [name, value] : opened) {
        bool write = false;
        for (const auto& [pointer, referenced] : restoredRefs) {
            if (referenced != name) continue;
            const auto there = currentRefs.find(pointer);
            // One place where the stored document does not already use this secret is enough, even
            // if other places do.
            if (there == currentRefs.end() || there->second != name) write = true;
        }
        if (write)
            toWrite[name] = value;
        else
            kept.push_back(name);
    }
    return toWrite;
}

// First puts back what the caller may not change, then refuses the restore if something remains
// that is beyond their rights. Material put back at the top level is listed in outcome.kept, while
// changes inside projects show in the log alone. For a caller who is not judged, nothing but the
// backupPolicy rule applies.
std::optional<RestoreRefusal> applyRestoreCeilings(json& restored, const json& current, const RestoreCaller& caller,
                                                   RestoreOutcome& outcome) {
    if (caller.judged) {
        bool carried = false;
        if (!caller.designer)
            for (const char* key : kAuthoringKeys)
                if (carryMember(restored, current, key)) {
                    carried = true;
                    outcome.kept.push_back(key);
                }
        carried |= carryProjectMaterial(restored, current, caller.designer, caller.aiAdmin);
        if (carried)
            spdlog::info(
                "[ConfigController] Restore by '{}' kept the project agents/authoring material they may not "
                "change.",
                caller.username);
    }
    // Stands outside the block above, so it also holds for a caller who is not judged.
    if (!caller.admin && carryMember(restored, current, "backupPolicy")) outcome.kept.push_back("backupPolicy");
    if (!caller.judged) return std::nullopt;

    const json storedSso = memberOr(current, "sso", kEmptyObject);
    const json givenSso = memberOr(restored, "sso", kEmptyObject);
    // A stored section that is null, {} or [] holds nothing that a backup without SSO could
    // remove.
    const bool storedSsoEmpty =
        storedSso.is_null() || ((storedSso.is_object() || storedSso.is_array()) && storedSso.empty());
    // A missing section would delete the stored one, so it is judged by the role mappings that
    // would be lost and gets a message of its own, ahead of the comparison by field.
    if (!restored.contains("sso") && !storedSsoEmpty && settings::ssoMapsUsersAboveCaller(caller.sso, storedSso))
        return RestoreRefusal{403,
                              "This backup has no SSO section, and the SSO configuration stored on this Kordo maps "
                              "users to a role above yours, so restoring it would remove that configuration. A user "
                              "with the UserManagement capability must restore this backup. Nothing was restored.",
                              "sso"};
    // Holds the first refused change. Later checks run while it is still empty, so their order
    // decides which field the reply names.
    std::string ceiling;
    if (const auto field = settings::ssoRefusedChangeField(caller.sso, storedSso, givenSso, true); !field.empty())
        ceiling = "sso." + field;
    const bool manage = caller.sso.canManageUsers;
    if (ceiling.empty() && !manage && settings::minPasswordLengthOf(current) != settings::minPasswordLengthOf(restored))
        ceiling = "passwordPolicy";
    if (ceiling.empty() && !manage &&
        !sameLockoutPolicy(settings::parseLockoutPolicy(restored), settings::parseLockoutPolicy(current)))
        ceiling = "lockoutPolicy";
    // Compares the sections as written, unlike the two checks before it, so even a spelled-out
    // default counts as a change.
    if (ceiling.empty() && !manage && memberOr(restored, "mfaPolicy", kNull) != memberOr(current, "mfaPolicy", kNull))
        ceiling = "mfaPolicy";
    // Managing users is not enough for this one. It looks in one direction: a restore that makes
    // two-step sign-in required passes here, and one that drops the requirement needs an admin.
    if (ceiling.empty() && !caller.admin && settings::mfaRequiredForLocalAccounts(current) &&
        !settings::mfaRequiredForLocalAccounts(restored))
        return RestoreRefusal{403,
                              "This restore would make two-step sign-in optional for local accounts, which only an "
                              "Admin can do. Nothing was restored.",
                              "mfaPolicy"};
    if (ceiling.empty()) ceiling = usersCeiling(restored, current, caller);
    if (ceiling.empty()) return std::nullopt;
    return RestoreRefusal{403,
                          "This restore would change '" + ceiling +
                              "', which needs the UserManagement capability and a role at or below your own. Nothing "
                              "was restored.",
                          ceiling};
}

// Adjusts single sections to what this gateway can run with. Redacted passwords without an account
// and incomplete historian connections refuse the restore; the other steps repair the document and
// go on. The restart list is made last, so it compares the document after these edits.
std::optional<RestoreRefusal> applyRestoreSectionRules(json& restored, const json& current, RestoreOutcome& outcome) {
    if (!restored.is_object()) return std::nullopt;
    if (auto users = restored.find("users"); users != restored.end() && users->is_array()) {
        const json& stored = memberOr(current, "users", kNull);
        for (auto& user : *users) {
            if (!user.is_object() || textOf(user, "passwordHash") != "<hashed>") continue;
            const std::string name = textOf(user, "username");
            bool matched = false;
            if (stored.is_array())
                for (const auto& s : stored)
                    if (s.is_object() && s.contains("username") && s["username"] == name) {
                        user["passwordHash"] = textOf(s, "passwordHash");
                        matched = true;
                        break;
                    }
            // Saving the placeholder as a hash would leave an account with no usable password, so
            // one unmatched user refuses the whole restore.
            if (!matched)
                return refusal("Cannot restore user '" + name +
                               "': the backup carries a redacted password and this Kordo has no matching account to "
                               "take the real one from.");
        }
    }
    if (const auto historian = restored.find("historian"); historian != restored.end() && historian->is_object())
        if (const auto connections = historian->find("connections");
            connections != historian->end() && connections->is_array())
            for (const auto& connection : *connections) {
                // A connection without a backend, or with one not named below, passes without
                // these checks. Here it matters that the members are present, not what they hold.
                const std::string backend = textOf(connection, "backend");
                if (backend == "sqlite" && !connection.contains("dbPath"))
                    return refusal("Missing dbPath for sqlite historian connection");
                if ((backend == "mariadb" || backend == "postgres") &&
                    (!connection.contains("host") || !connection.contains("database") ||
                     !connection.contains("username")))
                    return refusal("Missing host, database, or username for mariadb/postgres historian connection");
            }
    if (auto projects = restored.find("projects"); projects != restored.end() && projects->is_array())
        for (auto& project : *projects) {
            if (!project.is_object() || !project.contains("pageConfigs")) continue;
            const std::string name = textOf(project, "name");
            if (!project.contains("pages")) {
                // The content is moved, so the old member is left as an empty shell until the
                // erase after both branches removes it.
                project["pages"] = std::move(project["pageConfigs"]);
                spdlog::info("[ConfigController] Restore: project '{}' translated legacy \"pageConfigs\" to \"pages\".",
                             name);
            } else {
                spdlog::info(
                    "[ConfigController] Restore: project '{}' had both \"pageConfigs\" and \"pages\" — kept "
                    "\"pages\", dropped \"pageConfigs\".",
                    name);
            }
            project.erase("pageConfigs");
        }
    core::Notes notes;
    if (core::migrateRestoredReportShapes(restored, &notes) > 0)
        for (const auto& note : notes) spdlog::info("[ConfigController] Restore: {}", note);
    // A backup older than the origin check takes the mode this gateway runs
    // with, rather than loosening it to "warn".
    if (schemaOf(restored) < 5) {
        json& kordo = restored["kordo"];
        if (kordo.is_object() && !kordo.contains("originCheck")) {
            const json& stored = memberOr(memberOr(current, "kordo", kNull), "originCheck", kNull);
            // With version 4 and no originCheck in the backup, a stored "warn" stays "warn", and a
            // gateway with no stored text gets "enforce". A backup that carries its own
            // originCheck does not reach this line.
            kordo["originCheck"] = stored.is_string() ? stored : json("enforce");
            spdlog::info(
                "[ConfigController] Restore: the backup predates the WebSocket Origin check; "
                "kordo.originCheck kept as {}.",
                kordo["originCheck"].dump());
        }
    }
    // An invalid section does not refuse the restore. The stored one takes its place, or none if
    // nothing is stored, and outcome.refused tells the caller which was left out.
    for (const char* key : {"deviceSettings", "opcua"}) {
        if (!restored.contains(key) || inheritedSectionValid(key, restored[key])) continue;
        outcome.refused.push_back(key);
        const json& stored = memberOr(current, key, kNull);
        if (stored.is_null())
            restored.erase(key);
        else
            restored[key] = stored;
    }
    if (current.is_object()) {
        for (const char* key : kRestartWatchedSections) {
            // The historian is compared through its reduced view, so a change of flush interval or
            // retention alone asks for no restart. For the other sections a missing one equals
            // null.
            const bool differs = std::string(key) == "historian"
                                     ? historianRestartView(current) != historianRestartView(restored)
                                     : memberOr(current, key, kNull) != memberOr(restored, key, kNull);
            if (differs) outcome.restartSections.push_back(key);
        }
        // Falls back to an empty object, so with no stored "kordo" section every watched key with
        // a value in the backup is listed, for example as "kordo.port".
        const json& before = memberOr(current, "kordo", kEmptyObject);
        const json& after = memberOr(restored, "kordo", kEmptyObject);
        if (before.is_object() && after.is_object())
            for (const char* key : kRestartWatchedKordoKeys)
                if (memberOr(before, key, kNull) != memberOr(after, key, kNull))
                    outcome.restartSections.push_back(std::string("kordo.") + key);
    }
    return std::nullopt;
}

}  // namespace arvane::settings
