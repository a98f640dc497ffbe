/*
 * Converts the AI settings to JSON and back, and answers look-ups over a settings value. Reading
 * goes through FieldReader, which leaves the output alone when a member is absent, so the struct
 * defaults fill whatever a document omits, and which holds the first failure as a sentence.
 * parseSettings fills a fresh AiSettings with these readers and hands it out only when each step
 * has passed; settingsToJson writes the same member names, so a new setting needs a line in both.
 * The look-ups return pointers and references into the settings they are given, which must outlive
 * the result.
 */
#include "ai/AiSettings.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace arvane::ai {

using json = nlohmann::json;

namespace {

// True for the signed and the unsigned kind alike; a number written as 5.0 is stored as floating
// point and is refused.
bool isJsonInteger(const json& v) { return v.is_number_integer(); }

// Both integer kinds of the JSON library, as a signed or unsigned 64-bit
// value; false when it does not fit in [lo, hi].
template <typename T>
bool integerInRange(const json& v, T& out) {
    // The unsigned kind is taken first, because reading a value above the signed 64-bit maximum as
    // int64 would change it. With T as int32, 3000000000 exceeds 2147483647 and is refused; with
    // uint32 it fits.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(u);
        return true;
    }
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
    } else {
        // Negative values are ruled out before the cast to unsigned, which would otherwise turn -1
        // into a huge number.
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(s);
    return true;
}

}  // namespace

// A null pointer means the member is absent. A member holding JSON null is present, so the typed
// readers refuse it instead of treating it as left out.
const json* FieldReader::member(const char* name) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
}

// Returns false whatever happens, so a reader can return the call directly. Prefix "settings" and
// name "maxToolSteps" give "settings.maxToolSteps must be an integer."; a later failure does not
// replace that text.
bool FieldReader::fail(const char* name, const char* what) {
    if (error_.empty()) error_ = prefix_ + "." + name + " must be " + what + ".";
    return false;
}

// True means no objection, not that the member was found: when it is absent, `out` keeps its
// earlier value. The other readers follow the same rule.
bool FieldReader::readString(const char* name, std::string& out) {
    const json* v = member(name);
    if (v == nullptr) return true;
    if (!v->is_string()) return fail(name, "a string");
    out = v->get<std::string>();
    return true;
}

bool FieldReader::readBool(const char* name, bool& out) {
    const json* v = member(name);
    if (v == nullptr) return true;
    if (!v->is_boolean()) return fail(name, "a boolean");
    out = v->get<bool>();
    return true;
}

// Converts into a local first, so `out` is unchanged after a failure. A string fails as "an
// integer", while 3000000000 fails as "within range".
bool FieldReader::readInt(const char* name, std::int32_t& out) {
    const json* v = member(name);
    if (v == nullptr) return true;
    if (!isJsonInteger(*v)) return fail(name, "an integer");
    std::int32_t value = 0;
    if (!integerInRange(*v, value)) return fail(name, "within range");
    out = value;
    return true;
}

bool FieldReader::readUint32(const char* name, std::uint32_t& out) {
    const json* v = member(name);
    if (v == nullptr) return true;
    if (!isJsonInteger(*v)) return fail(name, "an integer");
    std::uint32_t value = 0;
    if (!integerInRange(*v, value)) return fail(name, "within range");
    out = value;
    return true;
}

// Of the integers that reach the range check, only negative ones can fail. A literal too large for
// 64 bits is parsed as floating point and so fails the integer check before it.
bool FieldReader::readUint64(const char* name, std::uint64_t& out) {
    const json* v = member(name);
    if (v == nullptr) return true;
    if (!isJsonInteger(*v)) return fail(name, "an integer");
    std::uint64_t value = 0;
    if (!integerInRange(*v, value)) return fail(name, "within range");
    out = value;
    return true;
}

// An exact override wins even for a script label, and it replaces the whole budget instead of
// merging with the general one. The reference points into this object, so it must not be used
// after the settings value is gone.
const AiBudget& AiSettings::budgetFor(std::string_view principal) const {
    if (const auto it = principalOverrides.find(std::string(principal)); it != principalOverrides.end())
        return it->second;
    // The prefix is 7 characters long, colon included: "script:pump" gets the script budget, while
    // "script" or "scripts" falls through to the per-principal one.
    if (principal.size() >= 7 && principal.substr(0, 7) == "script:") return scriptBudget;
    return perPrincipal;
}

const std::vector<std::string>& AiSettings::featureNames() {
    static const std::vector<std::string> names{"designerAssist", "summaries", "operatorChat", "agents", "scriptAsk"};
    return names;
}

