/*
 * Brings project documents from older schema versions up to the current one. `runSteps` takes a
 * document in memory through a table of steps, and its two main callers differ in what they do
 * around it. `migrateConfigFile` works on the file: it stores the extracted credentials, then
 * makes a backup, and only then writes the project tree and the file. `migrateDocumentForSave`
 * upgrades a document that is about to be saved and leaves the writing to its caller. A step that
 * fails is reported as text, before either of them has stored or written anything.
 */
#include "core/config/ConfigMigration.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/config/ConfigStore.h"
#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

// Rows must stay in ascending order of target version without gaps, because `runSteps` goes
// through them from top to bottom and counts on each one being one version further. The type of a
// step decides which arguments it is given.
const std::vector<ConfigMigrationStep>& configMigrationTable() {
    static const std::vector<ConfigMigrationStep> table{
        {1, "ADR-109: deviceConnections[].addresses[] -> device-bound tags",
         ConfigMigrationStep::DocumentStep(migrateDeviceAddressesToTags)},
        {2, "ADR-156: credentials -> arvane_secrets.json references",
         ConfigMigrationStep::SecretStep([](json& doc, Notes& notes,
                                            std::vector<std::pair<std::string, std::string>>& pending,
                                            const std::set<std::string>& taken, const core::SecretResolver& existing) {
             moveCredentialsToSecretStore(doc, notes, pending, taken, existing);
         })},
        {3, "ADR-156: projects[] -> projects/ file tree", ConfigMigrationStep::OutcomeStep(moveProjectsToFileTree)},
        {4, "report shapes: page-absolute Y -> band-local Y",
         ConfigMigrationStep::DocumentStep([](json& doc, Notes& notes) { convertReportShapesToBandY(doc, &notes); })},
        {5, "kordo.originCheck: \"warn\" for a config that predates the WebSocket Origin check",
         ConfigMigrationStep::DocumentStep([](json& doc, Notes& notes) {
             if (setOriginCheckWarn(doc)) {
                 notes.push_back(
                     "v5: kordo.originCheck set to \"warn\": browser WebSockets from an origin that "
                     "does not match this gateway are logged and still allowed, so an existing "
                     "reverse-proxy setup keeps working. Review Wendloria > Kordo Settings > Allowed "
                     "origins and switch it to Enforce.");
             }
         })},
    };
    return table;
}

// Reads the version leniently: a document that is no object, an absent stamp, one that is not a
// number and one below 1 all count as 0, so every step applies. Fractions are cut, so 4.9 gives 4,
// and a value beyond 32 bits is held at 2147483647 so that the cast stays in range.
std::int32_t configSchemaVersion(const json& doc) {
    if (!doc.is_object()) return 0;
    const auto it = doc.find("schemaVersion");
    if (it == doc.end() || !it->is_number()) return 0;
    const double v = std::trunc(it->get<double>());
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // up as 0.
    if (!(v > 0)) return 0;
    if (v > 2147483647.0) return 2147483647;
    return static_cast<std::int32_t>(v);
}

// The first free name wins: arvane.json at version 2 gives arvane.json.v2.bak, then
// arvane.json.v2.bak.1, then arvane.json.v2.bak.2. If the check itself fails, the candidate is
// returned as it is and the attempt to create it decides.
fs::path migrationBackupPath(const fs::path& file, std::int32_t fromVersion) {
    auto candidate = fs::path(file.string() + fmt::format(".v{}.bak", fromVersion));
    for (int n = 1;; ++n) {
        std::error_code ec;
        if (!fs::exists(candidate, ec) || ec) return candidate;
        candidate = fs::path(file.string() + fmt::format(".v{}.bak.{}", fromVersion, n));
    }
}

