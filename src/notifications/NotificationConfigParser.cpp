/*
 * Reads the "notification" section of a project document into typed settings, checks the
 * references inside them, and writes them back as JSON. Parsing records each problem with its path
 * and carries on, so one pass can report many mistakes and still return what could be read. It
 * checks the shape of each element by itself; whether contact and roster ids lead anywhere is left
 * to validateRosters, which works on the typed result. The writer returns the section's content
 * alone, while the parser expects the whole document around it.
 */
#include "notifications/NotificationConfigParser.h"

#include <initializer_list>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "notifications/AlarmContext.h"

namespace arvane::notifications {
namespace {

using json = nlohmann::json;
using Issues = std::vector<ConfigIssue>;

// Together with `index`, builds paths such as "notification.rosters[0].entries[2].contact", which
// let a finding point at one spot in the document.
std::string at(const std::string& path, std::string_view key) { return path + "." + std::string(key); }
std::string index(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Reports fields outside the allowed list but does not stop the caller, so a misspelled optional
// key is flagged while the known ones are still read. The caller must have checked that `object`
// is a JSON object.
void checkUnknownFields(const json& object, std::initializer_list<std::string_view> allowed, const std::string& path,
                        Issues& issues) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const std::string_view key : allowed) known = known || it.key() == key;
        if (!known) addError(issues, at(path, it.key()), "unknown field");
    }
}

// Returns whether the caller may go on, not whether a value was read: a missing optional field
// returns true and leaves `out` as it was. An empty string is refused for required fields and
// accepted for optional ones.
bool readString(const json& object, const char* key, const std::string& path, Issues& issues, std::string& out,
                bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (required) addError(issues, at(path, key), "missing required field");
        return !required;
    }
    if (!it->is_string()) {
        addError(issues, at(path, key), "must be a string");
        return false;
    }
    if (required && it->get_ref<const std::string&>().empty()) {
        addError(issues, at(path, key), "must not be empty");
        return false;
    }
    out = it->get<std::string>();
    return true;
}

void readBool(const json& object, const char* key, const std::string& path, Issues& issues, bool& out) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_boolean()) out = it->get<bool>();
    else addError(issues, at(path, key), "must be a boolean");
}

// Goes by the JSON type and not the value: 5 passes, while 5.0 is stored as floating point and
// fails. Signed and unsigned integers both count.
bool isWholeNumber(const json& value) { return value.is_number_integer(); }

std::int32_t low32(const json& value) {
    const std::uint64_t bits = value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                          : static_cast<std::uint64_t>(value.get<std::int64_t>());
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
}

// A missing field or a wrong type leaves `out` alone, so callers load the default into it before
// the call.
template <typename T>
void readWholeNumber(const json& object, const char* key, const std::string& path, Issues& issues, T& out) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (isWholeNumber(*it)) out = low32(*it);
    else addError(issues, at(path, key), "must be a whole number");
}

// Skips bad elements and keeps the good ones: ["sms", "fax"] yields SMS and one error at
// channels[1]. An empty result can mean a missing field, a wrong type or no usable name, so a
// caller that needs a channel must test for it.
std::vector<core::notify::NotificationChannel> readChannels(const json& object, const std::string& path, Issues& issues) {
    std::vector<core::notify::NotificationChannel> channels;
    const auto it = object.find("channels");
    if (it == object.end()) return channels;
    const std::string base = at(path, "channels");
    if (!it->is_array()) {
        addError(issues, base, "must be an array of channel names");
        return channels;
    }
    for (std::size_t n = 0; n < it->size(); ++n) {
        const json& element = (*it)[n];
        core::notify::NotificationChannel channel{};
        if (!element.is_string()) addError(issues, index(base, n), "must be a string");
        else if (parseChannel(element.get_ref<const std::string&>(), channel)) channels.push_back(channel);
        else
            addError(issues, index(base, n),
                     "unknown channel '" + element.get<std::string>() + "' (expected email, sms or voice)");
    }
    return channels;
}

