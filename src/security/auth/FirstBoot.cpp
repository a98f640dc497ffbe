#include "security/auth/FirstBoot.h"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthManager.h"
#include "security/auth/Commissioning.h"
#include "core/base/AtomicFile.h"

namespace arvane::security::auth {

std::string firstBootFileText(const std::string& token) {
    std::string text;
    text += "Arvane Kordo — first-run commissioning\n";
    text += "=====================================\n\n";
    text += "This Kordo has no user accounts yet. Open it in a browser and\n";
    text += "create the first administrator:\n\n";
    text += "    https://<this-host>:<port>/\n\n";
    text += "From Kordo machine itself, no token is needed.\n";
    text += "From anywhere else, the wizard will ask for this one-time token:\n\n";
    text += "    " + token + "\n\n";
    text += "The token authorizes ONE request and is not a password. It stops\n";
    text += "working the moment an administrator exists, so this file is inert\n";
    text += "after commissioning — delete it then.\n";
    text += "If Kordo restarts before Kordo is commissioned, a NEW token is\n";
    text += "generated and the value above becomes invalid.\n";
    return text;
}

namespace {

// The operator may only watch the console (a service unit's journal), so the
// banner goes to standard output as well as to the log.
void printNotCommissionedBanner(const std::filesystem::path& tokenFile) {
    std::printf(
        "\n*** ARVANE KORDO IS NOT COMMISSIONED ***\nOpen this Kordo in a browser to create the first "
        "administrator.\nFrom this machine, no token is required.\nFrom elsewhere, use the one-time token in: "
        "%s\n\n",
        tokenFile.string().c_str());
    std::fflush(stdout);
}

}  // namespace

std::filesystem::path openFirstRunCommissioning(const AuthManager& auth, CommissioningState& commissioning,
                                                const std::filesystem::path& dataDir) {
    if (auth.usersFileCorrupt() || auth.userCount() != 0) return {};
    std::string token;
    try {
        token = CryptoUtils::randomHex(32);
    } catch (const std::exception& e) {
        spdlog::critical(
            "[Commissioning] Could not generate a commissioning token: {}. Remote commissioning is disabled; "
            "commission from Kordo host itself.",
            e.what());
        commissioning.setToken({});
        return {};
    }
    commissioning.setToken(token);
    const auto path = dataDir / "arvane_first_boot.txt";
    try {
        std::filesystem::create_directories(dataDir);
        core::atomicWriteFile(path, firstBootFileText(token), /*ownerOnly=*/true);
        core::restrictOwnerOnly(path);
    } catch (const std::exception& e) {
        spdlog::critical("[Commissioning] Could not write '{}': {}", path.string(), e.what());
        spdlog::warn(
            "[Commissioning] Kordo is NOT commissioned, and the token file could not be written. Commission from "
            "Kordo host itself (loopback needs no token).");
        printNotCommissionedBanner(path);
        return {};
    }
    spdlog::warn(
        "[Commissioning] Kordo is NOT commissioned. Browse to it to create the first administrator. Remote access "
        "needs the one-time token in '{}'.",
        path.string());
    printNotCommissionedBanner(path);
    return path;
}

}  // namespace arvane::security::auth
