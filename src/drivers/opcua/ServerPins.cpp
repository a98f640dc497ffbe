/*
 * Remembers server certificates on first use and compares later ones with what was remembered, in
 * a JSON file of fingerprints. checkServerPin drives it: it loads the document, looks for the
 * exact key, then for another entry of the same endpoint, then for one under the device name, and
 * records a new pin only when none of these is found. The first usable entry decides, whether it
 * matches or not. One mutex for the whole process covers each check from load to write.
 */
#include "drivers/opcua/ServerPins.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"

namespace arvane::drivers {

namespace {

// A local static is constructed on first call, and the language makes that construction
// thread-safe. The same mutex serves all pin files.
std::mutex& pinFileMutex() {
    static std::mutex mutex;
    return mutex;
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

enum class LoadState { Missing, Loaded, Unreadable };

// `document` is an object on each return, so after Missing the caller can insert into it directly.
// Unreadable must stay distinct from Missing: taking a damaged file for an absent one would record
// the offered certificate as new and overwrite the old pins.
LoadState loadPinDocument(const std::filesystem::path& file, nlohmann::json& document) {
    document = nlohmann::json::object();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        return std::filesystem::exists(file, ec) ? LoadState::Unreadable : LoadState::Missing;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        // An empty file is not valid JSON either and ends as Unreadable through the parse_error
        // branch.
        auto parsed = nlohmann::json::parse(text.str());
        if (!parsed.is_object()) {
            spdlog::error("[DeviceConnection] OPC-UA client trust-pin file '{}' does not hold a JSON object — refusing "
                          "to connect until it is repaired or removed.",
                          file.string());
            return LoadState::Unreadable;
        }
        document = std::move(parsed);
        return LoadState::Loaded;
    } catch (const nlohmann::json::parse_error& e) {
        spdlog::error("[DeviceConnection] malformed OPC-UA client trust-pin file '{}': {} — refusing to connect until "
                      "it is repaired or removed.",
                      file.string(), e.what());
        return LoadState::Unreadable;
    }
}

}  // namespace

std::string serverPinKey(const std::string& endpointUrl, const std::string& applicationUri) {
    return endpointUrl + "|" + applicationUri;
}

// An entry without a non-empty fingerprint counts as no pin at all. Subject and time are optional
// and keep their defaults when absent or of another type.
std::optional<ServerPin> readServerPin(const nlohmann::json& document, const std::string& key) {
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return std::nullopt;
    const auto fp = it->find("fingerprintSha256");
    if (fp == it->end() || !fp->is_string() || fp->get<std::string>().empty()) return std::nullopt;
    ServerPin pin;
    pin.fingerprintSha256 = fp->get<std::string>();
    if (const auto s = it->find("subject"); s != it->end() && s->is_string()) pin.subject = s->get<std::string>();
    if (const auto t = it->find("firstSeenEpochMs"); t != it->end() && t->is_number_integer())
        pin.firstSeenEpochMs = t->is_number_unsigned() ? static_cast<std::int64_t>(t->get<std::uint64_t>())
                                                       : t->get<std::int64_t>();
    return pin;
}

bool writeServerPin(const std::filesystem::path& pinFile, nlohmann::json& document, const std::string& key,
                    const ServerPin& pin) {
    // Changes one member and writes the whole document back, so it must be the one just loaded, or
    // other pins are lost. The change stays in memory even when the write fails.
    document[key] = {{"fingerprintSha256", pin.fingerprintSha256},
                     {"subject", pin.subject},
                     {"firstSeenEpochMs", pin.firstSeenEpochMs}};
    const auto dir = pinFile.parent_path();
    // A bare file name has no parent, and there is no directory to create.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            spdlog::error("[DeviceConnection] cannot create directory '{}': {}", dir.string(), ec.message());
            return false;
        }
    }
    try {
        core::atomicWriteFile(pinFile, document.dump(2));
    } catch (const std::exception& e) {
        spdlog::error("[DeviceConnection] cannot write '{}': {}", pinFile.string(), e.what());
        return false;
    }
    return true;
}

PinCheckResult checkServerPin(const std::filesystem::path& pinFile, const std::string& deviceName,
                              const std::string& endpointUrl, const std::string& applicationUri,
                              const std::string& offered, const std::string& subject) {
    // Held until return. Without it two connections could load the same document, and the later
    // write would drop the pin of the earlier one.
    std::lock_guard lock(pinFileMutex());
    // `persisted` starts true, so outcomes that write nothing do not look like a failed write.
    PinCheckResult result{PinOutcome::Mismatch, offered, true};
    const auto key = serverPinKey(endpointUrl, applicationUri);
    nlohmann::json document;
    if (loadPinDocument(pinFile, document) == LoadState::Unreadable) {
        result.outcome = PinOutcome::Unreadable;
        return result;
    }
    if (const auto pin = readServerPin(document, key)) {
        result.pinnedFingerprint = pin->fingerprintSha256;
        result.outcome = pin->fingerprintSha256 == offered ? PinOutcome::Match : PinOutcome::Mismatch;
        return result;
    }
    // A server that changes only its application URI must still match the pin of its endpoint, or
    // it would count as a first use. The closing "|" keeps port 48 from matching port 4840.
    const std::string prefix = endpointUrl + "|";
    for (const auto& [member, value] : document.items()) {
        if (member.compare(0, prefix.size(), prefix) != 0) continue;
        const auto pin = readServerPin(document, member);
        if (!pin) continue;
        if (pin->fingerprintSha256 == offered) {
            result.outcome = PinOutcome::Match;
            // Adds a member to the document being iterated; the return below leaves the loop
            // before it advances.
            result.persisted = writeServerPin(pinFile, document, key, {offered, subject, nowMs()});
        } else {
            result.outcome = PinOutcome::Mismatch;
            result.pinnedFingerprint = pin->fingerprintSha256;
        }
        return result;
    }
    if (!deviceName.empty()) {
        if (const auto pin = readServerPin(document, deviceName)) {
            if (pin->fingerprintSha256 == offered) {
                result.outcome = PinOutcome::Migrated;
                // The old entry stays in place, and its first-seen time moves to the new key. Its
                // subject is used when none was offered.
                result.persisted = writeServerPin(pinFile, document, key,
                                                  {offered, subject.empty() ? pin->subject : subject,
                                                   pin->firstSeenEpochMs});
            } else {
                result.outcome = PinOutcome::Mismatch;
                result.pinnedFingerprint = pin->fingerprintSha256;
            }
            return result;
        }
    }
    result.outcome = PinOutcome::FirstUse;
    result.persisted = writeServerPin(pinFile, document, key, {offered, subject, nowMs()});
    return result;
}

std::optional<std::string> sha256FingerprintHex(const std::vector<std::uint8_t>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so byte 0x3f gives "3f" and 32 bytes give 64 digits.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace arvane::drivers