// A bad field is reported but the window is still added, with its defaults in place of what could
// not be read: 0 for the start and 1440 for the end.
void readWindow(const json& element, const std::string& path, Issues& issues, std::vector<OnCallWindow>& out) {
    if (!element.is_object()) {
        addError(issues, path, "must be an object");
        return;
    }
    checkUnknownFields(element, {"days", "start", "end"}, path, issues);
    OnCallWindow window;
    const auto days = element.find("days");
    const std::string daysPath = at(path, "days");
    if (days == element.end()) {
        // Days left empty here would never match, since a window looks for the weekday in this
        // list.
        addError(issues, daysPath, "missing required field");
    } else if (!days->is_array()) {
        addError(issues, daysPath, "must be an array of weekday numbers (0=Sunday)");
    } else {
        for (std::size_t m = 0; m < days->size(); ++m) {
            const json& day = (*days)[m];
            if (!day.is_number_integer()) {
                addError(issues, index(daysPath, m), "must be a whole number");
            } else if (day.is_number_unsigned() ? day.get<std::uint64_t>() > 6
                                                : (day.get<std::int64_t>() < 0 || day.get<std::int64_t>() > 6)) {
                addError(issues, index(daysPath, m), "weekday must be 0 (Sunday) to 6 (Saturday)");
            } else {
                // The cast to 32 bits comes after the range check, so just 0 to 6 can reach it.
                // Rejected days are left out while the others in the array are kept.
                window.days.push_back(static_cast<std::int32_t>(day.get<std::int64_t>()));
            }
        }
    }
    std::string text;
    if (readString(element, "start", path, issues, text, true)) {
        if (!parseTimeOfDay(text, window.startMinute))
            addError(issues, at(path, "start"), "must be a time of day like \"08:00\"");
    }
    text.clear();
    if (readString(element, "end", path, issues, text, true)) {
        if (!parseTimeOfDay(text, window.endMinute))
            addError(issues, at(path, "end"), "must be a time of day like \"17:00\"");
    }
    out.push_back(std::move(window));
}

// An entry without a usable contact is dropped before its other fields are read, so it gives no
// findings on channels or windows. Later problems are reported and the entry is kept.
void readEntry(const json& element, const std::string& path, Issues& issues, std::vector<RosterEntry>& out) {
    if (!element.is_object()) {
        addError(issues, path, "must be an object");
        return;
    }
    checkUnknownFields(element, {"contact", "channels", "windows"}, path, issues);
    RosterEntry entry;
    if (!readString(element, "contact", path, issues, entry.contact, true)) return;
    entry.channels = readChannels(element, path, issues);
    if (entry.channels.empty()) addError(issues, at(path, "channels"), "at least one channel is required");
    // Leaving out "windows" and giving an empty array have the same effect: the entry has no
    // windows and counts as always on call.
    if (const auto windows = element.find("windows"); windows != element.end()) {
        if (!windows->is_array()) addError(issues, at(path, "windows"), "must be an array");
        else
            for (std::size_t k = 0; k < windows->size(); ++k)
                readWindow((*windows)[k], index(at(path, "windows"), k), issues, entry.windows);
    }
    out.push_back(std::move(entry));
}

