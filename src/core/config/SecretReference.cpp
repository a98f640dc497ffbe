/*
 * Handles credentials in configuration JSON, which are either plain text or an object whose single
 * "secret" member names an entry in the secret store. On saving, storeCredentialField puts text
 * into the store and returns what the document should hold instead; on use, resolveSecretRef turns
 * a reference back into its value through the resolver. The scans report the first known field
 * still in clear text, working from parsed JSON or from raw text that is cut down to the relevant
 * sections and then given to the same check. Two helpers at the end build names for secrets.
 */
#include "core/config/SecretReference.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace arvane::core {

using nlohmann::json;

bool isSecretReference(const json& value) {
    // An object with further members is not a reference: {"secret": "a", "x": 1} is refused, as is
    // an empty name.
    if (!value.is_object() || value.size() != 1) return false;
    const auto it = value.find("secret");
    return it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::optional<std::string> secretReferenceName(const json& value) {
    if (!isSecretReference(value)) return std::nullopt;
    return value.at("secret").get<std::string>();
}

// The nested braces hold one pair of string and value, which nlohmann::json reads as an object and
// not as an array.
json makeSecretReference(std::string_view name) { return json{{"secret", std::string(name)}}; }

namespace {

const char* jsonTypeName(const json& v) {
    if (v.is_object()) return "object";
    if (v.is_array()) return "array";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    return "null";
}

bool isNonEmptyString(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Only a non-empty string counts as clear text; a reference is an object and an empty string means
// unset.
bool sectionFieldIsCleartext(const json& doc, const char* section, const char* key) {
    const json* s = member(doc, section);
    if (s == nullptr || !s->is_object()) return false;
    const json* f = member(*s, key);
    return f != nullptr && isNonEmptyString(*f);
}

}  // namespace

// Never fails outright on a bad field: the problem goes into `warning`, with `label` naming the
// field, and the value keeps its default. `isReference` is set even when the lookup fails, so the
// caller can tell a lost secret from an unset field.
ResolvedSecret resolveSecretRef(const json& field, const core::SecretResolver& resolver, std::string_view label) {
    ResolvedSecret out;
    if (field.is_string()) {
        out.value = field.get<std::string>();
        return out;
    }
    // Null or discarded JSON means the field was not set, which deserves no warning.
    if (field.is_null() || field.is_discarded()) return out;
    if (const auto name = secretReferenceName(field)) {
        out.isReference = true;
        if (!resolver) {
            out.warning = fmt::format("{} references secret '{}', but no secret store is wired.", label, *name);
            return out;
        }
        if (auto value = resolver(*name)) {
            out.value = std::move(*value);
        } else {
            out.warning = fmt::format(
                "{} references secret '{}', which arvane_secrets.json does not hold. Treating it as "
                "unset. This is what a backup restored onto a different gateway looks like \xE2\x80\x94 "
                "re-enter the credential to store it here.",
                label, *name);
        }
        return out;
    }
    // The message gives only the JSON type and not the content, so a credential put in the wrong
    // shape does not reach the log. An object with two members ends up here as "object".
    out.warning = fmt::format(
        "{} is neither a string nor a {{\"secret\": \"<name>\"}} reference (found a JSON {}). "
        "Treating it as unset.",
        label, jsonTypeName(field));
    return out;
}

ResolvedSecret resolveSecretFieldAt(const json& stored, const std::optional<std::string>& incoming,
                                    const core::SecretResolver& resolver, std::string_view label) {
    // A typed value, even an empty one, takes precedence over the stored field; the mask or no
    // value at all means the user left it as it was.
    if (incoming && *incoming != kCredentialMask) {
        ResolvedSecret out;
        out.value = *incoming;
        return out;
    }
    return resolveSecretRef(stored, resolver, label);
}

// Returns what the document should hold for the field. No value or the mask keeps the credential,
// an empty string clears it, and other text replaces it. The caller must write the result back,
// since the store may already have changed.
json storeCredentialField(const json& existing, const std::optional<std::string>& incoming, std::string_view secretName,
                          core::ISecretStore* store) {
    const auto referenced = secretReferenceName(existing);
    if (!incoming || *incoming == kCredentialMask) {
        if (referenced) return existing;
        if (existing.is_null()) return json("");
        if (isNonEmptyString(existing)) {
            if (store == nullptr) return existing;  // unchanged: nothing new lands in clear
            // An unchanged credential still in clear text moves to the store on this save. It is
            // stored before the reference is made, so if the store throws, no reference to a
            // missing entry is returned.
            store->put(secretName, existing.get_ref<const std::string&>());
            return makeSecretReference(secretName);
        }
        return existing;
    }
    if (incoming->empty()) {
        // The name already referenced is the one removed, as it can differ from `secretName`.
        if (store != nullptr) store->remove(referenced ? std::string_view(*referenced) : secretName);
        return json("");
    }
    if (store == nullptr) {
        // Throwing keeps a new credential from being written to the document in clear text.
        throw std::runtime_error("no secret store is available, so the credential cannot be stored; it was not saved");
    }
    // A field that already refers to a secret keeps its name, so a new value overwrites the old
    // entry instead of leaving it orphaned under another name.
    const std::string target = referenced ? *referenced : std::string(secretName);
    store->put(target, *incoming);
    return makeSecretReference(target);
}

std::optional<std::string> firstCleartextCredential(const json& doc) {
    if (!doc.is_object()) return std::nullopt;
    // A section added here or checked below must also go into kSections in
    // firstCleartextCredentialInText, or the text scan will pass over it.
    constexpr std::pair<const char*, const char*> kSectionFields[] = {{"smtp", "password"},
                                                                      {"maps", "apiKey"},
                                                                      {"maps", "googleApiKey"},
                                                                      {"sms", "authToken"},
                                                                      {"sso", "clientSecret"}};
    for (const auto& [section, field] : kSectionFields) {
        if (sectionFieldIsCleartext(doc, section, field)) return std::string(section) + "." + field;
    }
    if (const json* h = member(doc, "historian"); h != nullptr && h->is_object()) {
        if (const json* conns = member(*h, "connections"); conns != nullptr && conns->is_array()) {
            for (std::size_t i = 0; i < conns->size(); ++i) {
                if (const json* p = member((*conns)[i], "password"); p != nullptr && isNonEmptyString(*p)) {
                    // Indexes count from zero, so the second connection is reported as
                    // "historian.connections[1].password".
                    return "historian.connections[" + std::to_string(i) + "].password";
                }
            }
        }
        if (const json* p = member(*h, "dbPassword"); p != nullptr && isNonEmptyString(*p)) {
            return std::string("historian.dbPassword");
        }
    }
    if (const json* devices = member(doc, "deviceConnections"); devices != nullptr && devices->is_array()) {
        for (std::size_t i = 0; i < devices->size(); ++i) {
            const json* sec = member((*devices)[i], "security");
            if (sec == nullptr || !sec->is_object()) continue;
            if (const json* p = member(*sec, "password"); p != nullptr && isNonEmptyString(*p)) {
                return "deviceConnections[" + std::to_string(i) + "].security.password";
            }
        }
    }
    return std::nullopt;
}

namespace {

// Reading past a JSON value without building it: strings (with their
// escapes), nested objects and arrays, and scalars. npos when the text ends
// first or a value cannot start here. Only the shape is followed; the
// sections kept are parsed, and checked, in full.
std::size_t skipString(std::string_view text, std::size_t at) {
    // `at` starts on the opening quote. The character after a backslash is stepped over, so an
    // escaped quote does not end the string.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return std::string_view::npos;
}

std::size_t skipValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '"') return skipString(text, at);
    if (text[at] == '{' || text[at] == '[') {
        // Braces and brackets share one counter, and those inside strings are skipped with the
        // string. In {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9, just past the last
        // brace.
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skipString(text, at);
                if (at == std::string_view::npos) return at;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return at + 1;
            ++at;
        }
        return std::string_view::npos;
    }
    // A scalar runs up to the next separator. Text ending first gives npos, which is right inside
    // an object, where at least a closing brace must follow.
    const std::size_t end = text.find_first_of(",}] \t\r\n", at);
    return end == at ? std::string_view::npos : end;
}

