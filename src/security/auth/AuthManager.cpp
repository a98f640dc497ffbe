// Construction, the role table, the users file and password hashing.

#include "security/auth/AuthManager.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthCrypto.h"
#include "security/auth/AuthManagerDetail.h"
#include "core/base/AtomicFile.h"

namespace arvane::security::auth {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace auth_detail;

namespace {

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
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    throw UsersFileFault(std::string("'") + key + "' is not a number");
}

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
    if (since < std::chrono::seconds(1)) return;
    obj[secondsKey] = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    obj[millisKey] = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string textMember(const json& obj, const char* key, const std::string& fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) throw UsersFileFault(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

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
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            throw UsersFileFault("'lastStep' is not a non-negative integer");
        r.lastStep = it->get<std::uint64_t>();
    }
    return r;
}

json mfaBlock(const MfaRecord& r) {
    return json{{"enrolledAtMs", r.enrolledAtMs},
                {"secretName", r.secretName},
                {"recoverySalt", r.recoverySalt},
                {"recoveryHashes", r.recoveryHashes},
                {"lastStep", r.lastStep}};
}

std::string utcStamp(SysTime now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

std::optional<std::string> checkJwtSecretLength(std::size_t length) {
    if (length >= kMinJwtSecretBytes) return std::nullopt;
    return "the JWT signing secret is " + std::to_string(length) + " bytes; at least " +
           std::to_string(kMinJwtSecretBytes) + " are required";
}

std::string resolveJwtSecret(const std::optional<std::string>& override, const std::string& generated,
                             std::string* reason) {
    if (!override) return generated;
    auto refusal = checkJwtSecretLength(override->size());
    if (!refusal) return *override;
    if (reason) *reason = std::move(*refusal);
    return generated;
}

bool keepsAdminCoreCapabilities(std::string_view roleName, const CapabilitySet& caps) {
    if (roleName != "Admin") return true;
    return caps.count(Capability::KordoConfig) && caps.count(Capability::UserManagement) &&
           caps.count(Capability::AuditLogAccess);
}

// ---------------------------------------------------------------------------

AuthManager::AuthManager(std::string jwtSecret, unsigned accessTokenLifetimeSeconds, std::string usersFilePath,
                         unsigned refreshChainCapSeconds, std::string refreshStorePath, Clocks clocks,
                         core::RenameFn rename)
    : jwtSecret_(std::move(jwtSecret)),
      tokenLifetimeSeconds_(accessTokenLifetimeSeconds),
      usersFilePath_(std::move(usersFilePath)),
      refreshChainCapSeconds_(refreshChainCapSeconds),
      refreshStorePath_(std::move(refreshStorePath)),
      clocks_(std::move(clocks)),
      rename_(std::move(rename)),
      throttle_(clocks_.steady) {
    if (jwtSecret_.empty()) throw std::invalid_argument("[AuthManager] JWT secret must not be empty");
    {
        std::unique_lock lock(usersMutex_);
        installBuiltInRoles();
        if (!usersFilePath_.empty()) loadUsersFile();
        if (!refreshStorePath_.empty()) loadRefreshStore();
    }
    if (refreshStoreDirty_) saveRefreshStore();
    if (!refreshStorePath_.empty()) writeAuthStateMarker();
}

AuthManager::~AuthManager() = default;

SysTime AuthManager::systemNow() const {
    return clocks_.system ? clocks_.system() : std::chrono::system_clock::now();
}

MonoTime AuthManager::steadyNow() const {
    return clocks_.steady ? clocks_.steady() : std::chrono::steady_clock::now();
}

// ---- roles ----------------------------------------------------------------

void AuthManager::installBuiltInRoles() {
    for (auto name : kBuiltInRoles) roles_[std::string(name)] = builtInSet(name);
}

bool AuthManager::roleExists(const std::string& role) const {
    std::shared_lock lock(usersMutex_);
    return roles_.count(role) > 0;
}

bool AuthManager::roleHasCapability(const std::string& role, Capability capability) const {
    std::shared_lock lock(usersMutex_);
    const auto it = roles_.find(role);
    return it != roles_.end() && it->second.count(capability) > 0;
}

bool AuthManager::hasCapability(const TokenClaims& claims, Capability capability) const {
    return roleHasCapability(claims.role, capability);
}

std::optional<CapabilitySet> AuthManager::getRole(const std::string& role) const {
    std::shared_lock lock(usersMutex_);
    const auto it = roles_.find(role);
    if (it == roles_.end()) return std::nullopt;
    return it->second;
}

// ---- users file -----------------------------------------------------------

bool AuthManager::usersFileCorrupt() const {
    std::shared_lock lock(usersMutex_);
    return corrupt_;
}

std::size_t AuthManager::userCount() const {
    std::shared_lock lock(usersMutex_);
    return users_.size();
}

bool AuthManager::saveUsers() {
    std::shared_lock lock(usersMutex_);
    return writeUsersFile();
}

bool AuthManager::refuseIfCorrupt(std::string_view action) const {
    if (!corrupt_) return false;
    spdlog::error(
        "[AuthManager] Refused {}: the users file '{}' is corrupt and will not be overwritten. Restore it from a "
        "backup and restart Kordo.",
        action, usersFilePath_);
    return true;
}

void AuthManager::loadUsersFile() {
    std::error_code ec;
    const fs::path path(usersFilePath_);
    const bool exists = fs::exists(path, ec);
    if (ec) return markUsersFileCorrupt("its existence could not be checked: " + ec.message());
    if (!exists) return;

    std::ifstream in(path, std::ios::binary);
    if (!in) return markUsersFileCorrupt("it could not be opened for reading");
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return markUsersFileCorrupt("reading it failed");

    json doc;
    try {
        doc = json::parse(buffer.str());
    } catch (const json::exception& e) {
        return markUsersFileCorrupt(std::string("it is not valid JSON (") + e.what() + ")");
    }
    if (!doc.is_object()) return markUsersFileCorrupt("its top level is not a JSON object");
    if (!doc.contains("users") || !doc["users"].is_array()) return markUsersFileCorrupt("it has no 'users' array");
    if (doc.contains("roles") && !doc["roles"].is_array())
        return markUsersFileCorrupt("its 'roles' entry is not an array");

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
            for (int i = 0; i <= static_cast<int>(Capability::ReportManage); ++i)
                vocabulary.insert(capabilityName(static_cast<Capability>(i)));
        }
        std::unordered_set<std::string> storedRoleNames;
        if (doc.contains("roles")) {
            for (const auto& entry : doc["roles"]) {
                if (!entry.is_object()) throw UsersFileFault("a role entry is not an object");
                const std::string name = textMember(entry, "name", "");
                if (name.empty()) continue;
                storedRoleNames.insert(name);
                CapabilitySet set;
                if (const auto caps = entry.find("capabilities"); caps != entry.end() && caps->is_array()) {
                    for (const auto& c : *caps)
                        if (c.is_string())
                            if (auto cap = parseCapability(c.get<std::string>())) set.insert(*cap);
                }
                if (const auto existing = roles.find(name); existing != roles.end()) {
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
                if (name != "Admin" && isBuiltInRole(name) && !storedRoleNames.count(name)) {
                    roles.erase(name);
                    deletedBuiltIns.insert(name);
                }
            }
        }
        for (const auto& entry : doc["users"]) {
            ++entryCount;
            if (!entry.is_object()) throw UsersFileFault("a user entry is not an object");
            const std::string username = textMember(entry, "username", "");
            const std::string hash = textMember(entry, "passwordHash", "");
            const std::string role = textMember(entry, "role", "Viewer");
            if (username.empty() || hash.empty()) continue;
            UserRecord rec{username, hash, role,
                           readCutoff(entry, "tokensInvalidBefore", "tokensInvalidBeforeMs"),
                           textMember(entry, "id", "")};
            users[username] = std::move(rec);
            mfa.erase(username);
            if (const auto block = entry.find("mfa"); block != entry.end() && !block->is_null())
                mfa[username] = readMfaBlock(*block);
        }
        federatedCutoff = readCutoff(doc, "federatedTokensInvalidBefore", "federatedTokensInvalidBeforeMs");
        if (const auto fed = doc.find("federatedUsers"); fed != doc.end() && fed->is_array()) {
            for (const auto& f : *fed)
                if (f.is_string() && !f.get_ref<const std::string&>().empty())
                    federated.insert(core::lowerAscii(f.get<std::string>()));
        }
    } catch (const UsersFileFault& e) {
        return markUsersFileCorrupt(std::string("an entry has the wrong type (") + e.what() + ")");
    } catch (const json::exception& e) {
        return markUsersFileCorrupt(std::string("an entry has the wrong type (") + e.what() + ")");
    }
    if (entryCount > 0 && users.empty())
        return markUsersFileCorrupt("none of its " + std::to_string(entryCount) +
                                    " user entries has a username and password hash");

    roles_ = std::move(roles);
    deletedBuiltInRoles_ = std::move(deletedBuiltIns);
    bool idsGiven = false;
    for (auto& [name, rec] : users) {
        if (rec.id.empty()) {
            rec.id = CryptoUtils::randomHex(16);
            idsGiven = true;
        }
    }
    users_ = std::move(users);
    if (federatedCutoff != SysTime{}) federatedCutoff_ = federatedCutoff;
    federatedUsers_.insert(federated.begin(), federated.end());
    for (auto& [name, rec] : mfa)
        if (users_.count(name)) mfaRecords_[name] = std::move(rec);

    if (idsGiven) {
        spdlog::warn(
            "[AuthManager] Accounts without an id (written by an earlier release) were given one: every sign-in "
            "token issued before this upgrade is no longer accepted, so each user signs in once.");
        writeUsersFile();
    }
    if (!users_.empty())
        spdlog::info("[AuthManager] Loaded {} user(s) and {} role(s) from '{}'.", users_.size(), roles_.size(),
                     usersFilePath_);
}