// Reads `kind` first because it decides which other fields are allowed; a "roster" inside a
// vyraRca stage is reported as an unknown field. A stage with a bad kind, or without its required
// agent or roster, is dropped.
void readStage(const json& element, const std::string& path, Issues& issues, std::vector<EscalationStage>& out) {
    if (!element.is_object()) {
        addError(issues, path, "must be an object");
        return;
    }
    EscalationStage stage;
    // A stage without `kind` is a notify stage. The comparison is case-sensitive, unlike the one
    // for channel names.
    if (const auto kind = element.find("kind"); kind != element.end()) {
        if (kind->is_string() && *kind == "vyraRca") stage.kind = EscalationStage::Kind::VyraRca;
        else if (!(kind->is_string() && *kind == "notify")) {
            addError(issues, at(path, "kind"), "must be \"notify\" or \"vyraRca\"");
            return;
        }
    }
    if (stage.kind == EscalationStage::Kind::VyraRca) {
        checkUnknownFields(element, {"kind", "agent", "waitSec"}, path, issues);
        if (!readString(element, "agent", path, issues, stage.agent, true)) return;
        std::int64_t wait = 10;
        readWholeNumber(element, "waitSec", path, issues, wait);
        if (wait < 0 || wait > 30) {
            addError(issues, at(path, "waitSec"),
                     "must be between 0 and 30 seconds (the hard bound on how long Vyra may hold a notification)");
            // The value goes back to the default after the error, so the stored wait stays within
            // 0 to 30 even for a rejected document: 45 is reported and stored as 10.
            wait = 10;
        }
        stage.waitSec = wait;
    } else {
        checkUnknownFields(element, {"kind", "roster", "channels", "ackTimeoutSec"}, path, issues);
        if (!readString(element, "roster", path, issues, stage.roster, true)) return;
        stage.channels = readChannels(element, path, issues);
        std::int64_t timeout = 300;
        readWholeNumber(element, "ackTimeoutSec", path, issues, timeout);
        // Zero is valid and has a meaning of its own, so the test is for negative values and not
        // for "not positive".
        if (timeout < 0) {
            addError(issues, at(path, "ackTimeoutSec"),
                     "must not be negative (0 means do not wait for an acknowledgment)");
            timeout = 300;
        }
        stage.ackTimeoutSec = timeout;
    }
    out.push_back(std::move(stage));
}

// Walks an optional array in document order and hands `each` the element with its own path. A
// missing array is not an error, so a caller that needs elements must check its result afterwards,
// as the policy reader does for stages.
template <typename Each>
void readArray(const json& section, const char* key, const std::string& path, Issues& issues, Each each) {
    const auto it = section.find(key);
    if (it == section.end()) return;
    if (!it->is_array()) {
        addError(issues, at(path, key), "must be an array");
        return;
    }
    for (std::size_t i = 0; i < it->size(); ++i) each((*it)[i], index(at(path, key), i));
}

}  // namespace