// Returns false and changes nothing for an unknown key, which lets parseSettings reject a misspelt
// feature. The same keys are spelled out in featureNames, isFeatureOn, featureLabel and
// settingsToJson, so a new feature has to be added in all of them.
bool setFeature(AiFeatures& features, std::string_view key, bool value) {
    if (key == "designerAssist") features.designerAssist = value;
    else if (key == "summaries") features.summaries = value;
    else if (key == "operatorChat") features.operatorChat = value;
    else if (key == "agents") features.agents = value;
    else if (key == "scriptAsk") features.scriptAsk = value;
    else return false;
    return true;
}

std::string localityName(ProviderLocality locality) {
    switch (locality) {
        case ProviderLocality::Local: return "local";
        case ProviderLocality::Private: return "private";
        case ProviderLocality::Cloud: return "cloud";
    }
    // Reached only by a value outside the enumerators, which is then treated as cloud, the same
    // locality a new ProviderSettings starts with.
    return "cloud";
}

// The match is exact and case-sensitive, so "Local" and an empty text both give nothing.
std::optional<ProviderLocality> parseLocality(std::string_view text) {
    if (text == "local") return ProviderLocality::Local;
    if (text == "private") return ProviderLocality::Private;
    if (text == "cloud") return ProviderLocality::Cloud;
    return std::nullopt;
}

json budgetToJson(const AiBudget& budget) {
    return json{{"dailyTokens", budget.dailyTokens},
                {"monthlyTokens", budget.monthlyTokens},
                {"requestsPerMinute", budget.requestsPerMinute}};
}

// Limits missing from the object keep what `budget` already holds, so the caller's starting value
// decides what an omission means. A failure partway can leave earlier limits already overwritten;
// the callers here drop the enclosing value in that case.
bool readBudget(const json& value, const std::string& prefix, AiBudget& budget, std::string& error) {
    if (!value.is_object()) {
        error = prefix + " must be an object.";
        return false;
    }
    FieldReader reader(value, prefix);
    if (!reader.readUint64("dailyTokens", budget.dailyTokens) ||
        !reader.readUint64("monthlyTokens", budget.monthlyTokens) ||
        !reader.readUint32("requestsPerMinute", budget.requestsPerMinute)) {
        error = reader.error();
        return false;
    }
    return true;
}

// Checks shape and types, not whether the values make sense together. Unknown members are ignored
// here; only parseProvider refuses them. On failure `p` may be partly filled and must be
// discarded.
bool readProviderFields(const json& value, ProviderSettings& p, std::string& error) {
    if (!value.is_object()) {
        error = "a provider is not an object.";
        return false;
    }
    FieldReader r(value, "provider");
    std::string locality;
    // The chain stops at the first reader that fails, so the members after it are not read and the
    // error names that one.
    const bool ok = r.readString("id", p.id) && r.readString("name", p.name) && r.readString("baseUrl", p.baseUrl) &&
                    r.readString("model", p.model) && r.readString("apiStyle", p.apiStyle) &&
                    r.readString("azureApiVersion", p.azureApiVersion) && r.readString("locality", locality) &&
                    r.readBool("supportsTools", p.supportsTools) && r.readBool("enabled", p.enabled) &&
                    r.readBool("expectsKey", p.expectsKey) && r.readString("proxyUrl", p.proxyUrl) &&
                    r.readString("caBundle", p.caBundle) && r.readInt("timeoutMs", p.timeoutMs) &&
                    r.readInt("maxRetries", p.maxRetries) && r.readInt("retryBaseMs", p.retryBaseMs) &&
                    r.readInt("retryMaxMs", p.retryMaxMs) && r.readInt("maxOutputTokens", p.maxOutputTokens);
    if (!ok) {
        error = r.error();
        return false;
    }
    // Tests for the member itself, not for empty text: a missing locality keeps the one in `p`,
    // while an empty string is refused.
    if (value.contains("locality")) {
        const auto parsed = parseLocality(locality);
        if (!parsed) {
            error = "provider.locality must be \"local\", \"private\" or \"cloud\".";
            return false;
        }
        p.locality = *parsed;
        // A local provider expects no key unless the document says otherwise. {"locality":"local"}
        // ends with expectsKey false, but adding "expectsKey":true keeps it true.
        if (*parsed == ProviderLocality::Local && !value.contains("expectsKey")) p.expectsKey = false;
    }
    if (const auto it = value.find("budget"); it != value.end())
        if (!readBudget(*it, "provider.budget", p.budget, error)) return false;
    return true;
}

