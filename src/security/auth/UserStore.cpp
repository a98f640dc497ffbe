/*
 * Keeps roles, accounts, single sign-on names and two-step records in memory and mirrors them in
 * one JSON file. load() fills the maps; after that a typical change takes mutex_ exclusively,
 * edits a map, has writeFile() write the whole document, and undoes the edit if that fails, so
 * memory and file agree. importUser() is the exception and leaves writing to save(). Helpers such
 * as writeFile(), refuseIfCorrupt() and sameMfaRecord() take no lock and need the caller's. Once a
 * file is marked corrupt, nothing is written over it.
 */
#include "security/auth/UserStore.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "core/base/StorageFull.h"
#include "security/CryptoUtils.h"
#include "security/auth/AccountNames.h"
#include "security/auth/AuthManagerDetail.h"

namespace arvane::security::auth {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace auth_detail;

namespace {

// Any name without a branch of its own gets the Viewer set. Admin is built from allCapabilities(),
// so a newly added capability reaches it by itself, while the other sets have to be extended by
// hand. The references stay valid for the whole run because the sets are static.
const CapabilitySet& builtInSet(std::string_view role) {
    using C = Capability;
    static const CapabilitySet admin(allCapabilities().begin(), allCapabilities().end());
    static const CapabilitySet developer = {C::DesignerAccess, C::DeviceStatusRead, C::TagWrite,
                                            C::HistoryRead,    C::RuntimeAccess,    C::ReportView,
                                            C::ReportManage,   C::SourceControl,    C::AiUse};
    static const CapabilitySet operatorSet = {C::TagWrite, C::HistoryRead, C::RuntimeAccess, C::ReportView};
    static const CapabilitySet viewer = {C::HistoryRead, C::RuntimeAccess, C::ReportView};
    if (role == "Admin") return admin;
    if (role == "Developer") return developer;
    if (role == "Operator") return operatorSet;
    return viewer;
}

// Must agree with the branches of builtInSet(): a name added only here would be installed with the
// Viewer set.
constexpr std::string_view kBuiltInRoles[] = {"Admin", "Developer", "Operator", "Viewer"};

bool isBuiltInRole(std::string_view name) {
    for (auto r : kBuiltInRoles)
        if (r == name) return true;
    return false;
}

// Faults of the users file that make it unusable.
struct UsersFileFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A time member of the cut-off pair: integer, or a number cut to its integer part.
std::int64_t timeMember(const json& obj, const char* key) {
    const auto it = obj.find(key);
    // A missing member counts as 0, which readCutoff() takes as "no cut-off". A member that is
    // present but null is a fault.
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    throw UsersFileFault(std::string("'") + key + "' is not a number");
}

// Milliseconds win when present. A file with seconds only is rounded up to the end of that second:
// 1700000000 becomes 1700000000.999, so a token issued at .400 of the same second is still
// refused. Both members are read first, so a wrong type in either is a fault even when the other
// would decide.
SysTime readCutoff(const json& obj, const char* secondsKey, const char* millisKey) {
    const std::int64_t ms = timeMember(obj, millisKey);
    const std::int64_t secs = timeMember(obj, secondsKey);
    if (ms > 0) return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::milliseconds(ms)));
    if (secs > 0)
        return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::milliseconds(999)));
    return SysTime{};
}