ParsedNotificationConfig parseNotificationConfig(const json& document) {
    ParsedNotificationConfig result;
    // References into `result`, so every early return hands back the findings and settings
    // gathered so far.
    Issues& issues = result.issues;
    NotificationConfig& config = result.config;
    if (!document.is_object()) {
        addError(issues, "", "project document must be an object");
        return result;
    }
    const auto sectionIt = document.find("notification");
    // A project without the section is valid: the result is a default config, with notifications
    // disabled, and no findings.
    if (sectionIt == document.end()) return result;
    if (!sectionIt->is_object()) {
        addError(issues, "notification", "must be an object");
        return result;
    }
    const json& section = *sectionIt;
    const std::string root = "notification";
    checkUnknownFields(section, {"enabled", "contacts", "rosters", "policies"}, root, issues);
    readBool(section, "enabled", root, issues, config.enabled);

    // Ids seen so far. The set outlives the single callbacks, which is how a later element is
    // recognised as a duplicate of an earlier one.
    std::set<std::string> contactIds;
    readArray(section, "contacts", root, issues, [&](const json& element, const std::string& path) {
        if (!element.is_object()) return addError(issues, path, "must be an object");
        checkUnknownFields(element, {"id", "name", "email", "phone"}, path, issues);
        NotificationContact contact;
        if (!readString(element, "id", path, issues, contact.id, true)) return;
        readString(element, "name", path, issues, contact.name, false);
        readString(element, "email", path, issues, contact.email, false);
        readString(element, "phone", path, issues, contact.phone, false);
        // insert reports false in `second` when the id is already present. The first contact with
        // an id stays and the later one is dropped, which keeps ids unique in the returned list
        // and lookups by id unambiguous.
        if (!contactIds.insert(contact.id).second)
            return addError(issues, at(path, "id"), "duplicate contact id '" + contact.id + "'");
        if (contact.email.empty() && contact.phone.empty())
            addError(issues, path, "contact has neither an email nor a phone number");
        // A contact with no address has been reported above but is kept, so roster entries that
        // name it do not also fail as unknown references.
        config.contacts.push_back(std::move(contact));
    });

    std::set<std::string> rosterIds;
    readArray(section, "rosters", root, issues, [&](const json& element, const std::string& path) {
        if (!element.is_object()) return addError(issues, path, "must be an object");
        checkUnknownFields(element, {"id", "name", "entries", "fallbackContacts"}, path, issues);
        Roster roster;
        if (!readString(element, "id", path, issues, roster.id, true)) return;
        readString(element, "name", path, issues, roster.name, false);
        // Checked before the entries are read, so a duplicate roster adds a single finding here
        // and none from its contents.
        if (!rosterIds.insert(roster.id).second)
            return addError(issues, at(path, "id"), "duplicate roster id '" + roster.id + "'");
        readArray(element, "entries", path, issues,
                  [&](const json& e, const std::string& p) { readEntry(e, p, issues, roster.entries); });
        // Fallback contacts are kept as plain ids. They cannot be wrong at this point except in
        // type; validateRosters looks them up.
        readArray(element, "fallbackContacts", path, issues, [&](const json& e, const std::string& p) {
            if (e.is_string()) roster.fallbackContacts.push_back(e.get<std::string>());
            else addError(issues, p, "must be a string");
        });
        // The move must follow both readArray calls, because their callbacks write into `roster`
        // by reference.
        config.rosters.push_back(std::move(roster));
    });

    std::set<std::string> policyIds;
    readArray(section, "policies", root, issues, [&](const json& element, const std::string& path) {
        if (!element.is_object()) return addError(issues, path, "must be an object");
        checkUnknownFields(element, {"id", "name", "stages", "minPriority", "maxRepeats", "notifyOnClear"}, path,
                           issues);
        EscalationPolicy policy;
        if (!readString(element, "id", path, issues, policy.id, true)) return;
        readString(element, "name", path, issues, policy.name, false);
        if (!policyIds.insert(policy.id).second)
            return addError(issues, at(path, "id"), "duplicate policy id '" + policy.id + "'");
        std::string priority;
        // readString also returns true when the field is missing, so the test for an empty text
        // keeps parsePriorityName from being called without a name. A missing or blank priority
        // leaves the default threshold of 2.
        if (readString(element, "minPriority", path, issues, priority, false) && !priority.empty() &&
            !parsePriorityName(priority, policy.minPriority))
            addError(issues, at(path, "minPriority"),
                     "unknown priority '" + priority + "' (expected diagnostic, low, medium, high or critical)");
        // An out-of-range count is reported but stays in the policy; effectiveMaxRepeats bounds it
        // when read, so 12 acts as 10.
        readWholeNumber(element, "maxRepeats", path, issues, policy.maxRepeats);
        if (policy.maxRepeats < 0 || policy.maxRepeats > 10)
            addError(issues, at(path, "maxRepeats"), "must be between 0 and 10");
        readBool(element, "notifyOnClear", path, issues, policy.notifyOnClear);
        readArray(element, "stages", path, issues,
                  [&](const json& e, const std::string& p) { readStage(e, p, issues, policy.stages); });
        // Tests the stages that survived reading, so it also fires when the array had elements but
        // each one was dropped.
        if (policy.stages.empty()) addError(issues, at(path, "stages"), "a policy needs at least one stage");
        config.policies.push_back(std::move(policy));
    });
    return result;
}

