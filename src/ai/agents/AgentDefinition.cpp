/*
 * Turns the JSON of an agent into an AgentDefinition and back, collecting every problem found as a
 * text instead of throwing at the first one. parseAgentDefinition() walks the top object and hands
 * the trigger, tools and outputs to their own readers, all of which append to the one problems
 * list of the definition. Checks that span several fields run after those fields are read, and a
 * single problem is enough to mark the definition invalid and switch it off.
 * agentDefinitionToJson() writes the form that the parser accepts and that the authorship digest
 * is taken over, so the two must change together.
 */
#include "ai/agents/AgentDefinition.h"

#include <algorithm>
#include <set>

#include "ai/ToolRegistry.h"

namespace arvane::ai::agents {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxTools = 64;

// One object of the definition being read, with the problems every scope of
// one parse shares.
class FieldScope final {
public:
    // Holds references to the object and the problems list, so both must outlive the scope. The
    // path is the prefix of each message, as in "agent.trigger.cron: is required".
    FieldScope(const json& object, std::string path, std::vector<std::string>& problems)
        : object_(object), path_(std::move(path)), problems_(problems) {}

    void problem(std::string_view key, std::string_view message) const {
        problems_.push_back(path_ + "." + std::string(key) + ": " + std::string(message));
    }

    // Gives null for an absent member. A member set to JSON null is present, so it goes on to the
    // type checks and fails them.
    const json* member(const char* key) const {
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // An absent member counts as success and leaves the field at its default, so callers that
    // require the member test for it themselves. The limit is in bytes, not characters. Text over
    // the limit is still stored in the field, but the problem recorded makes the whole definition
    // invalid.
    bool readString(const char* key, std::string& field, std::size_t limit) const {
        const json* value = member(key);
        if (value == nullptr) return true;
        if (!value->is_string()) {
            problem(key, "must be a string");
            return false;
        }
        field = value->get<std::string>();
        if (field.size() > limit) {
            problem(key, "is over " + std::to_string(limit) + " bytes");
            return false;
        }
        return true;
    }

    // Absent members pass and keep the default, as in readString(). A number written with a
    // fraction, such as 5.0, is parsed as floating point and refused. The field is written only
    // after the range check.
    template <typename Number>
    bool readWholeNumber(const char* key, std::int64_t lowest, std::int64_t highest, Number& field) const {
        const json* value = member(key);
        if (value == nullptr) return true;
        if (!value->is_number_integer()) {
            problem(key, "must be a whole number");
            return false;
        }
        std::int64_t number = 0;
        if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            // Values above the signed range are clamped, so 18446744073709551615 is compared as a
            // huge number and not as -1.
            number = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        } else {
            number = value->get<std::int64_t>();
        }
        if (number < lowest || number > highest) {
            problem(key, "must be between " + std::to_string(lowest) + " and " + std::to_string(highest));
            return false;
        }
        // The cast loses nothing as long as the limits passed in fit the field's type; check that
        // when raising a limit.
        field = static_cast<Number>(number);
        return true;
    }

    // Reports every member outside the list, so a misspelt optional field is an error and not a
    // silently used default. A new field has to be added to the list of its scope.
    void rejectUnknownFields(std::initializer_list<std::string_view> allowed) const {
        for (const auto& [key, value] : object_.items()) {
            (void)value;
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) problems_.push_back(path_ + "." + key + ": unknown field");
        }
    }

private:
    const json& object_;
    std::string path_;
    std::vector<std::string>& problems_;
};

bool isBlankText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Counts runs of characters between spaces and tabs, so repeated blanks add nothing: "0 6 * * 1-5"
// gives 5 and "0 6 * *" gives 4. What the fields contain is not looked at.
std::size_t countFields(const std::string& text) {
    std::size_t fields = 0;
    bool inField = false;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t';
        if (!blank && !inField) ++fields;
        inField = !blank;
    }
    return fields;
}

