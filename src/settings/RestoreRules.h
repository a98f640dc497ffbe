#pragma once
// The rules of taking a backup back: reading the request, the checks that
// need no stored state, the caller's ceilings, the section merges against
// the stored document, and the secrets (masks, references, which opened
// secrets to write). Pure: no lock, no save, no service.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/SsoSettingsRules.h"

namespace arvane::settings {

inline constexpr std::int64_t kSupportedBackupSchema = 5;

// What the body of a restore holds once unwrapped.
struct RestoreRequest {
    nlohmann::json document;
    std::string passphrase;
    nlohmann::json vyra;      // null when the backup had none
    nlohmann::json envelope;  // null when the backup had none
};
// Takes the document, passphrase and restore-only members out of the body;
// the passphrase inside `body` is overwritten with zeros.
RestoreRequest takeRestoreRequest(nlohmann::json& body);

bool isKnownTopLevelKey(const std::string& key);
// The 400 text of the checks that need no stored state; none when they pass.
std::optional<std::string> checkRestoreDocument(const nlohmann::json& document);
std::optional<std::string> checkBackupShape(const nlohmann::json& document);
// The sections checked with the rules of their own save routes (notification,
// sso, smtp, sms, the historian's SQLite paths): the first refusal.
std::optional<std::string> checkRestoredSections(const nlohmann::json& document);

// A refusal of the merge: nothing is written. `auditTarget` is set for the
// ceilings, which are audited.
struct RestoreRefusal {
    int status = 400;
    std::string text;
    std::string auditTarget;
};

// What the merge tells the reply.
struct RestoreOutcome {
    std::vector<std::string> kept;
    std::vector<std::string> refused;
    std::vector<std::string> restartSections;
    std::vector<std::string> reentry;
};

// What the caller may change beyond KordoConfig.
struct RestoreCaller {
    std::string username;
    bool admin = false;
    // Without an authentication manager no ceiling applies.
    bool judged = false;
    bool designer = false;
    bool aiAdmin = false;
    settings::SsoRoleJudge sso;  // sso.canManageUsers: the caller holds UserManagement
};

// Sets every clear secret field to the mask (callers who are not Admin).
void maskSecretFields(nlohmann::json& document);
// Masks take the stored value at the same place; the rest are removed and
// listed for re-entry.
void resolveMaskedSecrets(nlohmann::json& restored, const nlohmann::json& current, std::vector<std::string>& reentry);
// JSON pointer of every secret reference, with the name it holds.
std::map<std::string, std::string> collectSecretReferencePointers(const nlohmann::json& document);
// References that the stored document does not hold at the same place are
// removed and listed for re-entry: a caller who is not Admin cannot point a
// field at a secret they were never given.
void stripForeignSecretReferences(nlohmann::json& restored, const nlohmann::json& current,
                                  std::vector<std::string>& reentry);
// The opened secrets to write; the others are appended to `kept`.
std::map<std::string, std::string> selectSecretsToRestore(const std::map<std::string, std::string>& opened,
                                                          const nlohmann::json& restored, const nlohmann::json& current,
                                                          std::vector<std::string>& kept);

// Project material, backup policy and the ceilings, in this order.
std::optional<RestoreRefusal> applyRestoreCeilings(nlohmann::json& restored, const nlohmann::json& current,
                                                   const RestoreCaller& caller, RestoreOutcome& outcome);
// Users, historian connections, legacy pages, migrations, inherited
// defaults and restart detection, in this order.
std::optional<RestoreRefusal> applyRestoreSectionRules(nlohmann::json& restored, const nlohmann::json& current,
                                                       RestoreOutcome& outcome);

}  // namespace arvane::settings
