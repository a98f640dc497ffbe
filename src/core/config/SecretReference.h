#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/ISecretStore.h"

namespace arvane::core {

// What a feature gets out of a credential field.
struct ResolvedSecret {
    std::string value;         // empty when unset or unresolvable
    bool isReference = false;  // the field was a well-formed {"secret": name}
    std::string warning;       // empty when all is well
};

// The text a client shows in place of a stored credential ("•••"), and sends
// back to mean "keep what is stored".
inline constexpr std::string_view kCredentialMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

bool isSecretReference(const nlohmann::json& value);
std::optional<std::string> secretReferenceName(const nlohmann::json& value);
nlohmann::json makeSecretReference(std::string_view name);

ResolvedSecret resolveSecretRef(const nlohmann::json& field, const core::SecretResolver& resolver,
                                std::string_view label);
ResolvedSecret resolveSecretFieldAt(const nlohmann::json& stored, const std::optional<std::string>& incoming,
                                    const core::SecretResolver& resolver, std::string_view label);

// Applies a credential sent by a client to the stored field and returns the
// field's new content. Credentials are never kept in clear: without a store,
// any change that would leave a plain credential in the document throws
// std::runtime_error and the caller must not save.
nlohmann::json storeCredentialField(const nlohmann::json& existing, const std::optional<std::string>& incoming,
                                    std::string_view secretName, core::ISecretStore* store);

bool configHoldsCleartextCredential(const nlohmann::json& document);
// Where the first credential kept in clear sits ("smtp.password",
// "historian.connections[0].password"); nothing when every one is a reference.
std::optional<std::string> firstCleartextCredential(const nlohmann::json& document);
// The same for a document's text, of which only the sections that may hold a
// credential are parsed: the other members (a large project's tags) are read
// past by their shape, not built. Nothing for text whose shape is broken or
// whose kept sections do not parse.
std::optional<std::string> firstCleartextCredentialInText(std::string_view text);

std::string slugifySecretName(std::string_view text);
std::string uniqueSecretName(std::string_view base, const std::set<std::string>& taken);

}  // namespace arvane::core