const std::vector<std::string>& priorityNames() {
    static const std::vector<std::string> names{"diagnostic", "low", "medium", "high", "critical"};
    return names;
}

// Compares against triggerKindName(), so reading and writing share one spelling. A new kind must
// be added to this list as well as to that switch. When nothing matches, kind is left as it was.
bool parseKind(const std::string& text, AgentTriggerKind& kind) {
    for (auto k : {AgentTriggerKind::alarmRaised, AgentTriggerKind::alarmCleared, AgentTriggerKind::schedule,
                   AgentTriggerKind::tagCondition, AgentTriggerKind::manual})
        if (text == triggerKindName(k)) {
            kind = k;
            return true;
        }
    return false;
}

// Works like parseKind(): the names come from agentOutputName(), and an output missing from this
// list cannot be read back.
bool parseOutput(const std::string& text, AgentOutput& output) {
    for (auto o : {AgentOutput::alarmNote, AgentOutput::notificationEnrichment, AgentOutput::report,
                   AgentOutput::proposal, AgentOutput::email})
        if (text == agentOutputName(o)) {
            output = o;
            return true;
        }
    return false;
}

// Reads the kind first, because it decides which other fields are allowed. After a missing or
// wrong kind the switch goes by the value trigger.kind already had, so the messages that follow
// refer to that kind's fields.
void readTrigger(const json& object, AgentTrigger& trigger, std::vector<std::string>& problems) {
    const FieldScope scope(object, "agent.trigger", problems);
    if (const json* kind = scope.member("kind"); kind == nullptr) {
        scope.problem("kind", "is required");
    } else if (!kind->is_string()) {
        scope.problem("kind", "must be a string");
    } else if (!parseKind(kind->get<std::string>(), trigger.kind)) {
        scope.problem("kind", "must be alarmRaised, alarmCleared, schedule, tagCondition or manual");
    }
    switch (trigger.kind) {
    case AgentTriggerKind::alarmRaised:
    case AgentTriggerKind::alarmCleared: {
        // Each kind refuses the fields of the others: a "cron" in an alarm trigger is an unknown
        // field.
        scope.rejectUnknownFields({"kind", "tagPrefix", "minPriority"});
        scope.readString("tagPrefix", trigger.tagPrefix, 512);
        // An empty minPriority is accepted and means the same as leaving it out, since the writer
        // omits it when empty. Other values must match a name exactly, including case.
        if (scope.readString("minPriority", trigger.minPriority, 32) && !trigger.minPriority.empty()) {
            const auto& names = priorityNames();
            if (std::find(names.begin(), names.end(), trigger.minPriority) == names.end())
                scope.problem("minPriority", "must be diagnostic, low, medium, high or critical");
        }
        break;
    }
    case AgentTriggerKind::schedule:
        scope.rejectUnknownFields({"kind", "cron"});
        if (scope.member("cron") == nullptr)
            scope.problem("cron", "is required");
        else if (scope.readString("cron", trigger.cron, 128) && countFields(trigger.cron) != 5)
            scope.problem("cron", "must have five fields: minute hour day-of-month month day-of-week");
        break;
    case AgentTriggerKind::tagCondition: {
        scope.rejectUnknownFields({"kind", "tag", "op", "value", "holdOffSec"});
        if (scope.member("tag") == nullptr)
            scope.problem("tag", "is required");
        else if (scope.readString("tag", trigger.tag, 512) && trigger.tag.empty())
            scope.problem("tag", "must not be empty");
        if (scope.member("op") == nullptr) {
            scope.problem("op", "is required");
        } else if (scope.readString("op", trigger.op, 8)) {
            static const std::set<std::string> ops{"gt", "ge", "lt", "le", "eq", "ne"};
            if (!ops.count(trigger.op)) scope.problem("op", "must be gt, ge, lt, le, eq or ne");
        }
        if (const json* value = scope.member("value"); value == nullptr)
            scope.problem("value", "is required");
        else if (!value->is_number())
            scope.problem("value", "must be a number");
        else
            trigger.value = value->get<double>();
        // Optional, from one second to one day; without it the default stays.
        scope.readWholeNumber("holdOffSec", 1, 86400, trigger.holdOffSec);
        break;
    }
    case AgentTriggerKind::manual:
        scope.rejectUnknownFields({"kind"});
        break;
    }
}