void writeCutoff(json& obj, const char* secondsKey, const char* millisKey, SysTime cutoff) {
    const auto since = cutoff.time_since_epoch();
    // An unset cut-off, the epoch, leaves no members in the file and so reads back as unset.
    if (since < std::chrono::seconds(1)) return;
    obj[secondsKey] = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The part below a millisecond is cut. Comparisons come out the same after a reload, since the
    // issue times in tokens are whole milliseconds or seconds.
    obj[millisKey] = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The fallback stands in for a missing member only. A null or a number under the key is a fault
// and makes the whole file count as corrupt.
std::string textMember(const json& obj, const char* key, const std::string& fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) throw UsersFileFault(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

// Missing members keep their defaults, but a wrong type throws. Skipping a damaged block would
// instead make mfaView() report the account as not enrolled.
MfaRecord readMfaBlock(const json& block) {
    if (!block.is_object()) throw UsersFileFault("an 'mfa' entry is not an object");
    MfaRecord r;
    if (const auto it = block.find("enrolledAtMs"); it != block.end()) {
        if (!it->is_number()) throw UsersFileFault("'enrolledAtMs' is not a number");
        r.enrolledAtMs = it->get<std::int64_t>();
    }
    r.secretName = textMember(block, "secretName", "");
    r.recoverySalt = textMember(block, "recoverySalt", "");
    if (const auto it = block.find("recoveryHashes"); it != block.end()) {
        if (!it->is_array()) throw UsersFileFault("'recoveryHashes' is not an array");
        for (const auto& h : *it) {
            if (!h.is_string()) throw UsersFileFault("'recoveryHashes' holds a value that is not a text");
            r.recoveryHashes.push_back(h.get<std::string>());
        }
    }
    if (const auto it = block.find("lastStep"); it != block.end()) {
        // A negative value must not reach the unsigned read: -1 would become 18446744073709551615,
        // a step no later code could exceed.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            throw UsersFileFault("'lastStep' is not a non-negative integer");
        r.lastStep = it->get<std::uint64_t>();
    }
    return r;
}

// The keys must stay the same as those readMfaBlock() looks for; a renamed one would read back as
// its default without any error.
json mfaBlock(const MfaRecord& r) {
    return json{{"enrolledAtMs", r.enrolledAtMs},
                {"secretName", r.secretName},
                {"recoverySalt", r.recoverySalt},
                {"recoveryHashes", r.recoveryHashes},
                {"lastStep", r.lastStep}};
}

// Only digits, T and Z, without colons, so the text can be part of a file name. gmtime_r fills a
// local structure rather than one shared between threads.
std::string utcStamp(SysTime now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Counts by the literal role name, not by capabilities: a custom role holding every capability is
// no Admin here. The caller holds mutex_.
std::size_t countAdmins(const std::unordered_map<std::string, UserRecord>& users) {
    std::size_t n = 0;
    for (const auto& [name, rec] : users)
        if (rec.role == "Admin") ++n;
    return n;
}

}  // namespace

// Roles other than Admin pass unchecked. For Admin all three capabilities must be in the new set;
// updateRole() relies on this so that the role cannot lose user management.
bool keepsAdminCoreCapabilities(std::string_view roleName, const CapabilitySet& caps) {
    if (roleName != "Admin") return true;
    return caps.count(Capability::KordoConfig) && caps.count(Capability::UserManagement) &&
           caps.count(Capability::AuditLogAccess);
}

// Does not read the file. The built-in roles are installed right away, so role checks work before
// load() and also when there is no file. An empty `clock` means the system clock.
UserStore::UserStore(std::string path, core::RenameFn rename, std::function<SysTime()> clock)
    : path_(std::move(path)), rename_(std::move(rename)), clock_(std::move(clock)) {
    installBuiltInRoles();
}

SysTime UserStore::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

// Takes no lock, as the constructor calls it before the object can be shared.
void UserStore::installBuiltInRoles() {
    for (auto name : kBuiltInRoles) roles_[std::string(name)] = builtInSet(name);
}

bool UserStore::corrupt() const {
    std::shared_lock lock(mutex_);
    return corrupt_;
}

std::size_t UserStore::userCount() const {
    std::shared_lock lock(mutex_);
    return users_.size();
}

// Writes the maps as they stand. Needed after importUser(), which changes memory only.
bool UserStore::save() {
    std::shared_lock lock(mutex_);
    return writeFile();
}

// Returns true when the change must be refused. The caller holds mutex_. Nothing in this file
// resets corrupt_, so the refusal lasts as long as the store object.
bool UserStore::refuseIfCorrupt(std::string_view action) const {
    if (!corrupt_) return false;
    spdlog::error(
        "[AuthManager] Refused {}: the users file '{}' is corrupt and will not be overwritten. Restore it from a "
        "backup and restart Kordo.",
        action, path_);
    return true;
}

// ---- the file -------------------------------------------------------------

void UserStore::load() {
    // Held to the end, because markCorrupt() and writeFile() are called from here and take no lock
    // themselves.
    std::unique_lock lock(mutex_);
    // Without a path the store lives in memory only; writeFile() then reports success without
    // writing.
    if (path_.empty()) return;
    std::error_code ec;
    const fs::path path(path_);
    const bool exists = fs::exists(path, ec);
    // A failed check must not pass for a missing file, since a missing file is taken as a fresh
    // install.
    if (ec) return markCorrupt("its existence could not be checked: " + ec.message());
    // No file is the normal first start: the built-in roles stay, there are no accounts, and the
    // store is not corrupt.
    if (!exists) return;

    std::ifstream in(path, std::ios::binary);
    if (!in) return markCorrupt("it could not be opened for reading");
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return markCorrupt("reading it failed");

    json doc;
    try {
        doc = json::parse(buffer.str());
    } catch (const json::exception& e) {
        return markCorrupt(std::string("it is not valid JSON (") + e.what() + ")");
    }
    if (!doc.is_object()) return markCorrupt("its top level is not a JSON object");
    // "users" is required, whereas "roles" may be missing, in which case the built-in roles apply.
    if (!doc.contains("users") || !doc["users"].is_array()) return markCorrupt("it has no 'users' array");
    if (doc.contains("roles") && !doc["roles"].is_array())
        return markCorrupt("its 'roles' entry is not an array");

    // Everything is read into local copies and moved into the members only after the last check,
    // so a fault halfway leaves the store as it was. The roles start from the built-in ones, over
    // which the stored entries are laid.
    auto roles = roles_;
    std::unordered_map<std::string, UserRecord> users;
    std::unordered_map<std::string, MfaRecord> mfa;
    std::unordered_set<std::string> federated;
    SysTime federatedCutoff{};
    std::unordered_set<std::string> deletedBuiltIns;
    std::size_t entryCount = 0;
    try {
        // Capability vocabulary: built-in capabilities the writer did not know
        // of are added to stored built-in roles; those it knew stay as stored.
        std::unordered_set<std::string> vocabulary;
        if (doc.contains("capabilityVocabulary") && doc["capabilityVocabulary"].is_array()) {
            for (const auto& v : doc["capabilityVocabulary"])
                if (v.is_string()) vocabulary.insert(v.get<std::string>());
        } else {
            // A file without a vocabulary is taken to come from a writer that knew the
            // capabilities up to ReportManage. This depends on the order of the enum: a new
            // capability has to come after ReportManage, or it would count as known and never be
            // added to stored roles.
            for (int i = 0; i <= static_cast<int>(Capability::ReportManage); ++i)
                vocabulary.insert(capabilityName(static_cast<Capability>(i)));
        }
        std::unordered_set<std::string> storedRoleNames;
        if (doc.contains("roles")) {
            for (const auto& entry : doc["roles"]) {
                if (!entry.is_object()) throw UsersFileFault("a role entry is not an object");
                const std::string name = textMember(entry, "name", "");
                // An entry without a name is skipped, while one that is not an object is a fault.
                if (name.empty()) continue;
                storedRoleNames.insert(name);
                CapabilitySet set;
                if (const auto caps = entry.find("capabilities"); caps != entry.end() && caps->is_array()) {
                    // Names that parseCapability() does not know are passed over, so a role still
                    // loads when one of its capabilities is unknown here.
                    for (const auto& c : *caps)
                        if (c.is_string())
                            if (auto cap = parseCapability(c.get<std::string>())) set.insert(*cap);
                }
                if (const auto existing = roles.find(name); existing != roles.end()) {
                    // Suppose the built-in Operator has a capability X that the stored Operator
                    // lacks. If the vocabulary lists X, it was withheld on purpose and stays out;
                    // if not, the writer could not have known it and it is added. A custom role
                    // has no earlier set to compare with and stays as stored.
                    for (Capability c : existing->second)
                        if (!vocabulary.count(capabilityName(c))) set.insert(c);
                }
                roles[name] = std::move(set);
            }
        }
        if (const auto del = doc.find("deletedBuiltInRoles"); del != doc.end() && del->is_array()) {
            for (const auto& d : *del) {
                if (!d.is_string()) continue;
                const std::string name = d.get<std::string>();
                // Repeats an earlier deletion, because the constructor has installed the role
                // again. Admin cannot be removed this way, and a role that also has a stored entry
                // is kept.
                if (name != "Admin" && isBuiltInRole(name) && !storedRoleNames.count(name)) {
                    roles.erase(name);
                    deletedBuiltIns.insert(name);
                }
            }
        }
        for (const auto& entry : doc["users"]) {
            // Counts skipped entries too, for the check after the loop.
            ++entryCount;
            if (!entry.is_object()) throw UsersFileFault("a user entry is not an object");
            const std::string username = textMember(entry, "username", "");
            const std::string hash = textMember(entry, "passwordHash", "");
            const std::string role = textMember(entry, "role", "Viewer");
            // An entry lacking a name or a password hash is skipped and not treated as a fault,
            // unless no usable entry remains.
            if (username.empty() || hash.empty()) continue;
            UserRecord rec{username, hash, role,
                           readCutoff(entry, "tokensInvalidBefore", "tokensInvalidBeforeMs"),
                           textMember(entry, "id", "")};
            users[username] = std::move(rec);
            // If a name occurs twice, the last entry wins as a whole. Without this, a two-step
            // record from the earlier entry would stay attached to the later one.
            mfa.erase(username);
            if (const auto block = entry.find("mfa"); block != entry.end() && !block->is_null())
                mfa[username] = readMfaBlock(*block);
        }
        federatedCutoff = readCutoff(doc, "federatedTokensInvalidBefore", "federatedTokensInvalidBeforeMs");
        if (const auto fed = doc.find("federatedUsers"); fed != doc.end() && fed->is_array()) {
            // Stored in lower case, the form in which addUser() and registerFederatedUser() look
            // names up.
            for (const auto& f : *fed)
                if (f.is_string() && !f.get_ref<const std::string&>().empty())
                    federated.insert(core::lowerAscii(f.get<std::string>()));
        }
    } catch (const UsersFileFault& e) {
        return markCorrupt(std::string("an entry has the wrong type (") + e.what() + ")");
    } catch (const json::exception& e) {
        return markCorrupt(std::string("an entry has the wrong type (") + e.what() + ")");
    }
    // Entries that were all skipped would leave an empty store, which looks just like a fresh
    // install. An array with no entries at all is accepted.
    if (entryCount > 0 && users.empty())
        return markCorrupt("none of its " + std::to_string(entryCount) +
                                    " user entries has a username and password hash");

    roles_ = std::move(roles);
    deletedBuiltInRoles_ = std::move(deletedBuiltIns);
    bool idsGiven = false;
    for (auto& [name, rec] : users) {
        // Each account needs an id, because accountRefuses() compares it with the token's uid and
        // enrolMfa() with the user id it is given.
        if (rec.id.empty()) {
            rec.id = CryptoUtils::randomHex(16);
            idsGiven = true;
        }
    }
    users_ = std::move(users);
    // A file without a cut-off does not clear one already in memory, and the names below are added
    // to the present ones rather than replacing them.
    if (federatedCutoff != SysTime{}) federatedCutoff_ = federatedCutoff;
    federatedUsers_.insert(federated.begin(), federated.end());
    for (auto& [name, rec] : mfa)
        if (users_.count(name)) mfaRecords_[name] = std::move(rec);

    if (idsGiven) {
        spdlog::warn(
            "[AuthManager] Accounts without an id (written by an earlier release) were given one: every sign-in "
            "token issued before this upgrade is no longer accepted, so each user signs in once.");
        // Saved at once: ids kept only in memory would be drawn anew at the next start, and tokens
        // signed with the present ones would then be refused.
        writeFile();
    }
    if (!users_.empty())
        spdlog::info("[AuthManager] Loaded {} user(s) and {} role(s) from '{}'.", users_.size(), roles_.size(),
                     path_);
}

// Called by load() with mutex_ held and before any member is replaced, so no account from the
// damaged file gets in. The flag is set first and holds whether or not the copy below succeeds.
// The damaged file itself is only read.
void UserStore::markCorrupt(const std::string& reason) {
    corrupt_ = true;
    const std::string base = path_ + ".corrupt-" + utcStamp(std::chrono::system_clock::now());
    std::optional<std::string> saved;
    std::string copyError;
    // Looks for a free name: the base, then base-2 up to base-100, so an earlier copy is never
    // overwritten. A name that is taken or cannot be checked moves on to the next, while a failed
    // copy ends the search.
    for (int n = 1; n <= 100 && !saved; ++n) {
        const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        std::error_code ec;
        const bool taken = fs::exists(candidate, ec);
        if (ec || taken) continue;
        if (!fs::copy_file(path_, candidate, fs::copy_options::none, ec) || ec) {
            copyError = ec ? ec.message() : "copy failed";
            break;
        }
        // The copy holds the same password hashes as the users file, so it gets the same treatment
        // as in writeFile().
        core::restrictOwnerOnly(candidate);
        saved = candidate;
    }
    spdlog::critical(
        "[AuthManager] The users file '{}' exists but cannot be used: {}. Treating it as CORRUPT, not as a fresh "
        "install: nobody can sign in, first-run commissioning stays CLOSED, and no change to users or roles will "
        "be saved over it.",
        path_, reason);
    if (saved) {
        spdlog::critical("[AuthManager] A copy of the damaged file was saved as '{}'.", *saved);
    } else {
        spdlog::critical(
            "[AuthManager] Could not save a copy of the damaged file{}. Copy it somewhere safe before touching it.",
            copyError.empty() ? std::string() : " (" + copyError + ")");
    }
    spdlog::critical(
        "[AuthManager] To recover: stop Kordo, restore '{}' from a backup of the data directory (or repair the "
        "JSON by hand), then start Kordo again. Only if no backup exists: deleting the file re-opens first-run "
        "commissioning and every account must be recreated.",
        path_);
}

// Builds the whole document from the members; nothing is merged with what the file held. The
// caller holds mutex_ and must undo its change when this returns false. Standard exceptions are
// caught here, so a failure arrives as false and the undo code after the call is reached.
bool UserStore::writeFile() {
    // Success, so that changes to a store without a path are kept and not undone.
    if (path_.empty()) return true;
    if (refuseIfCorrupt("saving users and roles")) return false;
    try {
        json doc = json::object();
        json roles = json::array();
        for (const auto& [name, caps] : roles_)
            roles.push_back(json{{"name", name}, {"capabilities", capabilityNames(caps)}});
        doc["roles"] = std::move(roles);
        json vocabulary = json::array();
        // Records every capability known now. It lets a later load() tell one that was withheld
        // from a role from one that did not exist yet.
        for (Capability c : allCapabilities()) vocabulary.push_back(capabilityName(c));
        doc["capabilityVocabulary"] = std::move(vocabulary);
        json users = json::array();
        for (const auto& [name, rec] : users_) {
            json u{{"username", rec.username}, {"passwordHash", rec.passwordHash}, {"role", rec.role}};
            writeCutoff(u, "tokensInvalidBefore", "tokensInvalidBeforeMs", rec.tokensInvalidBefore);
            if (!rec.id.empty()) u["id"] = rec.id;
            // Two-step records are kept in a map of their own but stored inside the account's
            // entry, under the same username.
            if (const auto m = mfaRecords_.find(name); m != mfaRecords_.end()) u["mfa"] = mfaBlock(m->second);
            users.push_back(std::move(u));
        }
        doc["users"] = std::move(users);
        if (!federatedUsers_.empty()) {
            std::vector<std::string> names(federatedUsers_.begin(), federatedUsers_.end());
            // The set has no fixed order; sorting makes equal contents give an equal list in the
            // file.
            std::sort(names.begin(), names.end());
            doc["federatedUsers"] = names;
        }
        if (!deletedBuiltInRoles_.empty()) {
            std::vector<std::string> names(deletedBuiltInRoles_.begin(), deletedBuiltInRoles_.end());
            std::sort(names.begin(), names.end());
            doc["deletedBuiltInRoles"] = names;
        }
        writeCutoff(doc, "federatedTokensInvalidBefore", "federatedTokensInvalidBeforeMs", federatedCutoff_);

        const fs::path path(path_);
        if (path.has_parent_path()) {
            std::error_code ignored;
            // An error is left to the write below, which needs the folder and reports its own
            // failure.
            fs::create_directories(path.parent_path(), ignored);
        }
        core::noteStoreWrite(false);
        core::atomicWriteFile(path, doc.dump(2), /*ownerOnly=*/true, rename_);
        core::restrictOwnerOnly(path);
        return true;
    } catch (const std::exception& e) {
        core::noteStoreWrite(e);
        spdlog::error("[AuthManager] Failed to persist users file '{}': {}", path_, e.what());
        return false;
    }
}

// ---- roles ----------------------------------------------------------------

bool UserStore::roleExists(const std::string& role) const {
    std::shared_lock lock(mutex_);
    return roles_.count(role) > 0;
}

bool UserStore::roleHasCapability(const std::string& role, Capability capability) const {
    std::shared_lock lock(mutex_);
    const auto it = roles_.find(role);
    // An unknown role has no capabilities, so an account whose role is gone is granted nothing.
    return it != roles_.end() && it->second.count(capability) > 0;
}

// Returns a copy, which stays usable after the lock is released. An empty optional means no such
// role, unlike a role with an empty set.
std::optional<CapabilitySet> UserStore::role(const std::string& role) const {
    std::shared_lock lock(mutex_);
    const auto it = roles_.find(role);
    if (it == roles_.end()) return std::nullopt;
    return it->second;
}

bool UserStore::addRole(const std::string& name, const CapabilitySet& capabilities) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("adding a role")) return false;
    if (name.empty() || roles_.count(name)) {
        spdlog::warn("[AuthManager] addRole rejected — empty or duplicate name '{}'", name);
        return false;
    }
    roles_[name] = capabilities;
    // Adding a role under the name of a deleted built-in one, such as Viewer, ends its deletion.
    // Whether it was on the list is remembered, because a failed write has to put back both
    // changes.
    const bool wasDeleted = deletedBuiltInRoles_.erase(name) > 0;
    if (!writeFile()) {
        roles_.erase(name);
        if (wasDeleted) deletedBuiltInRoles_.insert(name);
        return false;
    }
    spdlog::info("[AuthManager] added role '{}' ({} capabilities)", name, capabilities.size());
    return true;
}