// The strict reader for a single provider: a misspelt field is an error instead of being silently
// dropped. It does not run validateProvider, so ranges still need checking before the result is
// used. `error` may be null.
std::optional<ProviderSettings> parseProvider(const json& value, std::string* error) {
    auto failWith = [&](std::string text) -> std::optional<ProviderSettings> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    if (!value.is_object()) return failWith("The provider must be a JSON object.");
    // The last four names are accepted but never copied into the result. hasKey, isDefault and
    // chatOnly are what the three-argument providerToJson adds, so its output can be sent back
    // unchanged; a caller that wants apiKey must take it from the JSON itself.
    static const std::set<std::string, std::less<>> allowed{
        "id",          "name",       "baseUrl",     "model",      "apiStyle",        "azureApiVersion",
        "locality",    "supportsTools", "enabled",  "expectsKey", "proxyUrl",        "caBundle",
        "timeoutMs",   "maxRetries", "retryBaseMs", "retryMaxMs", "maxOutputTokens", "budget",
        "apiKey",      "hasKey",     "isDefault",   "chatOnly"};
    for (const auto& [name, member] : value.items()) {
        (void)member;
        if (!allowed.count(name)) return failWith("Unknown provider field '" + name + "'.");
    }
    ProviderSettings provider;
    std::string text;
    if (!readProviderFields(value, provider, text)) return failWith(text);
    return provider;
}

json providerToJson(const ProviderSettings& p) {
    return json{{"id", p.id},
                {"name", p.name},
                {"baseUrl", p.baseUrl},
                {"model", p.model},
                {"apiStyle", p.apiStyle},
                {"azureApiVersion", p.azureApiVersion},
                {"locality", localityName(p.locality)},
                {"supportsTools", p.supportsTools},
                {"enabled", p.enabled},
                {"expectsKey", p.expectsKey},
                {"proxyUrl", p.proxyUrl},
                {"caBundle", p.caBundle},
                {"timeoutMs", p.timeoutMs},
                {"maxRetries", p.maxRetries},
                {"retryBaseMs", p.retryBaseMs},
                {"retryMaxMs", p.retryMaxMs},
                {"maxOutputTokens", p.maxOutputTokens},
                {"budget", budgetToJson(p.budget)}};
}

// Adds what the stored form leaves out: two facts supplied by the caller and chatOnly, the reverse
// of supportsTools. The key itself is not part of ProviderSettings, so only its presence is
// reported.
json providerToJson(const ProviderSettings& provider, bool hasKey, bool isDefault) {
    json out = providerToJson(provider);
    out["hasKey"] = hasKey;
    out["isDefault"] = isDefault;
    out["chatOnly"] = !provider.supportsTools;
    return out;
}

SettingsParse parseSettings(const json& value, bool validate) {
    SettingsParse result;
    // The returned result carries only the error, because its settings are assigned at the very
    // end, after the last check.
    auto failWith = [&](std::string text) {
        result.error = std::move(text);
        return result;
    };
    if (!value.is_object()) return failWith("The top level is not an object.");
    AiSettings s;
    FieldReader r(value, "settings");
    const bool ok = r.readString("defaultProviderId", s.defaultProviderId) &&
                    r.readInt("transcriptRetentionDays", s.transcriptRetentionDays) &&
                    r.readInt("maxToolSteps", s.maxToolSteps) &&
                    r.readUint32("maxToolResultBytes", s.maxToolResultBytes) &&
                    r.readInt("chatDeadlineSec", s.chatDeadlineSec) &&
                    r.readBool("proposeTagWrites", s.proposeTagWrites) &&
                    r.readInt("proposalTtlMinutes", s.proposalTtlMinutes) &&
                    r.readUint32("sessionRequestsPerMinute", s.sessionRequestsPerMinute) &&
                    r.readUint64("sessionTokenCap", s.sessionTokenCap) &&
                    r.readUint32("agentMaxRunsPerMinute", s.agentMaxRunsPerMinute) &&
                    r.readString("scriptAskProviderId", s.scriptAskProviderId) &&
                    r.readBool("requireESignatureToApprove", s.requireESignatureToApprove);
    if (!ok) return failWith(r.error());
    std::string error;
    if (const auto it = value.find("providers"); it != value.end()) {
        if (!it->is_array()) return failWith("settings.providers must be an array.");
        for (const auto& element : *it) {
            ProviderSettings provider;
            if (!readProviderFields(element, provider, error)) return failWith(error);
            s.providers.push_back(std::move(provider));
        }
    }
    if (const auto it = value.find("features"); it != value.end()) {
        if (!it->is_object()) return failWith("settings.features must be an object.");
        // An unknown feature name fails the whole document, unlike an unknown top-level member,
        // which is ignored.
        for (const auto& [name, flag] : it->items()) {
            if (!flag.is_boolean()) return failWith("settings.features." + name + " must be a boolean.");
            if (!setFeature(s.features, name, flag.get<bool>())) return failWith("Unknown feature '" + name + "'.");
        }
    }
    if (const auto it = value.find("perPrincipal"); it != value.end())
        if (!readBudget(*it, "settings.perPrincipal", s.perPrincipal, error)) return failWith(error);
    if (const auto it = value.find("scriptBudget"); it != value.end())
        if (!readBudget(*it, "settings.scriptBudget", s.scriptBudget, error)) return failWith(error);
    if (const auto it = value.find("principalOverrides"); it != value.end()) {
        if (!it->is_object()) return failWith("settings.principalOverrides must be an object.");
        for (const auto& [name, budgetValue] : it->items()) {
            // Starts from an all-zero budget, and 0 means no limit. An override of
            // {"dailyTokens":5000} therefore has no request limit, whereas leaving
            // requestsPerMinute out of perPrincipal keeps its default of 30.
            AiBudget budget;
            if (!readBudget(budgetValue, "settings.principalOverrides." + name, budget, error)) return failWith(error);
            s.principalOverrides[name] = budget;
        }
    }
    // Runs after everything is read, since the rules also cover links between members.
    if (validate)
        if (auto invalid = validateSettings(s)) return failWith(std::move(*invalid));
    result.settings = std::move(s);
    return result;
}