void AuthManager::markUsersFileCorrupt(const std::string& reason) {
    corrupt_ = true;
    const std::string base = usersFilePath_ + ".corrupt-" + utcStamp(std::chrono::system_clock::now());
    std::optional<std::string> saved;
    std::string copyError;
    for (int n = 1; n <= 100 && !saved; ++n) {
        const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        std::error_code ec;
        const bool taken = fs::exists(candidate, ec);
        if (ec || taken) continue;
        if (!fs::copy_file(usersFilePath_, candidate, fs::copy_options::none, ec) || ec) {
            copyError = ec ? ec.message() : "copy failed";
            break;
        }
        core::restrictOwnerOnly(candidate);
        saved = candidate;
    }
    spdlog::critical(
        "[AuthManager] The users file '{}' exists but cannot be used: {}. Treating it as CORRUPT, not as a fresh "
        "install: nobody can sign in, first-run commissioning stays CLOSED, and no change to users or roles will "
        "be saved over it.",
        usersFilePath_, reason);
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
        usersFilePath_);
}

bool AuthManager::writeUsersFile() {
    if (usersFilePath_.empty()) return true;
    if (refuseIfCorrupt("saving users and roles")) return false;
    try {
        json doc = json::object();
        json roles = json::array();
        for (const auto& [name, caps] : roles_)
            roles.push_back(json{{"name", name}, {"capabilities", capabilityNames(caps)}});
        doc["roles"] = std::move(roles);
        json vocabulary = json::array();
        for (Capability c : allCapabilities()) vocabulary.push_back(capabilityName(c));
        doc["capabilityVocabulary"] = std::move(vocabulary);
        json users = json::array();
        for (const auto& [name, rec] : users_) {
            json u{{"username", rec.username}, {"passwordHash", rec.passwordHash}, {"role", rec.role}};
            writeCutoff(u, "tokensInvalidBefore", "tokensInvalidBeforeMs", rec.tokensInvalidBefore);
            if (!rec.id.empty()) u["id"] = rec.id;
            if (const auto m = mfaRecords_.find(name); m != mfaRecords_.end()) u["mfa"] = mfaBlock(m->second);
            users.push_back(std::move(u));
        }
        doc["users"] = std::move(users);
        if (!federatedUsers_.empty()) {
            std::vector<std::string> names(federatedUsers_.begin(), federatedUsers_.end());
            std::sort(names.begin(), names.end());
            doc["federatedUsers"] = names;
        }
        if (!deletedBuiltInRoles_.empty()) {
            std::vector<std::string> names(deletedBuiltInRoles_.begin(), deletedBuiltInRoles_.end());
            std::sort(names.begin(), names.end());
            doc["deletedBuiltInRoles"] = names;
        }
        writeCutoff(doc, "federatedTokensInvalidBefore", "federatedTokensInvalidBeforeMs", federatedCutoff_);

        const fs::path path(usersFilePath_);
        if (path.has_parent_path()) {
            std::error_code ignored;
            fs::create_directories(path.parent_path(), ignored);
        }
        core::atomicWriteFile(path, doc.dump(2), /*ownerOnly=*/true, rename_);
        core::restrictOwnerOnly(path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] Failed to persist users file '{}': {}", usersFilePath_, e.what());
        return false;
    }
}

