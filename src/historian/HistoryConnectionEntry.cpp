#include "historian/HistoryConnectionEntry.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "core/config/ProjectConfig.h"
#include "core/config/SecretReference.h"
#include "historian/HistorianFactory.h"
#include "historian/IHistorianBackend.h"

namespace arvane::historian::entries {
namespace {

constexpr std::size_t kMaxPathBytes = 1024;

std::string text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool validTlsText(const std::string& t) { return t == "off" || t == "prefer" || t == "require" || t == "verify-full"; }

}  // namespace

bool isKnownBackend(const std::string& backend) { return historian::isKnownHistoryBackend(backend); }

std::string validateConnectionTls(const nlohmann::json& body) {
    if (!body.is_object()) return {};
    if (const auto it = body.find("tls"); it != body.end()) {
        if (!it->is_string() || !validTlsText(it->get<std::string>())) {
            return "Field 'tls' must be one of: off, prefer, require, verify-full";
        }
    }
    if (const auto it = body.find("tlsCaPath"); it != body.end()) {
        if (!it->is_string()) return "Field 'tlsCaPath' must be a string";
        const std::string path = it->get<std::string>();
        if (path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) {
            return "Field 'tlsCaPath' is not a valid path";
        }
        std::error_code ec;
        if (!path.empty() && !std::filesystem::is_regular_file(path, ec)) {
            return "CA certificate file not found on the gateway: " + path;
        }
    }
    return {};
}

std::string validateSqlitePath(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("dbPath")) return {};
    const nlohmann::json& value = body["dbPath"];
    const std::string refusal = "Field 'dbPath' must be a relative file path inside the data directory";
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return refusal;
    return historian::resolveSqlitePath(value.get<std::string>(), "data") ? std::string() : refusal;
}

void copyConnectionTls(nlohmann::json& entry, const nlohmann::json& body, bool preferByDefault) {
    if (body.is_object() && body.contains("tls") && body["tls"].is_string()) {
        entry["tls"] = body["tls"];
    } else if (preferByDefault) {
        entry["tls"] = "prefer";
    }
    if (body.is_object() && body.contains("tlsCaPath") && body["tlsCaPath"].is_string()) {
        const std::string ca = body["tlsCaPath"].get<std::string>();
        if (ca.empty()) {
            entry.erase("tlsCaPath");
        } else {
            entry["tlsCaPath"] = ca;
        }
    }
}

std::string historianSecretName(const std::string& connectionName, const core::ISecretStore* store) {
    const std::string base = "historian-" + core::slugifySecretName(connectionName) + "-password";
    if (store == nullptr) return base;
    const auto names = store->list();
    return core::uniqueSecretName(base, std::set<std::string>(names.begin(), names.end()));
}

std::optional<std::string> storedPasswordSecretName(const nlohmann::json& list, const std::string& connectionName) {
    if (!list.is_array()) return std::nullopt;
    for (const auto& element : list) {
        if (text(element, "name") != connectionName) continue;
        if (!element.is_object() || !element.contains("password")) return std::nullopt;
        return core::secretReferenceName(element["password"]);
    }
    return std::nullopt;
}

core::HistorianConnectionSettings settingsFromEntry(const std::string& connectionName, const nlohmann::json& entry,
                                                    const core::ISecretStore* store) {
    core::HistorianConnectionSettings s;
    s.name = connectionName;
    s.backend = entry.contains("backend") ? text(entry, "backend") : "sqlite";
    if (s.backend == "sqlite") {
        s.dbPath = entry.contains("dbPath") ? text(entry, "dbPath") : connectionName + "_history.db";
        return s;
    }
    s.host = text(entry, "host");
    s.database = text(entry, "database");
    s.username = text(entry, "username");
    const auto port = entry.find("port");
    s.port = port != entry.end() && port->is_number_integer() ? port->get<std::int32_t>() : 0;
    s.tls = entry.contains("tls") && entry["tls"].is_string() ? entry["tls"].get<std::string>() : "prefer";
    s.tlsCaPath = text(entry, "tlsCaPath");
    const nlohmann::json password = entry.contains("password") ? entry["password"] : nlohmann::json();
    const core::ResolvedSecret resolved =
        core::resolveSecretRef(password, store ? store->resolver() : core::SecretResolver{},
                               "historian.connections[" + connectionName + "].password");
    if (!resolved.warning.empty()) {
        spdlog::warn("[HistorianController] {}", resolved.warning);
    } else {
        s.password = resolved.value;
    }
    return s;
}

std::unique_ptr<historian::IHistorianBackend> buildBackend(const std::string& connectionName,
                                                           const nlohmann::json& entry, const core::ISecretStore* store,
                                                           const std::filesystem::path& dataDir) {
    const core::HistorianConnectionSettings s = settingsFromEntry(connectionName, entry, store);
    if (!isKnownBackend(s.backend)) return nullptr;
    return historian::HistorianFactory::makeBackend(s, dataDir);
}

}  // namespace arvane::historian::entries