bool UserStore::updateRole(const std::string& name, const CapabilitySet& capabilities) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("updating a role")) return false;
    const auto it = roles_.find(name);
    if (it == roles_.end()) return false;
    // Checked against the new set before anything is touched. The set replaces the old one
    // completely, so a capability missing from it is withdrawn.
    if (!keepsAdminCoreCapabilities(name, capabilities)) {
        spdlog::warn("[AuthManager] refused to strip core flags from protected '{}' role", name);
        return false;
    }
    CapabilitySet previous = std::move(it->second);
    it->second = capabilities;
    if (!writeFile()) {
        it->second = std::move(previous);
        return false;
    }
    spdlog::info("[AuthManager] updated role '{}' ({} capabilities)", name, capabilities.size());
    return true;
}

bool UserStore::deleteRole(const std::string& name) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("deleting a role")) return false;
    if (name == "Admin") {
        spdlog::warn("[AuthManager] refused to delete the protected Admin role");
        return false;
    }
    const auto it = roles_.find(name);
    if (it == roles_.end()) return false;
    // A role in use is kept, as its accounts would otherwise point to a role that no longer
    // exists.
    for (const auto& [user, rec] : users_) {
        if (rec.role == name) {
            spdlog::warn("[AuthManager] refused to delete role '{}' — users still assigned", name);
            return false;
        }
    }
    // Taken out before the erase, since it is needed to restore the role if the write fails.
    CapabilitySet previous = std::move(it->second);
    roles_.erase(it);
    // Remembered so the built-in role does not come back at the next start.
    const bool builtIn = isBuiltInRole(name);
    if (builtIn) deletedBuiltInRoles_.insert(name);
    if (!writeFile()) {
        roles_[name] = std::move(previous);
        if (builtIn) deletedBuiltInRoles_.erase(name);
        return false;
    }
    spdlog::info("[AuthManager] deleted role '{}'", name);
    return true;
}

