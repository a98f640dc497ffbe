// Construction, the role questions and password hashing.

#include "security/auth/AuthManager.h"

#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthCrypto.h"

namespace arvane::security::auth {

namespace {

// The marker sits beside the users file, or beside the refresh store when
// there is no users file.
std::string authStateMarkerPath(const std::string& usersFilePath, const std::string& refreshStorePath) {
    // "/srv/a/users.json" gives "/srv/a/arvane_auth_state.json". With both paths empty the result
    // is the bare file name, relative to the working directory.
    const std::filesystem::path base(usersFilePath.empty() ? refreshStorePath : usersFilePath);
    return (base.parent_path() / "arvane_auth_state.json").string();
}

}  // namespace

// clocks_ is declared before the other parts and so is initialised first. The parts must read
// clocks_, not the parameter, which has been moved from by then.
AuthManager::AuthManager(std::string jwtSecret, unsigned accessTokenLifetimeSeconds, std::string usersFilePath,
                         unsigned refreshChainCapSeconds, std::string refreshStorePath, Clocks clocks,
                         core::RenameFn rename)
    : clocks_(std::move(clocks)),
      refreshChainCapSeconds_(refreshChainCapSeconds),
      users_(usersFilePath, rename, clocks_.system),
      refresh_(refreshStorePath, authStateMarkerPath(usersFilePath, refreshStorePath), rename, clocks_.system),
      tokens_(std::move(jwtSecret), accessTokenLifetimeSeconds),
      pending_(clocks_.steady),
      throttle_(clocks_.steady) {
    // The users are loaded first because the refresh store's load is told whether there are
    // accounts.
    users_.load();
    refresh_.load(users_.userCount() > 0);
}

AuthManager::~AuthManager() = default;

SysTime AuthManager::systemNow() const {
    // Calling an empty std::function would throw, so an unset clock falls back to the real one.
    return clocks_.system ? clocks_.system() : std::chrono::system_clock::now();
}

// ---- roles ----------------------------------------------------------------

bool AuthManager::roleExists(const std::string& role) const { return users_.roleExists(role); }

bool AuthManager::roleHasCapability(const std::string& role, Capability capability) const {
    return users_.roleHasCapability(role, capability);
}

// Only the role name comes from the token. What the role may do is asked of the user store at each
// call, not read from the claims.
bool AuthManager::hasCapability(const TokenClaims& claims, Capability capability) const {
    return users_.roleHasCapability(claims.role, capability);
}

std::optional<CapabilitySet> AuthManager::getRole(const std::string& role) const { return users_.role(role); }

// ---- users file -----------------------------------------------------------

bool AuthManager::usersFileCorrupt() const { return users_.corrupt(); }

std::size_t AuthManager::userCount() const { return users_.userCount(); }

bool AuthManager::saveUsers() { return users_.save(); }

// ---- passwords ------------------------------------------------------------

std::string AuthManager::hashPassword(std::string_view password) {
    // A fresh salt for each call makes two hashes of the same password differ, so hashes can only
    // be compared through verifyPassword.
    std::vector<unsigned char> salt(16);
    if (!authcrypto::randomBytes(salt.data(), salt.size()))
        throw std::runtime_error("[AuthManager] failed to generate random salt");
    unsigned char key[32];
    if (!authcrypto::pbkdf2Sha256(password, salt, key)) throw std::runtime_error("[AuthManager] PBKDF2 hashing failed");
    // The stored form is salt, colon, key in hex: 32 digits for the 16-byte salt, the colon and 64
    // digits for the 32-byte key, 97 characters in all. verifyPassword splits at the first colon,
    // so the order matters.
    return CryptoUtils::toHex(salt.data(), salt.size()) + ":" + CryptoUtils::toHex(key, sizeof key);
}

// Derives a key from the given password with the stored salt and compares it with the stored key.
// Unlike hashPassword it does not throw when PBKDF2 fails; that counts as no match.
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
    // The length is checked after the derivation, so a stored key of the wrong size costs about as
    // much time as a wrong password.
    if (expected.size() != sizeof derived) return false;
    // The comparison takes the same time wherever the first differing byte is, so timing does not
    // tell how much of the key matched.
    return CryptoUtils::constantTimeEquals(
        std::string_view(reinterpret_cast<const char*>(derived), sizeof derived),
        std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

std::optional<std::string> AuthManager::validatePassword(std::string_view password) const {
    // Read once, so that the check and the message use the same minimum even if
    // setMinPasswordLength runs in between.
    const std::size_t minimum = minPasswordLength_.load();
    if (password.size() >= minimum) return std::nullopt;
    return "The password must be at least " + std::to_string(minimum) + " characters.";
}

}  // namespace arvane::security::auth