// A wrong container or too many entries ends the reading at once. After that each bad entry is
// reported with its index and skipped, so definition.tools ends up with the accepted names in
// their given order.
void readTools(const json& tools, const ToolRegistry* registry, AgentDefinition& definition,
               std::vector<std::string>& problems) {
    if (!tools.is_array()) {
        problems.emplace_back("agent.tools: must be an array of tool names");
        return;
    }
    if (tools.size() > kMaxTools) {
        problems.push_back("agent.tools: at most " + std::to_string(kMaxTools));
        return;
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const std::string path = "agent.tools[" + std::to_string(i) + "]";
        if (!tools[i].is_string()) {
            problems.push_back(path + ": must be a string");
            continue;
        }
        const std::string name = tools[i].get<std::string>();
        // The name is noted before the registry is asked, so a second mention of an unknown tool
        // is reported as a duplicate.
        if (!seen.insert(name).second) {
            problems.push_back(path + ": '" + name + "' is listed twice");
            continue;
        }
        // Without a registry, names are taken as they stand, and neither existence nor class is
        // checked. The handle from find() keeps the entry alive even if a reload retires it in the
        // meantime.
        if (registry != nullptr) {
            const auto entry = registry->find(name);
            if (entry == nullptr) {
                problems.push_back(path + ": '" + name + "' is not a known tool");
                continue;
            }
            // Propose tools pass this test; they are what the 'proposal' output later asks for.
            if (entry->toolClass == ToolClass::act) {
                problems.push_back(path + ": '" + name + "' is an act-class tool; agents never act (they read, or file a proposal)");
                continue;
            }
        }
        definition.tools.push_back(name);
    }
}

void readOutputs(const json& outputs, AgentDefinition& definition, std::vector<std::string>& problems) {
    if (!outputs.is_array()) {
        problems.emplace_back("agent.outputs: must be an array");
        return;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string path = "agent.outputs[" + std::to_string(i) + "]";
        if (!outputs[i].is_string()) {
            problems.push_back(path + ": must be a string");
            continue;
        }
        const std::string text = outputs[i].get<std::string>();
        AgentOutput output{};
        if (!parseOutput(text, output)) {
            problems.push_back(path + ": '" + text + "' is not an output (alarmNote, notificationEnrichment, report, proposal, email)");
            continue;
        }
        if (definition.hasOutput(output)) {
            problems.push_back(path + ": '" + text + "' is listed twice");
            continue;
        }
        definition.outputs.push_back(output);
    }
    // The list of problems is shared by the whole parse, so this message appears only when nothing
    // else was wrong. An unknown output as the sole entry thus gives one message, not two, and the
    // definition is invalid either way.
    if (definition.outputs.empty() && problems.empty()) problems.emplace_back("agent.outputs: at least one output is required");
}

}  // namespace

bool AgentDefinition::hasOutput(AgentOutput output) const {
    return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
}

// Goes by the name alone and does not ask the registry for the tool's class. rfind with position 0
// can match only at the start, so "my_propose_x" does not count.
bool AgentDefinition::hasProposeTool() const {
    return std::any_of(tools.begin(), tools.end(), [](const std::string& t) { return t.rfind("propose_", 0) == 0; });
}

// These texts are stored in definitions and enter the authorship digest. Renaming one makes stored
// triggers of that kind unreadable.
const char* triggerKindName(AgentTriggerKind kind) {
    switch (kind) {
    case AgentTriggerKind::alarmRaised: return "alarmRaised";
    case AgentTriggerKind::alarmCleared: return "alarmCleared";
    case AgentTriggerKind::schedule: return "schedule";
    case AgentTriggerKind::tagCondition: return "tagCondition";
    case AgentTriggerKind::manual: return "manual";
    }
    return "manual";
}

