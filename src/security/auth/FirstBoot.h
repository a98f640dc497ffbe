#pragma once

#include <filesystem>
#include <string>

namespace arvane::security::auth {

class AuthManager;
class CommissioningState;

// The commissioning part of start-up: when the users file is sound and holds
// no account, makes a one-time token, hands it to `commissioning` (which the
// commissioning endpoints read) and writes it, owner-only, to `dataDir`/arvane_first_boot.txt. Every start
// without an account makes a new token. Returns the token file's path, or an
// empty path when commissioning is not open or the token could not be made
// (remote commissioning is then refused; loopback still works).
std::filesystem::path openFirstRunCommissioning(const AuthManager& auth, CommissioningState& commissioning,
                                                const std::filesystem::path& dataDir);

// The text of arvane_first_boot.txt for a token.
std::string firstBootFileText(const std::string& token);

}  // namespace arvane::security::auth