// Checks what a single element cannot show: that ids lead to existing objects and that stages can
// reach someone. Broken references and impossible stage orders are errors; routes that are merely
// useless are warnings, which hasBlockingFinding ignores. The config is not changed.
std::vector<ConfigIssue> validateRosters(const NotificationConfig& config) {
    Issues issues;
    std::set<std::string> contactIds;
    for (const auto& c : config.contacts) contactIds.insert(c.id);
    for (std::size_t r = 0; r < config.rosters.size(); ++r) {
        const Roster& roster = config.rosters[r];
        const std::string rosterPath = "notification.rosters[" + std::to_string(r) + "]";
        for (std::size_t e = 0; e < roster.entries.size(); ++e) {
            const RosterEntry& entry = roster.entries[e];
            const std::string entryPath = rosterPath + ".entries[" + std::to_string(e) + "]";
            // A pointer to the contact, not just a yes or no, because the channel check below
            // needs its email and phone.
            const NotificationContact* contact = nullptr;
            for (const auto& c : config.contacts)
                if (c.id == entry.contact) {
                    contact = &c;
                    break;
                }
            if (contact == nullptr) {
                addError(issues, entryPath + ".contact", "no contact with id '" + entry.contact + "'");
                // Without a contact there is no address to test, and going on would dereference
                // null. The entry's windows are skipped too.
                continue;
            }
            for (std::size_t w = 0; w < entry.windows.size(); ++w)
                if (entry.windows[w].days.empty())
                    addError(issues, entryPath + ".windows[" + std::to_string(w) + "].days",
                             "no days selected, so this window can never match \xE2\x80\x94 remove the window to be "
                             "on call at all times, or choose the days it covers");
            // Tested channel by channel: a contact with an email but no phone, listed for email
            // and sms, gets one warning at channels[1] and can still be reached by email.
            for (std::size_t ch = 0; ch < entry.channels.size(); ++ch) {
                const core::notify::NotificationChannel channel = entry.channels[ch];
                if (contact->hasAddressFor(channel)) continue;
                addWarning(issues, entryPath + ".channels[" + std::to_string(ch) + "]",
                           "contact '" + entry.contact + "' has no " +
                               (channel == core::notify::NotificationChannel::Email ? "email address" : "phone number") +
                               ", so the '" + channelName(channel) + "' channel can never reach them");
            }
        }
        // Fallbacks need to exist and no more, so the id set is enough here.
        for (std::size_t f = 0; f < roster.fallbackContacts.size(); ++f)
            if (!contactIds.count(roster.fallbackContacts[f]))
                addError(issues, rosterPath + ".fallbackContacts[" + std::to_string(f) + "]",
                         "no contact with id '" + roster.fallbackContacts[f] + "'");
    }
    for (std::size_t p = 0; p < config.policies.size(); ++p) {
        const EscalationPolicy& policy = config.policies[p];
        for (std::size_t j = 0; j < policy.stages.size(); ++j) {
            const EscalationStage& stage = policy.stages[j];
            const std::string stagePath =
                "notification.policies[" + std::to_string(p) + "].stages[" + std::to_string(j) + "]";
            if (stage.kind == EscalationStage::Kind::VyraRca) {
                // The last-stage test must come first, as it protects the read of stages[j + 1].
                // With two stages and j = 1, 2 >= 2 reports the error and the next stage is not
                // touched. Comparing j + 1 with the size also avoids subtracting from an unsigned
                // size.
                if (j + 1 >= policy.stages.size())
                    addError(issues, stagePath,
                             "an vyraRca stage must be followed by a notification stage (it only holds that stage "
                             "back)");
                else if (policy.stages[j + 1].kind == EscalationStage::Kind::VyraRca)
                    addError(issues, stagePath, "an vyraRca stage must not be followed by another vyraRca stage");
                // This kind carries no roster, so the lookup below would report an empty id as
                // missing.
                continue;
            }
            const Roster* roster = nullptr;
            for (const auto& r : config.rosters)
                if (r.id == stage.roster) {
                    roster = &r;
                    break;
                }
            if (roster == nullptr) {
                addError(issues, stagePath + ".roster", "no roster with id '" + stage.roster + "'");
                continue;
            }
            // An empty list shares no channel with any entry, so without this the stage would
            // always get the warning below, with no channel names in it.
            if (stage.channels.empty()) continue;
            bool qualifies = false;
            // One entry with one shared channel is enough. A stage on sms with entries offering
            // email and voice leaves this false; a single entry offering sms makes it true.
            for (const auto& entry : roster->entries) qualifies = qualifies || stageSharesChannel(stage, entry);
            if (qualifies) continue;
            std::string names;
            // Joins the names for the message, with the separator placed before every name but the
            // first: email and sms give "email/sms".
            for (const core::notify::NotificationChannel c : stage.channels) names += (names.empty() ? "" : "/") + channelName(c);
            addWarning(issues, stagePath + ".channels",
                       "roster '" + stage.roster + "' has no entry offering " + names +
                           ", so this stage can never reach anyone");
        }
    }
    return issues;
}

