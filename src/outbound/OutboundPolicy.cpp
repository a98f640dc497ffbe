/*
 * Turns the outboundHttp JSON section into an OutboundPolicy and back again. parsePolicy walks the
 * members and hands lists to readRules, numbers to readLimit and credentials to readSecret. The
 * helpers share one error string: a helper that fails fills it and returns false, and parsePolicy
 * then gives up the half-built policy, so callers see a complete policy or none. Secret values do
 * not pass through here, just the names under which the secret store keeps them. policyToJson
 * writes the same keys that parsePolicy accepts.
 */
#include "outbound/OutboundPolicy.h"

#include <nlohmann/json.hpp>

#include "outbound/SecretPlaceholder.h"
#include "core/base/Ascii.h"

namespace arvane::outbound {

namespace {

using json = nlohmann::json;

// Bounds allow, deny and each secret's host list. It also bounds the pairwise duplicate search in
// readRules: 256 distinct entries cost 32640 text comparisons.
constexpr std::size_t kMaxRules = 256;
constexpr std::size_t kMaxSecrets = 64;

// Appends to `out` as it goes, so a failure leaves the earlier entries behind; that does no harm
// because parsePolicy then drops the whole policy. The label passed to the rule parser carries the
// index, so the third deny entry is called "deny[2]".
bool readRules(const json& value, const std::string& key, std::vector<DestinationRule>& out, std::string& error) {
    if (!value.is_array()) {
        error = key + " must be an array of host names or CIDRs";
        return false;
    }
    // Counts entries as written, before duplicates are dropped.
    if (value.size() > kMaxRules) {
        error = key + " holds more than " + std::to_string(kMaxRules) + " entries";
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto rule = parseDestinationRule(value[i], key + "[" + std::to_string(i) + "]", &error);
        if (!rule) return false;
        bool duplicate = false;
        // Repeats are dropped without an error and the first one keeps its place. The parsed
        // rule's text is compared, not the raw JSON.
        for (const auto& taken : out) duplicate = duplicate || taken.text == rule->text;
        if (!duplicate) out.push_back(std::move(*rule));
    }
    return true;
}

// A JSON integer as an unsigned 64-bit number (negative values wrap, so they
// fail every range check).
std::optional<std::uint64_t> wholeNumber(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // For example, -1 becomes 18446744073709551615, above any upper limit used here.
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    // Floating-point numbers end here even when they are whole: 1000.0 is refused where 1000 is
    // accepted.
    return std::nullopt;
}

// Fills `secret` member by member, then checks what needs the whole object: required members, a
// name unique among `earlier`, and a reference that fits the name. Those checks wait until after
// the loop because "value" may be read before the name is known. On failure `secret` is left half
// filled and must be thrown away.
bool readSecret(const json& element, std::size_t index, const std::vector<OutboundSecret>& earlier,
                OutboundSecret& secret, std::string& error) {
    const std::string at = "secrets[" + std::to_string(index) + "]";
    if (!element.is_object()) {
        error = at + " must be an object";
        return false;
    }
    bool named = false;
    bool hosted = false;
    std::optional<std::string> reference;
    for (const auto& [key, value] : element.items()) {
        if (key == "allowInsecure") {
            if (!value.is_boolean()) {
                error = at + ".allowInsecure must be true or false";
                return false;
            }
            secret.allowInsecure = value.get<bool>();
        } else if (key == "hosts") {
            // An empty list is an error rather than "any host", so that reach has to be asked for
            // with '*'.
            if (!value.is_array() || value.empty()) {
                error = at + ".hosts must list at least one host the secret may be sent to ('*' for any)";
                return false;
            }
            if (value.size() > kMaxRules) {
                error = at + ".hosts holds too many entries";
                return false;
            }
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto rule = parseDestinationRule(value[i], at + ".hosts[" + std::to_string(i) + "]", &error);
                if (!rule) return false;
                secret.hosts.push_back(std::move(*rule));
            }
            hosted = true;
        } else if (key == "name") {
            // The allowed characters leave out ':', which ends the name inside a placeholder; a
            // name holding one could not be found again by parsePlaceholderAt.
            if (!value.is_string() || !isValidSecretName(value.get_ref<const std::string&>())) {
                error = at + ".name must be 1 to 64 letters, digits, '_', '-' or '.'";
                return false;
            }
            secret.name = value.get<std::string>();
            named = true;
        } else if (key == "value") {
            // Null counts as leaving the member out: `reference` stays unset and the store name
            // follows from the secret's name alone.
            if (value.is_null()) continue;
            // The order of the tests matters. The const operator[] must not be used with a missing
            // key, and get_ref throws when the type is wrong, so contains and is_string have to
            // come first. The size test refuses objects with extra members.
            const bool isRef = value.is_object() && value.size() == 1 && value.contains("secret") &&
                               value["secret"].is_string() && !value["secret"].get_ref<const std::string&>().empty();
            if (!isRef) {
                error = at + ".value must be a secret-store reference; set the value in Wendloria";
                return false;
            }
            reference = value["secret"].get<std::string>();
        } else {
            // Unknown keys are errors, so a misspelled setting is reported instead of silently
            // leaving its default in force.
            error = at + ": unknown key '" + key + "'";
            return false;
        }
    }
    if (!named) {
        error = at + ".name is required";
        return false;
    }
    if (!hosted) {
        error = at + ".hosts is required";
        return false;
    }
    // Stricter than findSecret, which is case-sensitive: "Crm" and "crm" cannot both be defined,
    // though a lookup must still use the exact spelling.
    const std::string lowered = core::lowerAscii(secret.name);
    for (const auto& other : earlier) {
        if (core::lowerAscii(other.name) == lowered) {
            error = at + ": the name '" + secret.name + "' is used twice";
            return false;
        }
    }
    const std::string storeName = secretStoreName(secret.name);
    // The reference can confirm the derived store name but not choose another one: a secret named
    // "crm" may only point to "outbound-crm". This keeps one entry from borrowing the stored value
    // of another.
    if (reference && *reference != storeName) {
        error = at + ".value must reference '" + storeName + "', not '" + *reference + "'";
        return false;
    }
    // Set even when the section gave no value, so a parsed secret has a reference whether or not
    // the store holds anything under it.
    secret.secretRef = storeName;
    return true;
}

// Both ends of the range are allowed. `kind` is joined straight to the key, so it must begin with
// a space. `out` is written only on success, which lets callers narrow it to 32 bits without a
// check of their own, as their upper limits fit.
bool readLimit(const json& value, const std::string& key, std::uint64_t low, std::uint64_t high, const char* kind,
               std::uint64_t& out, std::string& error) {
    const auto number = wholeNumber(value);
    if (!number) {
        error = key + kind;
        return false;
    }
    if (*number < low || *number > high) {
        error = key + " must be between " + std::to_string(low) + " and " + std::to_string(high);
        return false;
    }
    out = *number;
    return true;
}

}  // namespace

