#pragma once
// What a configuration backup does with secrets: the policy section, the
// secret fields of the document, and the "secretsEnvelope" that carries the
// secrets sealed under a passphrase (PBKDF2-HMAC-SHA256, AES-256-GCM),
// left out, or in the clear.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {

enum class BackupSecretsMode : std::int32_t { Encrypt = 0, Exclude = 1, Plain = 2 };
enum class BackupSecretsResult : std::int32_t {
    Ok = 0,
    PassphraseRequired = 1,
    PassphraseTooShort = 2,
    PassphraseTooLong = 3,
    PassphraseWrong = 4,
    SecretsMalformed = 5,
    SecretsError = 6,
};

inline constexpr std::size_t kMinPassphraseLength = 8;
inline constexpr std::size_t kMaxPassphraseLength = 1024;
inline constexpr std::int64_t kSealIterations = 600000;

std::string backupSecretsModeName(BackupSecretsMode mode);
std::optional<BackupSecretsMode> parseBackupSecretsMode(const std::string& text);
// Encrypt unless the document says exactly otherwise.
BackupSecretsMode readBackupSecretsMode(const nlohmann::json& document);
std::optional<std::string> validateBackupPolicy(const nlohmann::json& section);

// JSON pointers of the fields holding a clear credential: the known secret
// fields, then every text member whose name reads as a credential.
std::vector<std::string> collectSecretFieldPointers(const nlohmann::json& document);
// A member name as one token of a JSON pointer ("~" as "~0", "/" as "~1").
std::string escapePointerToken(const std::string& token);
void collectSecretReferenceNames(const nlohmann::json& value, std::set<std::string>& names);

BackupSecretsResult sealBackupSecrets(nlohmann::json& document, BackupSecretsMode mode, const std::string& passphrase,
                                      const core::ISecretStore* store);
// The envelope taken out of the document (null when there was none).
BackupSecretsResult openBackupSecrets(nlohmann::json& document, const nlohmann::json& envelope,
                                      const std::string& passphrase, std::map<std::string, std::string>& secrets);

std::string backupSecretsAssociatedData(std::int64_t iterations);
std::optional<std::string> decodeBase64(const std::string& text);
std::string encodeBase64(const std::string& bytes);

// Status, text and code of a refusal; status 0 for Ok.
struct BackupSecretsRefusal {
    int status = 0;
    std::string text;
    std::string code;
};
BackupSecretsRefusal backupSecretsRefusal(BackupSecretsResult result);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipeString(std::string& text) noexcept;

}  // namespace arvane::core
