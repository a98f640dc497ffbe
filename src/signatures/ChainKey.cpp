/*
 * Obtains the secret key for the signature chain from one of three sources, tried in order: the
 * environment value, an existing key file, or a newly generated key that is written to that file.
 * The first source that applies decides the result, and a problem with it throws instead of moving
 * on to the next. This matters because a different key would make the existing records fail
 * verification.
 */
#include "signatures/ChainKey.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"
#include "security/CryptoUtils.h"

namespace arvane::signatures {

namespace fs = std::filesystem;

namespace {

// Lets a key file end in a line break without changing the key. Text of blanks alone gives an
// empty string, which loadChainKey refuses.
std::string stripped(const std::string& text) {
    constexpr const char* kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool othersMayRead(const fs::path& path) {
    std::error_code ec;
    const auto perms = fs::status(path, ec).permissions();
    if (ec) return false;
    // Any group or other bit counts, not just read: mode 0640 or 0610 gives true, 0600 gives
    // false.
    constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;
    return (perms & kOthers) != fs::perms::none;
}

}  // namespace

std::string loadChainKey(const std::string& keyPath, const std::optional<std::string>& environmentKey) {
    // An empty variable is treated as unset. The value is used exactly as given, without
    // stripping, so a blank at its end is part of the key.
    if (environmentKey && !environmentKey->empty()) {
        const std::string& key = *environmentKey;
        if (key.size() < kMinEnvironmentKeyBytes) {
            throw std::runtime_error("[ESignature] ARVANE_ESIGNATURE_HMAC_KEY is shorter than " +
                                     std::to_string(kMinEnvironmentKeyBytes) + " bytes; refusing a weak chain key.");
        }
        spdlog::info("[ESignature] Using HMAC key from ARVANE_ESIGNATURE_HMAC_KEY environment variable.");
        return key;
    }
    const fs::path path(keyPath);
    // A failed status query throws or counts as existing, so a new key is generated only when the
    // file is reported as not found.
    if (fs::exists(fs::status(path))) {
        if (othersMayRead(path)) {
            // The permissions are read again after the change, so a reported success that left the
            // bits in place is still refused.
            if (!core::restrictOwnerOnly(path) || othersMayRead(path)) {
                throw std::runtime_error("[ESignature] HMAC key file is readable by others and cannot be restricted: " +
                                         keyPath);
            }
            spdlog::warn("[ESignature] HMAC key file '{}' was readable by others; restricted it to its owner.",
                         keyPath);
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("[ESignature] cannot read HMAC key file: " + keyPath);
        std::ostringstream content;
        content << in.rdbuf();
        std::string key = stripped(content.str());
        if (key.empty()) throw std::runtime_error("[ESignature] HMAC key file is empty: " + keyPath);
        spdlog::info("[ESignature] loaded HMAC key from '{}'.", keyPath);
        return key;
    }
    std::string key;
    try {
        key = security::CryptoUtils::randomHex(32);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("[ESignature] failed to generate HMAC key: ") + e.what());
    }
    // On the first start the directory may not exist yet, and the write below needs it.
    if (path.has_parent_path() && !fs::exists(path.parent_path())) fs::create_directories(path.parent_path());
    try {
        // The key is returned only after the write succeeds; otherwise records would be signed
        // with a key that is lost at the next start.
        core::atomicWriteFile(path, key, true);
    } catch (const std::exception& e) {
        throw std::runtime_error("[ESignature] cannot write HMAC key file: " + keyPath + ": " + e.what());
    }
    core::restrictToOwner(path);
    spdlog::warn(
        "[ESignature] generated new e-signature audit HMAC key -> '{}'. This file secures the tamper-evident chain "
        "\xE2\x80\x94 protect it like a private key; anyone holding it can forge chain entries.",
        keyPath);
    return key;
}

}  // namespace arvane::signatures