namespace {

std::string newerSchemaText(std::int32_t v) {
    return fmt::format(
        "project config declares schemaVersion {}, but this build of Arvane supports at most {}. The "
        "file was written by a newer Arvane; an older build cannot read it safely, because it would "
        "silently drop every field added since and then overwrite them the next time the config is "
        "saved. Upgrade Arvane, or restore a config from a version this build understands.",
        v, kCurrentSchemaVersion);
}

// Changes `doc` in place, so after an error it may be half migrated and must be thrown away.
// `migrateConfigFile` and `migrateDocumentForSave` therefore pass a document of their own.
MigrationResult runSteps(json& doc, const std::set<std::string>& taken, const core::SecretResolver& existing,
                         bool keepProjects) {
    MigrationOutcome outcome;
    const std::int32_t v = configSchemaVersion(doc);
    outcome.fromVersion = outcome.toVersion = v;
    if (v > kCurrentSchemaVersion) return newerSchemaText(v);
    if (v == kCurrentSchemaVersion) return outcome;
    if (!doc.is_object()) return std::string("project config root is not a JSON object");
    for (const auto& row : configMigrationTable()) {
        // Compared with the version the document came with, which stays fixed through the loop: a
        // version 2 document skips rows 1 and 2 and runs 3, 4 and 5.
        if (outcome.fromVersion >= row.targetVersion) continue;
        try {
            if (const auto* s = std::get_if<ConfigMigrationStep::DocumentStep>(&row.step)) {
                (*s)(doc, outcome.notes);
            } else if (const auto* s2 = std::get_if<ConfigMigrationStep::SecretStep>(&row.step)) {
                (*s2)(doc, outcome.notes, outcome.pendingSecrets, taken, existing);
            } else if (keepProjects) {
                // A save splits the projects itself; only their reports need the
                // conversion that the file-tree step would have applied.
                convertReportShapesToBandY(doc, &outcome.notes);
            } else {
                std::get<ConfigMigrationStep::OutcomeStep>(row.step)(doc, outcome.notes, outcome);
            }
        } catch (const std::exception& e) {
            return fmt::format(
                "migrating project config from schema v{} failed at v{}: {}. The config was not "
                "modified on disk.",
                outcome.fromVersion, outcome.toVersion + 1, e.what());
        }
        // Advanced only after the step has returned, so the error text above can name the failing
        // one: a version 2 document that breaks in its first step is reported as failed at v3.
        outcome.toVersion = row.targetVersion;
    }
    doc["schemaVersion"] = kCurrentSchemaVersion;
    outcome.toVersion = kCurrentSchemaVersion;
    outcome.changed = true;
    return outcome;
}

// Copies the original byte for byte into a new owner-only file; never replaces one.
std::error_code writeBackup(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return std::make_error_code(std::errc::io_error);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    // O_EXCL makes the open fail if the name was taken after `migrationBackupPath` looked, and
    // O_NOFOLLOW refuses a symbolic link. Mode 0600 matters because the copy can still hold the
    // credentials that the migration moves out of the config.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop goes on from `done`. A call
        // interrupted by a signal is repeated and does not count as a failure.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before `close`, which may overwrite errno.
            const std::error_code ec{errno, std::generic_category()};
            ::close(fd);
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    // The backup counts as made only once it has been flushed, since the caller goes on to
    // overwrite the config.
    const bool synced = ::fsync(fd) == 0;
    const std::error_code ec = synced ? std::error_code{} : std::error_code{errno, std::generic_category()};
    ::close(fd);
    return ec;
}

// Strict handling makes `dump` throw on a string that is not valid UTF-8 instead of replacing its
// bytes. The text is complete before `atomicWriteFile` is called, so such a document does not
// reach the target file.
std::string migratedText(const json& doc) { return doc.dump(2, ' ', false, json::error_handler_t::strict); }

void logNotes(const Notes& notes) {
    for (const auto& note : notes) {
        // Notes carry no severity of their own; this prefix decides the log level, so a step that
        // wants a warning must start its note with it.
        if (note.rfind("WARNING", 0) == 0) {
            spdlog::warn("[ConfigMigration] {}", note);
        } else {
            spdlog::info("[ConfigMigration] {}", note);
        }
    }
}

}  // namespace

// Works directly on the caller's document. Pending secrets are not stored and tree files are not
// written; both are left in the outcome for the caller to deal with.
MigrationResult runMigrationSteps(json& doc, const std::set<std::string>& taken, const core::SecretResolver& existing) {
    return runSteps(doc, taken, existing, false);
}

