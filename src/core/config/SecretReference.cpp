#include "core/config/SecretReference.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace arvane::core {

using nlohmann::json;

bool isSecretReference(const json& value) {
    if (!value.is_object() || value.size() != 1) return false;
    const auto it = value.find("secret");
    return it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::optional<std::string> secretReferenceName(const json& value) {
    if (!isSecretReference(value)) return std::nullopt;
    return value.at("secret").get<std::string>();
}

json makeSecretReference(std::string_view name) {
    return json{{"secret", std::string(name)}};
}

namespace {

const char* jsonTypeName(const json& v) {
    if (v.is_object()) return "object";
    if (v.is_array()) return "array";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    return "null";
}

bool isNonEmptyString(const json& v) {
    return v.is_string() && !v.get_ref<const std::string&>().empty();
}

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool sectionFieldIsCleartext(const json& doc, const char* section, const char* key) {
    const json* s = member(doc, section);
    if (s == nullptr || !s->is_object()) return false;
    const json* f = member(*s, key);
    return f != nullptr && isNonEmptyString(*f);
}

}  // namespace

ResolvedSecret resolveSecretRef(const json& field, const core::SecretResolver& resolver,
                                std::string_view label) {
    ResolvedSecret out;
    if (field.is_string()) {
        out.value = field.get<std::string>();
        return out;
    }
    if (field.is_null() || field.is_discarded()) return out;
    if (const auto name = secretReferenceName(field)) {
        out.isReference = true;
        if (!resolver) {
            out.warning = fmt::format("{} references secret '{}', but no secret store is wired.",
                                      label, *name);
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
    out.warning = fmt::format(
        "{} is neither a string nor a {{\"secret\": \"<name>\"}} reference (found a JSON {}). "
        "Treating it as unset.",
        label, jsonTypeName(field));
    return out;
}

ResolvedSecret resolveSecretFieldAt(const json& stored, const std::optional<std::string>& incoming,
                                    const core::SecretResolver& resolver, std::string_view label) {
    if (incoming && *incoming != kCredentialMask) {
        ResolvedSecret out;
        out.value = *incoming;
        return out;
    }
    return resolveSecretRef(stored, resolver, label);
}

json storeCredentialField(const json& existing, const std::optional<std::string>& incoming,
                          std::string_view secretName, core::ISecretStore* store) {
    const auto referenced = secretReferenceName(existing);
    if (!incoming || *incoming == kCredentialMask) {
        if (referenced) return existing;
        if (existing.is_null()) return json("");
        if (isNonEmptyString(existing)) {
            if (store == nullptr) return existing;  // unchanged: nothing new lands in clear
            store->put(secretName, existing.get_ref<const std::string&>());
            return makeSecretReference(secretName);
        }
        return existing;
    }
    if (incoming->empty()) {
        if (store != nullptr) store->remove(referenced ? std::string_view(*referenced) : secretName);
        return json("");
    }
    if (store == nullptr) {
        throw std::runtime_error(
            "no secret store is available, so the credential cannot be stored; it was not saved");
    }
    const std::string target = referenced ? *referenced : std::string(secretName);
    store->put(target, *incoming);
    return makeSecretReference(target);
}

std::optional<std::string> firstCleartextCredential(const json& doc) {
    if (!doc.is_object()) return std::nullopt;
    constexpr std::pair<const char*, const char*> kSectionFields[] = {
        {"smtp", "password"}, {"maps", "apiKey"}, {"maps", "googleApiKey"}, {"sms", "authToken"}, {"sso", "clientSecret"}};
    for (const auto& [section, field] : kSectionFields) {
        if (sectionFieldIsCleartext(doc, section, field)) return std::string(section) + "." + field;
    }
    if (const json* h = member(doc, "historian"); h != nullptr && h->is_object()) {
        if (const json* conns = member(*h, "connections"); conns != nullptr && conns->is_array()) {
            for (std::size_t i = 0; i < conns->size(); ++i) {
                if (const json* p = member((*conns)[i], "password"); p != nullptr && isNonEmptyString(*p)) {
                    return "historian.connections[" + std::to_string(i) + "].password";
                }
            }
        }
        if (const json* p = member(*h, "dbPassword"); p != nullptr && isNonEmptyString(*p)) {
            return std::string("historian.dbPassword");
        }
    }
    if (const json* devices = member(doc, "deviceConnections");
        devices != nullptr && devices->is_array()) {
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

std::optional<std::string> firstCleartextCredentialInText(std::string_view text) {
    // The top-level members firstCleartextCredential reads.
    static constexpr std::string_view kSections[] = {"smtp", "maps", "sms", "sso", "historian", "deviceConnections"};
    const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
        if (depth != 1 || event != json::parse_event_t::key || !parsed.is_string()) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        return std::find(std::begin(kSections), std::end(kSections), key) != std::end(kSections);
    };
    const json doc = json::parse(text.begin(), text.end(), keep, false, false);
    if (doc.is_discarded()) return std::nullopt;
    return firstCleartextCredential(doc);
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
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "unnamed";
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

std::string uniqueSecretName(std::string_view base, const std::set<std::string>& taken) {
    std::string candidate(base);
    for (int n = 2; taken.count(candidate) != 0; ++n) candidate = fmt::format("{}-{}", base, n);
    return candidate;
}

}  // namespace arvane::core