json settingsToJson(const AiSettings& s) {
    json providers = json::array();
    for (const auto& p : s.providers) providers.push_back(providerToJson(p));
    // Created as an explicit object so that an empty map is written as {} and not null, which
    // parseSettings would refuse. The providers array is created explicitly for the same reason.
    json overrides = json::object();
    for (const auto& [label, budget] : s.principalOverrides) overrides[label] = budgetToJson(budget);
    return json{{"providers", std::move(providers)},
                {"defaultProviderId", s.defaultProviderId},
                {"features",
                 {{"agents", s.features.agents},
                  {"designerAssist", s.features.designerAssist},
                  {"operatorChat", s.features.operatorChat},
                  {"scriptAsk", s.features.scriptAsk},
                  {"summaries", s.features.summaries}}},
                {"perPrincipal", budgetToJson(s.perPrincipal)},
                {"principalOverrides", std::move(overrides)},
                {"scriptBudget", budgetToJson(s.scriptBudget)},
                {"scriptAskProviderId", s.scriptAskProviderId},
                {"transcriptRetentionDays", s.transcriptRetentionDays},
                {"maxToolSteps", s.maxToolSteps},
                {"maxToolResultBytes", s.maxToolResultBytes},
                {"chatDeadlineSec", s.chatDeadlineSec},
                {"sessionRequestsPerMinute", s.sessionRequestsPerMinute},
                {"sessionTokenCap", s.sessionTokenCap},
                {"agentMaxRunsPerMinute", s.agentMaxRunsPerMinute},
                {"proposeTagWrites", s.proposeTagWrites},
                {"proposalTtlMinutes", s.proposalTtlMinutes},
                {"requireESignatureToApprove", s.requireESignatureToApprove}};
}

// An unknown key counts as switched off, so a misspelt one denies the feature.
bool isFeatureOn(const AiFeatures& f, std::string_view key) {
    if (key == "designerAssist") return f.designerAssist;
    if (key == "summaries") return f.summaries;
    if (key == "operatorChat") return f.operatorChat;
    if (key == "agents") return f.agents;
    if (key == "scriptAsk") return f.scriptAsk;
    return false;
}

// An unknown key is returned as its own label, so featureOffMessage still produces a sentence.
std::string featureLabel(std::string_view key) {
    if (key == "designerAssist") return "Designer assistant";
    if (key == "summaries") return "Subsystem summaries";
    if (key == "operatorChat") return "Operator chat";
    if (key == "agents") return "Agents";
    if (key == "scriptAsk") return "Scripts";
    return std::string(key);
}

std::string featureOffMessage(std::string_view key) {
    return "Vyra " + featureLabel(key) + " is switched off. An administrator turns it on in Wendloria > Vyra AI.";
}

// An exact match on the id, the first one winning. The pointer refers to an element of
// settings.providers, so changing that vector or passing a temporary snapshot leaves it dangling.
const ProviderSettings* findProvider(const AiSettings& settings, std::string_view id) {
    for (const auto& p : settings.providers)
        if (p.id == id) return &p;
    return nullptr;
}

// Null covers three cases alike: no default chosen, an id that matches no provider, and a provider
// that is disabled. No other enabled provider is tried instead.
const ProviderSettings* defaultProvider(const AiSettings& settings) {
    if (settings.defaultProviderId.empty()) return nullptr;
    const ProviderSettings* p = findProvider(settings, settings.defaultProviderId);
    return p != nullptr && p->enabled ? p : nullptr;
}

// Built from the id alone: "p1" gives "vyra.provider.p1.apiKey". Renaming a provider's id
// therefore changes the name, while editing its display name does not.
std::string providerKeyName(std::string_view providerId) {
    return "vyra.provider." + std::string(providerId) + ".apiKey";
}

}  // namespace arvane::ai