// The pointer leads into `secrets`, so it is good only while the policy lives and that vector is
// unchanged. Null means there is no such name.
const OutboundSecret* OutboundPolicy::findSecret(std::string_view name) const {
    for (const auto& secret : secrets)
        if (secret.name == name) return &secret;
    return nullptr;
}

std::string secretStoreName(std::string_view name) { return "outbound-" + std::string(name); }

std::optional<OutboundPolicy> parsePolicy(const json& section, std::string* errorOut) {
    OutboundPolicy policy;
    std::string error;
    // Captures by reference, so it hands over whatever `error` holds at the moment of the call;
    // set the text first.
    auto fail = [&]() -> std::optional<OutboundPolicy> {
        if (errorOut) *errorOut = error;
        return std::nullopt;
    };
    if (section.is_null()) return policy;
    if (!section.is_object()) {
        error = "outboundHttp must be an object";
        return fail();
    }
    // Members that are absent keep the defaults from the struct's initialisers.
    for (const auto& [key, value] : section.items()) {
        std::uint64_t number = 0;
        if (key == "allow" || key == "deny") {
            if (!readRules(value, key, key == "allow" ? policy.allow : policy.deny, error)) return fail();
        } else if (key == "blockPrivate" || key == "allowListOnly") {
            if (!value.is_boolean()) {
                error = key + " must be true or false";
                return fail();
            }
            (key == "blockPrivate" ? policy.blockPrivate : policy.allowListOnly) = value.get<bool>();
        } else if (key == "timeoutMs") {
            if (!readLimit(value, key, 100, 60000, " must be a whole number of milliseconds", number, error))
                return fail();
            policy.timeoutMs = static_cast<std::int32_t>(number);
        } else if (key == "maxRequestBytes") {
            if (!readLimit(value, key, 1, 10485760, " must be a whole number of bytes", number, error)) return fail();
            policy.maxRequestBytes = number;
        } else if (key == "maxResponseBytes") {
            if (!readLimit(value, key, 1, 52428800, " must be a whole number of bytes", number, error)) return fail();
            policy.maxResponseBytes = number;
        } else if (key == "maxConcurrent") {
            if (!readLimit(value, key, 1, 64, " must be a whole number", number, error)) return fail();
            policy.maxConcurrent = static_cast<std::int32_t>(number);
        } else if (key == "maxRedirects") {
            // Zero is valid here, unlike for the other limits, and stands for no redirects at all.
            if (!readLimit(value, key, 0, 10, " must be a whole number", number, error)) return fail();
            policy.maxRedirects = static_cast<std::int32_t>(number);
        } else if (key == "secrets") {
            if (!value.is_array()) {
                error = "secrets must be an array";
                return fail();
            }
            if (value.size() > kMaxSecrets) {
                error = "secrets holds more than " + std::to_string(kMaxSecrets) + " entries";
                return fail();
            }
            for (std::size_t i = 0; i < value.size(); ++i) {
                OutboundSecret secret;
                // The new secret joins the list only after this check, so it is compared with its
                // predecessors and not with itself.
                if (!readSecret(value[i], i, policy.secrets, secret, error)) return fail();
                policy.secrets.push_back(std::move(secret));
            }
        } else {
            error = "outboundHttp: unknown key '" + key + "'";
            return fail();
        }
    }
    return policy;
}