std::vector<RoleSummary> UserStore::listRoles() const {
    std::shared_lock lock(mutex_);
    std::vector<RoleSummary> out;
    for (const auto& [name, caps] : roles_) out.push_back(RoleSummary{name, caps});
    return out;
}

// Asks whether the caller holds everything in the set. A caller with HistoryRead and TagWrite
// covers {TagWrite} but not {TagWrite, AiUse}. An unknown role covers only the empty set.
bool UserStore::roleCoversCapabilities(const std::string& callerRole, const CapabilitySet& capabilities) const {
    std::shared_lock lock(mutex_);
    const auto role = roles_.find(callerRole);
    if (role == roles_.end()) return capabilities.empty();
    for (Capability c : capabilities)
        if (!role->second.count(c)) return false;
    return true;
}

bool UserStore::canAssignRole(const std::string& callerRole, const std::string& roleName) const {
    std::shared_lock lock(mutex_);
    const auto role = roles_.find(roleName);
    if (role == roles_.end()) return false;
    // Admin can be given by an Admin only, even if the caller's own role holds every capability.
    // For other roles the caller must hold each capability it would hand out, so nobody can grant
    // more than they have.
    if (roleName == "Admin" && callerRole != "Admin") return false;
    const auto own = roles_.find(callerRole);
    if (own == roles_.end()) return role->second.empty();
    for (Capability c : role->second)
        if (!own->second.count(c)) return false;
    return true;
}

