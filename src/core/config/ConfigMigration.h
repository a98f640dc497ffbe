#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/ISecretStore.h"

namespace arvane::core {

class ConfigStore;

inline constexpr std::int32_t kCurrentSchemaVersion = 5;

struct MigrationOutcome {
    std::int32_t fromVersion = kCurrentSchemaVersion;
    std::int32_t toVersion = kCurrentSchemaVersion;
    bool changed = false;
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::string>> pendingSecrets;  // name, value
    std::optional<std::vector<std::pair<std::string, std::string>>> treeFiles;
};

// Either the outcome or an error text.
using MigrationResult = std::variant<MigrationOutcome, std::string>;

using Notes = std::vector<std::string>;

struct ConfigMigrationStep {
    using DocumentStep = std::function<void(nlohmann::json&, Notes&)>;
    using SecretStep = std::function<void(nlohmann::json&, Notes&, std::vector<std::pair<std::string, std::string>>&,
                                          const std::set<std::string>&, const core::SecretResolver&)>;
    using OutcomeStep = std::function<void(nlohmann::json&, Notes&, MigrationOutcome&)>;

    std::int32_t targetVersion;
    std::string description;
    std::variant<DocumentStep, SecretStep, OutcomeStep> step;
};

const std::vector<ConfigMigrationStep>& configMigrationTable();

std::int32_t configSchemaVersion(const nlohmann::json& document);
std::filesystem::path migrationBackupPath(const std::filesystem::path& file, std::int32_t fromVersion);

// Upgrades the gateway configuration file in place, after a backup, storing the
// extracted credentials in `store` first. Run before anything reads the file.
// A migration that may have written anything moves `config`'s write
// generation. `read`, when given, is the document as `config` loaded it from
// the file: a document at the current schema (or a newer one) is then judged
// from it, without reading the file again.
MigrationResult migrateConfigFile(const std::filesystem::path& file, core::ISecretStore* store, ConfigStore& config,
                                  const nlohmann::json* read = nullptr);

// `existingSecrets` lets the credential step reuse a secret that an earlier,
// interrupted attempt stored with the same value instead of adding another.
MigrationResult runMigrationSteps(nlohmann::json& document, const std::set<std::string>& takenSecretNames,
                                  const core::SecretResolver& existingSecrets = {});

// True for an object stamped with the current schema as an integer: a save
// writes it without migrating anything.
bool atCurrentSchema(const nlohmann::json& document);

// Brings a document that arrives through a save path (restore, version control,
// single-file write) to the current schema in memory: projects stay in the
// document, credentials move into `store`. Returns an error text when that is
// impossible (newer schema, a failing step, credentials without a store).
std::optional<std::string> migrateDocumentForSave(nlohmann::json& document, core::ISecretStore* store,
                                                  Notes* notes = nullptr);

// The steps (each turns schema n-1 into n).
void migrateDeviceAddressesToTags(nlohmann::json& document, Notes& notes);
void moveCredentialsToSecretStore(nlohmann::json& document, Notes& notes,
                                  std::vector<std::pair<std::string, std::string>>& pendingSecrets,
                                  const std::set<std::string>& takenSecretNames,
                                  const core::SecretResolver& existingSecrets = {});
void moveProjectsToFileTree(nlohmann::json& document, Notes& notes, MigrationOutcome& outcome);
std::int32_t convertReportShapesToBandY(nlohmann::json& document, Notes* notes);
bool setOriginCheckWarn(nlohmann::json& document);

std::int32_t migrateRestoredReportShapes(nlohmann::json& document, Notes* notes);
std::int32_t migrateRestoredOriginCheck(nlohmann::json& document);

}  // namespace arvane::core