const char* agentOutputName(AgentOutput output) {
    switch (output) {
    case AgentOutput::alarmNote: return "alarmNote";
    case AgentOutput::notificationEnrichment: return "notificationEnrichment";
    case AgentOutput::report: return "report";
    case AgentOutput::proposal: return "proposal";
    case AgentOutput::email: return "email";
    }
    return "report";
}

// Allows lower-case ASCII only and compares ranges directly, so the result does not depend on the
// locale. "night-2" passes, while "-night" and "Night" fail. The word "runs" is reserved.
bool isValidAgentName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name == "runs") return false;
    const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerOrDigit(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return lowerOrDigit(c) || c == '_' || c == '-'; });
}

// Three problems give the first text followed by " (and 2 more)"; none gives an empty string.
std::string problemSummary(const std::vector<std::string>& problems) {
    if (problems.empty()) return {};
    std::string summary = problems.front();
    if (problems.size() > 1) summary += " (and " + std::to_string(problems.size() - 1) + " more)";
    return summary;
}

// Bad shapes end up in problems, and the caller reads valid to learn the outcome. Fields that were
// read correctly stay filled in even when others failed, so an invalid definition can still be
// shown. A null registry skips the checks of tool names against known tools.
AgentDefinition parseAgentDefinition(const json& value, const ToolRegistry* registry) {
    AgentDefinition d;
    std::vector<std::string>& problems = d.problems;
    if (!value.is_object()) {
        problems.emplace_back("agent: must be an object");
    } else {
        const FieldScope agent(value, "agent", problems);
        agent.rejectUnknownFields({"name", "enabled", "trigger", "instructions", "tools", "provider", "model", "budget",
                                   "maxSteps", "timeoutSec", "outputs", "roster", "author"});
        if (const json* name = agent.member("name"); name == nullptr) {
            agent.problem("name", "is required");
        } else if (!name->is_string()) {
            agent.problem("name", "must be a string");
        } else {
            d.name = name->get<std::string>();
            if (!isValidAgentName(d.name))
                agent.problem("name", "must be 1-32 characters of a-z, 0-9, '_' and '-', starting with a letter or digit");
        }
        if (const json* enabled = agent.member("enabled")) {
            if (enabled->is_boolean())
                d.enabled = enabled->get<bool>();
            else
                agent.problem("enabled", "must be true or false");
        }
        agent.readString("instructions", d.instructions, 16384);
        agent.readString("provider", d.provider, 64);
        agent.readString("model", d.model, 128);
        agent.readString("roster", d.roster, 128);
        if (const json* author = agent.member("author")) {
            if (author->is_object()) {
                const FieldScope scope(*author, "agent.author", problems);
                scope.rejectUnknownFields({"name", "role"});
                scope.readString("name", d.author.name, 128);
                scope.readString("role", d.author.role, 128);
            } else {
                problems.emplace_back("agent.author: must be an object");
            }
        }
        // readString() lets an absent member pass, so the rule that instructions are required is
        // enforced here, and it also catches text made of blanks alone.
        if (isBlankText(d.instructions)) problems.emplace_back("agent.instructions: are required (what should this agent do?)");
        if (const json* trigger = agent.member("trigger"); trigger == nullptr)
            problems.emplace_back("agent.trigger: is required");
        else if (!trigger->is_object())
            problems.emplace_back("agent.trigger: must be an object");
        else
            readTrigger(*trigger, d.trigger, problems);
        // Tools are optional, but they have to be read before the check of the 'proposal' output
        // below, which searches the accepted names.
        if (const json* tools = agent.member("tools")) readTools(*tools, registry, d, problems);
        if (const json* budget = agent.member("budget")) {
            if (budget->is_object()) {
                const FieldScope scope(*budget, "agent.budget", problems);
                scope.rejectUnknownFields({"tokensPerRun", "runsPerHour"});
                scope.readWholeNumber("tokensPerRun", 100, 10000000, d.budget.tokensPerRun);
                scope.readWholeNumber("runsPerHour", 0, 100000, d.budget.runsPerHour);
            } else {
                problems.emplace_back("agent.budget: must be an object");
            }
        }
        agent.readWholeNumber("maxSteps", 1, 20, d.maxSteps);
        agent.readWholeNumber("timeoutSec", 1, 120, d.timeoutSec);
        if (const json* outputs = agent.member("outputs"); outputs == nullptr)
            problems.emplace_back("agent.outputs: is required");
        else
            readOutputs(*outputs, d, problems);
        // A propose tool that readTools() refused is not in the list, so its own problem can be
        // followed by this one.
        if (d.hasOutput(AgentOutput::proposal) && !d.hasProposeTool())
            problems.emplace_back("agent.outputs: 'proposal' needs at least one propose_* tool in agent.tools");
        if (d.hasOutput(AgentOutput::email) && d.roster.empty())
            problems.emplace_back("agent.roster: is required when an output is 'email'");
    }
    // Clearing enabled also changes what agentDefinitionToJson() writes, so a definition that was
    // recorded as enabled no longer matches its digest once it parses as invalid.
    if (!problems.empty()) {
        d.valid = false;
        d.enabled = false;
        d.problem = problemSummary(problems);
    }
    return d;
}