// Writes the defaults out too, so the result shows the settings in force. invalidReason is left
// out; parsePolicy would refuse it as an unknown key.
json policyToJson(const OutboundPolicy& policy) {
    auto texts = [](const std::vector<DestinationRule>& rules) {
        json out = json::array();
        for (const auto& rule : rules) out.push_back(rule.text);
        return out;
    };
    json out = json::object();
    out["allow"] = texts(policy.allow);
    out["deny"] = texts(policy.deny);
    out["blockPrivate"] = policy.blockPrivate;
    out["allowListOnly"] = policy.allowListOnly;
    out["timeoutMs"] = policy.timeoutMs;
    out["maxRequestBytes"] = policy.maxRequestBytes;
    out["maxResponseBytes"] = policy.maxResponseBytes;
    out["maxRedirects"] = policy.maxRedirects;
    out["maxConcurrent"] = policy.maxConcurrent;
    json secrets = json::array();
    for (const auto& secret : policy.secrets) {
        // The doubled braces around "secret" make an object; with single braces the JSON library
        // would build a two-element array, which readSecret refuses.
        json entry = {{"name", secret.name}, {"hosts", texts(secret.hosts)}, {"value", {{"secret", secret.secretRef}}}};
        if (secret.allowInsecure) entry["allowInsecure"] = true;
        secrets.push_back(std::move(entry));
    }
    out["secrets"] = std::move(secrets);
    return out;
}

}  // namespace arvane::outbound
