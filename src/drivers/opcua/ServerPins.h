#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers {

// The server certificates trusted on first use, one file shared by every
// OPC UA device connection of the gateway.
inline constexpr const char* kServerPinFileName = "opcua-client-trust.json";

struct ServerPin {
    std::string fingerprintSha256;
    std::string subject;
    std::int64_t firstSeenEpochMs = 0;
};

enum class PinOutcome {
    FirstUse = 0,  // no pin existed; one was recorded
    Match = 1,
    Migrated = 2,  // a pin under the device name matched and was copied to the endpoint key
    Mismatch = 3,
    Unreadable = 4,  // the pin file exists but is not a JSON object; nothing can be compared
};

struct PinCheckResult {
    PinOutcome outcome = PinOutcome::Mismatch;
    std::string pinnedFingerprint;
    bool persisted = true;  // the write the outcome needed succeeded
};

std::string serverPinKey(const std::string& endpointUrl, const std::string& applicationUri);
std::optional<ServerPin> readServerPin(const nlohmann::json& document, const std::string& key);
bool writeServerPin(const std::filesystem::path& pinFile, nlohmann::json& document, const std::string& key,
                    const ServerPin& pin);
// Reads, compares and (where the outcome needs it) rewrites the pin file.
// Checks of all connections are serialised, so none drops another's pin.
PinCheckResult checkServerPin(const std::filesystem::path& pinFile, const std::string& deviceName,
                              const std::string& endpointUrl, const std::string& applicationUri,
                              const std::string& offeredFingerprint, const std::string& subject);

// SHA-256 of the bytes as 64 lower-case hex digits; nothing when it cannot be computed.
std::optional<std::string> sha256FingerprintHex(const std::vector<std::uint8_t>& der);

}  // namespace arvane::drivers