// Writes values in the forms the parser reads: channels and priorities as names, window bounds as
// "HH:MM" text. The caller has to place the result under "notification" before it can be parsed
// again.
json notificationConfigToJson(const NotificationConfig& config) {
    // Starts from json::array() so that an empty list is written as [] and not as null, which the
    // parser would refuse.
    const auto channels = [](const std::vector<core::notify::NotificationChannel>& list) {
        json out = json::array();
        for (const core::notify::NotificationChannel c : list) out.push_back(channelName(c));
        return out;
    };
    json section = json::object();
    section["enabled"] = config.enabled;
    json contacts = json::array();
    for (const auto& c : config.contacts)
        contacts.push_back({{"id", c.id}, {"name", c.name}, {"email", c.email}, {"phone", c.phone}});
    section["contacts"] = std::move(contacts);
    json rosters = json::array();
    for (const auto& r : config.rosters) {
        json entries = json::array();
        for (const auto& e : r.entries) {
            json entry = {{"contact", e.contact}, {"channels", channels(e.channels)}};
            // Left out when empty, which reads back as the same thing: no windows, always on call.
            if (!e.windows.empty()) {
                json windows = json::array();
                // An end of 1440 is written as "00:00" and reads back as 0. The window still means
                // the same: 08:00 to 0 takes the overnight branch in OnCallWindow::matches, which
                // covers the day from minute 480 and adds no minutes of the next day.
                for (const auto& w : e.windows)
                    windows.push_back({{"days", w.days},
                                       {"start", formatTimeOfDay(w.startMinute)},
                                       {"end", formatTimeOfDay(w.endMinute)}});
                entry["windows"] = std::move(windows);
            }
            entries.push_back(std::move(entry));
        }
        json roster = {{"id", r.id}, {"name", r.name}, {"entries", std::move(entries)}};
        // Optional for the parser, so an empty list is omitted without changing what is read back.
        if (!r.fallbackContacts.empty()) roster["fallbackContacts"] = r.fallbackContacts;
        rosters.push_back(std::move(roster));
    }
    section["rosters"] = std::move(rosters);
    json policies = json::array();
    for (const auto& p : config.policies) {
        json stages = json::array();
        for (const auto& s : p.stages) {
            // Just the fields that belong to the kind are written, since the parser reports the
            // others as unknown. A notify stage has no "kind", because that is what the parser
            // assumes when it is absent.
            if (s.kind == EscalationStage::Kind::VyraRca)
                stages.push_back(
                    {{"kind", "vyraRca"}, {"agent", s.agent}, {"waitSec", static_cast<std::int32_t>(s.waitSec)}});
            else
                stages.push_back({{"roster", s.roster},
                                  {"channels", channels(s.channels)},
                                  {"ackTimeoutSec", static_cast<std::int32_t>(s.ackTimeoutSec)}});
        }
        policies.push_back({{"id", p.id},
                            {"name", p.name},
                            {"minPriority", priorityName(p.minPriority)},
                            {"maxRepeats", p.maxRepeats},
                            {"notifyOnClear", p.notifyOnClear},
                            {"stages", std::move(stages)}});
    }
    section["policies"] = std::move(policies);
    return section;
}

}  // namespace arvane::notifications