// ---- passwords ------------------------------------------------------------

std::string AuthManager::hashPassword(std::string_view password) {
    std::vector<unsigned char> salt(16);
    if (!authcrypto::randomBytes(salt.data(), salt.size()))
        throw std::runtime_error("[AuthManager] failed to generate random salt");
    unsigned char key[32];
    if (!authcrypto::pbkdf2Sha256(password, salt, key)) throw std::runtime_error("[AuthManager] PBKDF2 hashing failed");
    return CryptoUtils::toHex(salt.data(), salt.size()) + ":" + CryptoUtils::toHex(key, sizeof key);
}

bool AuthManager::verifyPassword(std::string_view password, std::string_view storedHash) {
    const auto colon = storedHash.find(':');
    if (storedHash.empty() || colon == std::string_view::npos) {
        spdlog::warn("[AuthManager] malformed password hash in user store");
        return false;
    }
    const auto salt = authcrypto::fromHex(storedHash.substr(0, colon));
    const auto expected = authcrypto::fromHex(storedHash.substr(colon + 1));
    unsigned char derived[32];
    if (!authcrypto::pbkdf2Sha256(password, salt, derived)) return false;
    if (expected.size() != sizeof derived) return false;
    return CryptoUtils::constantTimeEquals(
        std::string_view(reinterpret_cast<const char*>(derived), sizeof derived),
        std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

std::optional<std::string> AuthManager::validatePassword(std::string_view password) const {
    const std::size_t minimum = minPasswordLength_.load();
    if (password.size() >= minimum) return std::nullopt;
    return "The password must be at least " + std::to_string(minimum) + " characters.";
}

}  // namespace arvane::security::auth