// Writes only the trigger fields that belong to the kind, because the parser refuses the rest as
// unknown. A new field needs a place here, in the allowed list and in the reader; if it is left
// out here, it is lost on saving and not covered by the authorship digest.
json agentDefinitionToJson(const AgentDefinition& d) {
    json trigger{{"kind", triggerKindName(d.trigger.kind)}};
    switch (d.trigger.kind) {
    case AgentTriggerKind::alarmRaised:
    case AgentTriggerKind::alarmCleared:
        if (!d.trigger.tagPrefix.empty()) trigger["tagPrefix"] = d.trigger.tagPrefix;
        if (!d.trigger.minPriority.empty()) trigger["minPriority"] = d.trigger.minPriority;
        break;
    case AgentTriggerKind::schedule: trigger["cron"] = d.trigger.cron; break;
    case AgentTriggerKind::tagCondition:
        trigger["tag"] = d.trigger.tag;
        trigger["op"] = d.trigger.op;
        trigger["value"] = d.trigger.value;
        trigger["holdOffSec"] = d.trigger.holdOffSec;
        break;
    case AgentTriggerKind::manual: break;
    }
    json outputs = json::array();
    for (AgentOutput o : d.outputs) outputs.push_back(agentOutputName(o));
    json object{{"name", d.name},
                {"enabled", d.enabled},
                {"trigger", std::move(trigger)},
                {"instructions", d.instructions},
                {"tools", d.tools},
                {"provider", d.provider},
                {"model", d.model},
                {"budget", {{"tokensPerRun", d.budget.tokensPerRun}, {"runsPerHour", d.budget.runsPerHour}}},
                {"maxSteps", d.maxSteps},
                {"timeoutSec", d.timeoutSec},
                {"outputs", std::move(outputs)}};
    if (!d.roster.empty()) object["roster"] = d.roster;
    // The role decides whether an author is written at all; a name without a role is dropped.
    if (!d.author.role.empty()) object["author"] = {{"name", d.author.name}, {"role", d.author.role}};
    return object;
}

// Adds state for display on top of the stored form. The parser does not accept these extra
// members, so a view cannot be fed back as a definition without removing them.
json agentDefinitionView(const AgentDefinition& d) {
    json view = agentDefinitionToJson(d);
    view["project"] = d.project;
    view["valid"] = d.valid;
    view["problem"] = d.problem;
    view["principal"] = "agent:" + d.name;
    return view;
}

}  // namespace arvane::ai::agents