bool UserStore::canManageUser(const std::string& callerRole, const std::string& username) const {
    std::optional<std::string> role;
    bool roleKnown = false;
    {
        // Released before canAssignRole() is called, which locks mutex_ itself; locking a shared
        // mutex twice in one thread is undefined behaviour.
        std::shared_lock lock(mutex_);
        if (const auto it = users_.find(username); it != users_.end()) role = it->second.role;
        roleKnown = role && roles_.count(*role);
    }
    if (!role) return true;  // the operation that follows refuses an unknown account
    // An account whose role is gone cannot be judged by capabilities: only an
    // Admin may touch it.
    if (!roleKnown) return callerRole == "Admin";
    // Managing an account needs the same rights as assigning its present role, so a weaker caller
    // cannot touch a stronger account.
    return canAssignRole(callerRole, *role);
}

// ---- accounts -------------------------------------------------------------

bool UserStore::hasUserIgnoringCase(const std::string& username) const {
    // Takes no lock; the caller holds mutex_. The map is keyed by the name as written, so the
    // whole map is walked: "Anna" is found when "ANNA" is asked for, which users_.count() would
    // miss.
    const std::string folded = core::lowerAscii(username);
    for (const auto& [name, rec] : users_)
        if (core::lowerAscii(name) == folded) return true;
    return false;
}

