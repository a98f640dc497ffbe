#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ISecretStore.h"

namespace arvane::core {

class ConfigStore;

enum class ProjectConfigStatus : std::int32_t { Loaded = 0, Missing = 1, Unparseable = 2 };

struct ServerSettings {
    std::uint16_t port = 7070;
    std::uint16_t httpsPort = 0;
    std::string tlsCertPath;
    std::string tlsKeyPath;
    bool tlsDisable = false;
    bool httpDisable = false;
    std::string bindAddress = "0.0.0.0";
    bool devMode = false;
    std::string devOrigin = "http://localhost:5173";
    nlohmann::json allowedOrigins = nlohmann::json::array();
    nlohmann::json originCheck = nullptr;
    std::string webDistPath = "web/dist";
    double maxTagWritesPerSec = 0;
    std::int32_t maxSubscriptionsPerClient = 5000;
    std::int32_t tokenLifetimeMinutes = 30;
    std::int32_t refreshChainLifetimeHours = 12;
};

struct ScriptingSettings {
    bool sandbox = true;
    bool allowRawNonQuery = false;
    bool legacyImports = false;
    // Script host processes for one-off runs, and each host's address-space
    // budget; a value out of its range is refused for the default.
    static constexpr std::int32_t kMinHostProcesses = 2;
    static constexpr std::int32_t kMaxHostProcesses = 32;
    static constexpr std::int32_t kMinHostMemoryMb = 256;
    static constexpr std::int32_t kMaxHostMemoryMb = 8192;
    std::int32_t hostProcesses = 6;
    std::int32_t hostMemoryMb = 1024;
};

struct SmsSettings {
    std::string accountSid;
    std::string authToken;
    std::string fromNumber;
};

struct ProjectUser {
    std::string username;
    std::string passwordHash;
    std::string role = "Viewer";
};

struct SmtpSettings {
    std::string host;
    std::int32_t port = 587;
    std::string username;
    std::string password;
    std::string fromAddress;
    bool useTls = true;
};

struct HistorianConnectionSettings {
    std::string name;
    std::string backend = "sqlite";
    std::string host = "127.0.0.1";
    std::int32_t port = 0;
    std::string database = "arvane_history";
    std::string username;
    std::string password;
    std::string dbPath;
    std::string tls = "prefer";
    std::string tlsCaPath;
};

struct HistorianSettings {
    std::vector<HistorianConnectionSettings> connections;
    std::int32_t flushIntervalMs = 1000;
    std::int32_t retentionDays = 0;
    bool singleConnectionForm = false;
};

struct SsoRoleMapping {
    std::string group;
    std::string role;
};

struct SsoSettings {
    bool enabled = false;
    std::string displayName = "SSO";
    std::string issuer;
    std::string clientId;
    std::string clientSecret;
    std::string publicBaseUrl;
    std::vector<std::string> scopes{"openid", "profile", "email"};
    std::string usernameClaim = "preferred_username";
    std::string groupsClaim = "groups";
    std::vector<SsoRoleMapping> roleMappings;
    std::string defaultRole;
    std::string loginPresentation = "local";
    std::string idpCaCertPath;
};

// The typed, read-only view of a gateway document. Each reader reads the
// document afresh and fills every default. One instance serves one thread.
class ProjectConfig final {
public:
    ProjectConfig();
    ProjectConfig(nlohmann::json document, std::filesystem::path path);
    // Shares the document rather than copying it: at 100,000 tags a copy of
    // the project document costs tens of milliseconds.
    ProjectConfig(std::shared_ptr<const nlohmann::json> document, std::filesystem::path path);
    // A view of a document the caller keeps alive for as long as the view.
    static ProjectConfig over(const nlohmann::json& document);

    ProjectConfigStatus status() const noexcept { return status_; }
    const std::string& errorText() const noexcept { return errorText_; }
    const nlohmann::json& document() const noexcept { return *document_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    void setSecretResolver(core::SecretResolver resolver) { resolver_ = std::move(resolver); }

    ServerSettings serverSettings() const;
    ScriptingSettings scriptingSettings() const;
    SmsSettings smsSettings();
    std::vector<ProjectUser> users() const;
    SmtpSettings smtpSettings();
    HistorianSettings historianSettings();
    SsoSettings ssoSettings();

    std::string resolveSecretField(const nlohmann::json& section, std::string_view key,
                                   std::string_view label);
    void collectWarnings();
    std::vector<std::string> secretWarnings();

private:
    friend ProjectConfig loadProjectConfig(ConfigStore& store, const std::filesystem::path& path);

    ProjectConfigStatus status_ = ProjectConfigStatus::Missing;
    std::string errorText_;
    std::shared_ptr<const nlohmann::json> document_;  // never null
    std::filesystem::path path_;
    core::SecretResolver resolver_;
    std::vector<std::string> unresolvedSecretFields_;
};

// Read through `store`, so a save of it in flight is never seen half done.
ProjectConfig loadProjectConfig(ConfigStore& store, const std::filesystem::path& path);

}  // namespace arvane::core