MigrationResult migrateConfigFile(const fs::path& file, core::ISecretStore* store, ConfigStore& config,
                                  const json* read) {
    const std::string path = file.string();
    std::error_code ec;
    const auto status = fs::status(file, ec);
    // A file that is not there, or whose status cannot be read, gives an empty outcome and not an
    // error.
    if (ec || !fs::exists(status)) return MigrationOutcome{};

    // The steps see nothing of a document at the current schema but its
    // version, which the loaded document carries as the file does (the
    // project tree adds only projects). Parsing a large file again would
    // cost as much as the first read.
    if (read != nullptr && read->is_object() && configSchemaVersion(*read) >= kCurrentSchemaVersion) {
        const std::int32_t v = configSchemaVersion(*read);
        // A newer version has to be refused here too, since this shortcut goes round the check in
        // `runSteps`.
        if (v > kCurrentSchemaVersion) return newerSchemaText(v);
        return MigrationOutcome{};
    }

    json doc;
    {
        const auto text = readConfigText(file);
        if (!text) return fmt::format("could not open '{}'", path);
        try {
            doc = json::parse(*text, nullptr, true, false);
        } catch (const std::exception& e) {
            return fmt::format("could not parse '{}': {}", path, e.what());
        }
    }

    // Gathered before the steps run, because the credentials step is given the names already in
    // use and a way to look up their values. Without a store both stay empty and the steps run all
    // the same; that becomes a problem only if credentials turn up.
    std::set<std::string> taken;
    core::SecretResolver existing;
    if (store != nullptr) {
        for (auto& name : store->list()) taken.insert(std::move(name));
        existing = store->resolver();
    }
    auto result = runSteps(doc, taken, existing, false);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    auto outcome = std::get<MigrationOutcome>(std::move(result));
    if (!outcome.changed) return outcome;

    if (!outcome.pendingSecrets.empty()) {
        // Not treated as an error: the migrated document is dropped, the file stays as it was, and
        // the outcome reports the same version for from and to.
        if (store == nullptr) {
            MigrationOutcome abandoned;
            abandoned.fromVersion = abandoned.toVersion = outcome.fromVersion;
            abandoned.notes.push_back(
                fmt::format("WARNING: {} credential(s) in '{}' could not be moved to the secrets store because no "
                            "store is available in this context. The config was left at schema v{} and still "
                            "holds them in cleartext; start Kordo normally to complete the upgrade.",
                            outcome.pendingSecrets.size(), path, outcome.fromVersion));
            return abandoned;
        }
        // The secrets go in before the config is touched, so the file is not rewritten to refer to
        // a value that could not be stored. If a later `put` fails, the earlier ones stay in the
        // store while the config still holds every credential itself.
        for (const auto& [name, value] : outcome.pendingSecrets) {
            try {
                store->put(name, value);
            } catch (const std::exception& e) {
                return fmt::format("could not store credentials extracted from '{}': {}. The config was NOT modified.",
                                   path, e.what());
            }
        }
    }

    const fs::path backup = migrationBackupPath(file, outcome.fromVersion);
    if (const auto bec = writeBackup(file, backup)) {
        return fmt::format(
            "could not back up '{}' to '{}' before migrating: {}. Refusing to modify the config "
            "without a recoverable copy.",
            path, backup.string(), bec.message());
    }

    // From here on something may reach the disk, so caches must look again.
    struct GenerationBump {
        ConfigStore& config;
        // Done in a destructor so that each way out below counts, refusals and write errors
        // included, as some files may have been written by then.
        ~GenerationBump() { config.noteWrite(); }
    } bumpOnExit{config};

    const auto writeWhole = [](const fs::path& p, const json& value) { atomicWriteFile(p, migratedText(value), true); };
    const fs::path root = projectTreeRoot(file);
    try {
        bool written = false;
        if (outcome.treeFiles) {
            std::vector<TreeFile> files;
            for (const auto& [p, content] : *outcome.treeFiles) {
                // The outcome's paths begin with "projects/", while `commit` takes that directory
                // as an argument of its own, so the nine characters are cut: "projects/a/b.json"
                // becomes "a/b.json".
                files.push_back(TreeFile{p.substr(std::string_view("projects/").size()), content});
            }
            // The tree is committed before the config file is rewritten, so a refusal leaves a
            // config that still has its projects inside.
            if (auto refusal = StagingArea::commit(root, "projects", files)) {
                return fmt::format(
                    "could not write the project tree beside '{}': {}. The config was NOT modified; "
                    "a copy is at '{}'.",
                    path, *refusal, backup.string());
            }
        } else if (outcome.fromVersion >= 3) {
            // From version 3 on the projects live in the tree and not in the file, so the steps
            // above had no reports to convert. They are read from the tree and converted here.
            auto read = ProjectFileTree::read(file, readGatewayFile);
            if (!read) {
                return fmt::format(
                    "could not read the project tree beside '{}' to migrate its reports: {}. The "
                    "config was NOT modified; a copy is at '{}'.",
                    path, read.error(), backup.string());
            }
            json merged = std::move(read).value();
            if (convertReportShapesToBandY(merged, &outcome.notes) > 0) {
                json copy = doc;
                // Only the projects come from `merged`. Everything else is taken from `doc`,
                // because `merged` was read from disk and has not been through the steps.
                copy["projects"] = merged["projects"];
                auto w = ProjectFileTree::write(file, copy, writeWhole);
                // Thrown so that the handler below reports it in the same way as a failed write of
                // the file.
                if (!w) throw std::runtime_error(w.error());
                written = true;
            }
        }
        // Skipped when `ProjectFileTree::write` was already given the whole document. After a
        // committed tree, or when no report needed converting, the config file is still to be
        // written.
        if (!written) writeWhole(file, doc);
    } catch (const std::exception& e) {
        return fmt::format(
            "migrated '{}' in memory but could not write it back: {}. The original is intact, and a "
            "copy is at '{}'.",
            path, e.what(), backup.string());
    }

    spdlog::info("[ConfigMigration] Migrated '{}' from schema v{} to v{}. Backup: '{}'.", path, outcome.fromVersion,
                 outcome.toVersion, backup.string());
    return outcome;
}