// Gives a copy, so a later change to the account does not show in it. The name must match exactly,
// including case.
std::optional<UserRecord> UserStore::find(const std::string& username) const {
    std::shared_lock lock(mutex_);
    const auto it = users_.find(username);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

bool UserStore::addUser(const std::string& username, const std::string& passwordHash, const std::string& role,
                        bool firstAccount) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("adding a user")) return false;
    // Tested under the same exclusive lock as the insertion, so two first-run requests at once
    // cannot both create an account.
    if (firstAccount && !users_.empty()) {
        spdlog::warn("[AuthManager] first-user creation refused: accounts already exist");
        return false;
    }
    if (users_.count(username) || hasUserIgnoringCase(username)) {
        spdlog::warn("[AuthManager] user '{}' already exists", username);
        return false;
    }
    // Keeps local and single sign-on names apart. registerFederatedUser() makes the opposite
    // check, so neither kind can take a name the other already has.
    if (federatedUsers_.count(core::lowerAscii(username))) {
        spdlog::warn("[AuthManager] addUser('{}') refused: an SSO user signs in under that name", username);
        return false;
    }
    if (!roles_.count(role)) {
        spdlog::warn("[AuthManager] addUser('{}') refers to unknown role '{}'", username, role);
        return false;
    }
    // The id is new even if the name was used before. A token from a deleted account of that name
    // carries the old uid, and accountRefuses() turns it down. The empty time means no cut-off
    // yet.
    users_[username] = UserRecord{username, passwordHash, role, SysTime{}, CryptoUtils::randomHex(16)};
    if (!writeFile()) {
        users_.erase(username);
        return false;
    }
    spdlog::info("[AuthManager] added user '{}' with role '{}'", username, role);
    return true;
}

// Changes memory only; the caller has to call save() once the imports are done.
bool UserStore::importUser(const std::string& username, const std::string& passwordHash, const std::string& role) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("importing a user")) return false;
    // An account already there under exactly this name is left alone without a warning, so an
    // import can be repeated. The clashes below are logged.
    if (users_.count(username)) return false;
    if (isReservedAccountName(username) || hasUserIgnoringCase(username) ||
        federatedUsers_.count(core::lowerAscii(username))) {
        spdlog::warn(
            "[AuthManager] import of user '{}' skipped: reserved name or a name already in use (names are not "
            "case-sensitive)",
            username);
        return false;
    }
    users_[username] = UserRecord{username, passwordHash, role, SysTime{}, CryptoUtils::randomHex(16)};
    return true;
}

// Returns the text to show, or nothing if the name is free. The answer may be out of date as soon
// as the lock is released, so addUser() tests again under its own lock.
std::optional<std::string> UserStore::checkNewAccountName(const std::string& username) const {
    std::shared_lock lock(mutex_);
    if (hasUserIgnoringCase(username))
        return "An account with that name already exists (account names are not case-sensitive).";
    if (federatedUsers_.count(core::lowerAscii(username)))
        return "That name belongs to a single sign-on (SSO) user. Choose a different name.";
    return std::nullopt;
}