// Returns the text's size and not npos at the end, so callers can test the position with one
// comparison.
std::size_t skipSpace(std::string_view text, std::size_t at) {
    const std::size_t next = text.find_first_not_of(" \t\r\n", at);
    return next == std::string_view::npos ? text.size() : next;
}

}  // namespace

// Walks the top-level members and builds only the listed sections, which spares parsing the rest
// of a large document. Text whose shape breaks off gives nullopt, the same as finding nothing, so
// the result says nothing about whether the text is valid JSON.
std::optional<std::string> firstCleartextCredentialInText(std::string_view text) {
    // The top-level members firstCleartextCredential reads.
    static constexpr std::string_view kSections[] = {"smtp", "maps", "sms", "sso", "historian", "deviceConnections"};
    std::size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != '{') {
        // Text that does not open with a brace, such as one led by a byte order mark, is parsed
        // whole, without exceptions.
        const json doc = json::parse(text, nullptr, false, false);
        return doc.is_discarded() ? std::nullopt : firstCleartextCredential(doc);
    }
    json kept = json::object();
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == '}') return std::nullopt;
    while (at < text.size()) {
        if (text[at] != '"') return std::nullopt;
        const std::size_t keyEnd = skipString(text, at);
        if (keyEnd == std::string_view::npos) return std::nullopt;
        const json key = json::parse(text.substr(at, keyEnd - at), nullptr, false, false);
        if (!key.is_string()) return std::nullopt;
        at = skipSpace(text, keyEnd);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        const std::size_t valueStart = skipSpace(text, at + 1);
        const std::size_t valueEnd = skipValue(text, valueStart);
        if (valueEnd == std::string_view::npos) return std::nullopt;
        const auto& name = key.get_ref<const std::string&>();
        if (std::find(std::begin(kSections), std::end(kSections), name) != std::end(kSections)) {
            json value = json::parse(text.substr(valueStart, valueEnd - valueStart), nullptr, false, false);
            if (value.is_discarded()) return std::nullopt;
            // A repeated key replaces the earlier value, as it does when the whole document is
            // parsed.
            kept[name] = std::move(value);
        }
        at = skipSpace(text, valueEnd);
        if (at >= text.size()) return std::nullopt;
        if (text[at] == '}') break;
        if (text[at] != ',') return std::nullopt;
        at = skipSpace(text, at + 1);
    }
    return firstCleartextCredential(kept);
}

bool configHoldsCleartextCredential(const json& doc) { return firstCleartextCredential(doc).has_value(); }

std::string slugifySecretName(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (out.empty() || out.back() != '-') {
            out.push_back('-');
        }
    }
    // Dashes at both ends are trimmed; text with no letter or digit leaves nothing else, hence the
    // fixed name.
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "unnamed";
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// With "plc" and "plc-2" taken, "plc" becomes "plc-3". The result is not added to `taken`, so a
// caller naming several secrets must insert each one itself.
std::string uniqueSecretName(std::string_view base, const std::set<std::string>& taken) {
    std::string candidate(base);
    for (int n = 2; taken.count(candidate) != 0; ++n) candidate = fmt::format("{}-{}", base, n);
    return candidate;
}

}  // namespace arvane::core