// Stricter than `configSchemaVersion`: the stamp must be stored as an integer, so 5.0 gives false
// although it reads as version 5.
bool atCurrentSchema(const json& doc) {
    if (!doc.is_object()) return false;
    const auto schema = doc.find("schemaVersion");
    return schema != doc.end() && schema->is_number_integer() && configSchemaVersion(doc) == kCurrentSchemaVersion;
}

// An empty result means the save may go on; a text is the reason to refuse it. `doc` is replaced
// only at the very end, so after a refusal the caller still has the document it passed in.
std::optional<std::string> migrateDocumentForSave(json& doc, core::ISecretStore* store, Notes* notesOut) {
    if (!doc.is_object()) return std::nullopt;  // the tree writer refuses it
    if (atCurrentSchema(doc)) return std::nullopt;
    std::set<std::string> taken;
    core::SecretResolver existing;
    if (store != nullptr) {
        for (auto& name : store->list()) taken.insert(std::move(name));
        existing = store->resolver();
    }
    json work = doc;
    auto result = runSteps(work, taken, existing, true);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    auto& outcome = std::get<MigrationOutcome>(result);
    if (!outcome.pendingSecrets.empty()) {
        // Refuses the save, whereas `migrateConfigFile` in the same case leaves its file alone and
        // returns normally.
        if (store == nullptr) {
            return fmt::format(
                "the document is at schema v{} and holds {} credential(s) in cleartext, but no secret "
                "store is available to move them into; it was not saved",
                outcome.fromVersion, outcome.pendingSecrets.size());
        }
        for (const auto& [name, value] : outcome.pendingSecrets) {
            try {
                store->put(name, value);
            } catch (const std::exception& e) {
                return fmt::format("could not store the document's credentials: {}; it was not saved", e.what());
            }
        }
    }
    // `changed` is false when the version already reads as current and only its form was off.
    // `runSteps` then returned before its own stamping, so the integer is set here.
    if (!outcome.changed) work["schemaVersion"] = kCurrentSchemaVersion;  // 5.0 or "5" style stamps
    logNotes(outcome.notes);
    if (notesOut != nullptr) {
        // Appended, so notes the caller already has in the list are kept.
        notesOut->insert(notesOut->end(), outcome.notes.begin(), outcome.notes.end());
    }
    doc = std::move(work);
    return std::nullopt;
}

}  // namespace arvane::core