// Expects the finished hash, not the password. Hash and cut-off change together and are undone
// together, so a failed write neither changes the password nor ends a session.
bool UserStore::changePassword(const std::string& username, const std::string& passwordHash) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("changing a password")) return false;
    const auto it = users_.find(username);
    if (it == users_.end()) return false;
    const UserRecord previous = it->second;
    it->second.passwordHash = passwordHash;
    // Refuses every token issued up to this moment, so sessions opened with the old password end.
    it->second.tokensInvalidBefore = now();
    if (!writeFile()) {
        it->second = previous;
        return false;
    }
    return true;
}

bool UserStore::updateUserRole(const std::string& username, const std::string& role, bool* changed) {
    std::unique_lock lock(mutex_);
    // Set before the first return, so the caller can read it after a failure as well.
    if (changed) *changed = false;
    if (refuseIfCorrupt("changing a user's role")) return false;
    const auto it = users_.find(username);
    if (it == users_.end()) return false;
    if (!roles_.count(role)) {
        spdlog::warn("[AuthManager] updateUserRole('{}') to unknown role '{}'", username, role);
        return false;
    }
    // Succeeds with `changed` left false. Nothing is written and no cut-off is set, so the user
    // stays signed in.
    if (it->second.role == role) return true;
    // Demoting needs a second Admin: with two it goes ahead, with one it is refused, so there is
    // always someone who can manage users.
    if (it->second.role == "Admin" && countAdmins(users_) < 2) {
        spdlog::warn("[AuthManager] refused to demote last Admin user '{}'", username);
        return false;
    }
    const UserRecord previous = it->second;
    it->second.role = role;
    // Tokens carry the role they were signed with, so those naming the old role must stop working.
    it->second.tokensInvalidBefore = now();
    if (!writeFile()) {
        it->second = previous;
        return false;
    }
    if (changed) *changed = true;
    return true;
}

bool UserStore::revokeAllTokens(const std::string& username) {
    std::unique_lock lock(mutex_);
    const auto it = users_.find(username);
    if (it == users_.end()) return false;
    const SysTime previous = it->second.tokensInvalidBefore;
    // Moves the cut-off instead of listing tokens: everything issued up to now is refused, and a
    // later sign-in works.
    it->second.tokensInvalidBefore = now();
    if (!writeFile()) {
        // Not persisted: the revocation would silently vanish at the next start.
        it->second.tokensInvalidBefore = previous;
        return false;
    }
    return true;
}

// An empty optional means nothing was removed. Otherwise the result holds the secretName of the
// deleted two-step record, or an empty text if there was none; the secret itself is not touched
// here.
std::optional<UserStore::Removed> UserStore::removeUser(const std::string& username) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("removing a user")) return std::nullopt;
    const auto it = users_.find(username);
    if (it == users_.end()) {
        spdlog::warn("[AuthManager] removeUser called for unknown user '{}'", username);
        return std::nullopt;
    }
    if (it->second.role == "Admin" && countAdmins(users_) <= 1) {
        spdlog::warn("[AuthManager] refused to delete last Admin user '{}'", username);
        return std::nullopt;
    }
    // Copied because the erase below destroys the entry, and a failed write must bring it back
    // with its id and cut-off unchanged.
    const UserRecord previousUser = it->second;
    std::optional<MfaRecord> previousMfa;
    // Records are found by username, so one left behind would attach itself to the next account of
    // that name.
    if (const auto m = mfaRecords_.find(username); m != mfaRecords_.end()) {
        previousMfa = m->second;
        mfaRecords_.erase(m);
    }
    users_.erase(it);
    if (!writeFile()) {
        users_[username] = previousUser;
        if (previousMfa) mfaRecords_[username] = *previousMfa;
        return std::nullopt;
    }
    return Removed{previousMfa ? previousMfa->secretName : std::string()};
}

std::vector<UserSummary> UserStore::listUsers() const {
    std::shared_lock lock(mutex_);
    std::vector<UserSummary> out;
    for (const auto& [name, rec] : users_) out.push_back(UserSummary{name, rec.role, mfaRecords_.count(name) > 0});
    return out;
}

// ---- single sign-on -------------------------------------------------------

bool UserStore::registerFederatedUser(const std::string& username) {
    if (username.empty()) return false;
    const std::string folded = core::lowerAscii(username);
    {
        // The shared lock serves the usual case, a name already recorded, without blocking
        // readers. A shared lock cannot be turned into an exclusive one, so it is released, and
        // both checks are repeated below because another thread may have changed the maps in
        // between.
        std::shared_lock lock(mutex_);
        if (hasUserIgnoringCase(username)) return false;
        if (federatedUsers_.count(folded)) return true;
    }
    std::unique_lock lock(mutex_);
    if (hasUserIgnoringCase(username)) return false;
    if (federatedUsers_.count(folded)) return true;
    // Only new names meet this limit; those already recorded returned above and keep working when
    // the list is full.
    if (federatedUsers_.size() >= kMaxFederatedUsers) {
        // An unrecorded name could later be taken by a new local account.
        spdlog::warn("[AuthManager] single sign-on user '{}' refused: the list of SSO names is full ({})", username,
                     kMaxFederatedUsers);
        return false;
    }
    federatedUsers_.insert(folded);
    if (!writeFile()) {
        federatedUsers_.erase(folded);
        return false;
    }
    return true;
}

