#pragma once
// One history connection as the "historian"."connections" list of the
// gateway document holds it, and the rules the connection endpoints apply
// to it: TLS members, the backend names a new entry may use, where a SQLite
// file may live, the secret that keeps its password, and how a live backend
// is built from it.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {
struct HistorianConnectionSettings;
}

namespace arvane::historian {
class IHistorianBackend;
}

namespace arvane::historian::entries {

// The backend names the history builder knows, exactly (lower case).
bool isKnownBackend(const std::string& backend);

// The refusal text for the request's "tls" and "tlsCaPath" members, or empty
// when they are acceptable (absent members are).
std::string validateConnectionTls(const nlohmann::json& body);

// The refusal text for a SQLite "dbPath" (a relative path that stays inside
// the data directory), or empty.
std::string validateSqlitePath(const nlohmann::json& body);

// Copies the request's TLS members into a stored entry. Creation stores
// "prefer" when the request has no "tls"; an update keeps the stored one. An
// empty "tlsCaPath" removes the member.
void copyConnectionTls(nlohmann::json& entry, const nlohmann::json& body, bool preferByDefault);

// "historian-<slug>-password", made unique against the store's names.
std::string historianSecretName(const std::string& connectionName, const core::ISecretStore* store);

// The secret a stored entry's password refers to, for the first entry of the
// list with that name.
std::optional<std::string> storedPasswordSecretName(const nlohmann::json& list, const std::string& connectionName);

// The settings the historian factory builds a backend from; the password is
// resolved from the store (empty, with a warning, when it cannot be).
core::HistorianConnectionSettings settingsFromEntry(const std::string& connectionName, const nlohmann::json& entry,
                                                    const core::ISecretStore* store);

// A live, unopened backend for the entry; none for an unknown backend text.
std::unique_ptr<historian::IHistorianBackend> buildBackend(const std::string& connectionName,
                                                           const nlohmann::json& entry, const core::ISecretStore* store,
                                                           const std::filesystem::path& dataDir);

}  // namespace arvane::historian::entries