// One cut-off applies to all single sign-on users, as they have no account record that could hold
// their own.
bool UserStore::revokeAllFederatedTokens() {
    std::unique_lock lock(mutex_);
    const SysTime previous = federatedCutoff_;
    federatedCutoff_ = now();
    if (!writeFile()) {
        federatedCutoff_ = previous;
        return false;
    }
    return true;
}

SysTime UserStore::federatedCutoff() const {
    std::shared_lock lock(mutex_);
    return federatedCutoff_;
}

// True means refuse. For a local account the token must name an existing user, carry that
// account's id if it has a uid at all, and be newer than the cut-off. Single sign-on tokens are
// held against the shared cut-off alone.
bool UserStore::accountRefuses(const TokenClaims& claims, bool uidPresent) const {
    std::shared_lock lock(mutex_);
    if (claims.authSource == "oidc") return isSet(federatedCutoff_) && claims.issuedAt <= federatedCutoff_;
    const auto it = users_.find(claims.username);
    if (it == users_.end()) return true;
    if (uidPresent && claims.uid != it->second.id) return true;
    // A token issued exactly at the cut-off is refused: with a cut-off of 1700000000250 ms, one
    // from ...250 fails and one from ...251 passes. An unset cut-off refuses nothing.
    return isSet(it->second.tokensInvalidBefore) && claims.issuedAt <= it->second.tokensInvalidBefore;
}

// ---- two-step records -----------------------------------------------------

std::optional<UserStore::MfaView> UserStore::mfaView(const std::string& username) const {
    // An empty result means no such account; a view without a record means the account exists but
    // is not enrolled. The id comes along so that a later change can prove it concerns the same
    // account.
    std::shared_lock lock(mutex_);
    const auto account = users_.find(username);
    if (account == users_.end()) return std::nullopt;
    MfaView view{account->second.id, std::nullopt};
    if (const auto record = mfaRecords_.find(username); record != mfaRecords_.end()) view.record = record->second;
    return view;
}

// The caller holds mutex_, and the pointer is good only while that lock is held and the entry is
// not erased. With a key, the account id, the secretName and, if given, the salt must still match;
// this catches an account that was recreated or enrolled again since the key was taken. A null key
// skips these checks.
MfaRecord* UserStore::sameMfaRecord(const std::string& username, const MfaKey* key) {
    const auto record = mfaRecords_.find(username);
    if (record == mfaRecords_.end()) return nullptr;
    if (!key) return &record->second;
    const auto account = users_.find(username);
    if (account == users_.end() || account->second.id != key->userId ||
        record->second.secretName != key->secretName ||
        (key->recoverySalt && record->second.recoverySalt != *key->recoverySalt))
        return nullptr;
    return &record->second;
}

// Runs `change` on the live record under the exclusive lock, so reading and updating form one
// step: two requests cannot both act on the same old state. The callback must not call the store,
// as mutex_ is already held.
UserStore::MfaChange UserStore::changeMfa(const std::string& username, const MfaKey* key,
                                          const std::function<bool(MfaRecord&)>& change) {
    std::unique_lock lock(mutex_);
    MfaRecord* record = sameMfaRecord(username, key);
    if (!record) return MfaChange::Gone;
    // Copied before the callback runs, which may edit the record and still return false; the
    // refusal then leaves no trace.
    MfaRecord previous = *record;
    if (!change(*record)) {
        *record = std::move(previous);
        return MfaChange::Refused;
    }
    if (!writeFile()) {
        *record = std::move(previous);
        return MfaChange::NotSaved;
    }
    return MfaChange::Saved;
}

std::optional<MfaErrorCode> UserStore::enrolMfa(const std::string& username, const std::string& userId,
                                                const MfaRecord& record) {
    std::unique_lock lock(mutex_);
    const auto account = users_.find(username);
    // The id shows that this is still the account for which the enrolment began, not a new one
    // under the same name.
    if (account == users_.end() || account->second.id != userId) return MfaErrorCode::AccountChanged;
    // An existing record is never replaced; it has to be cleared first.
    if (mfaRecords_.count(username)) return MfaErrorCode::AlreadyEnrolled;
    if (refuseIfCorrupt("enrolling two-step sign-in")) return MfaErrorCode::Unavailable;
    mfaRecords_[username] = record;
    if (!writeFile()) {
        // Erasing is the full undo, since the check above made sure there was no record before.
        mfaRecords_.erase(username);
        return MfaErrorCode::Unavailable;
    }
    return std::nullopt;
}

// Returns the secretName of the cleared record. An empty optional stands for no record, a corrupt
// file and a failed write alike, and in all three cases the records are as before.
std::optional<std::string> UserStore::clearMfa(const std::string& username) {
    std::unique_lock lock(mutex_);
    if (refuseIfCorrupt("clearing two-step sign-in")) return std::nullopt;
    const auto record = mfaRecords_.find(username);
    if (record == mfaRecords_.end()) return std::nullopt;
    MfaRecord previous = record->second;
    mfaRecords_.erase(record);
    if (!writeFile()) {
        mfaRecords_[username] = std::move(previous);
        return std::nullopt;
    }
    return previous.secretName;
}

}  // namespace arvane::security::auth
