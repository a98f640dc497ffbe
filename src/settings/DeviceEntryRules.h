#pragma once
// Device connection entries ("deviceConnections" of the gateway document) as
// clients send them: field checks, the security block with its password in
// the secret store, and the masked form shown back. No lock, no save.

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::settings {

// Copies the checked connection fields of `request` into `entry`; the error
// text of the first bad field, and `entry` partly written, otherwise. A
// "driver" must be one of `driverKeys`, the keys of the drivers the caller's
// gateway runs; this library keeps no list of its own.
std::optional<std::string> applyDeviceFields(const nlohmann::json& request, nlohmann::json& entry,
                                             std::span<const std::string> driverKeys);

bool isOpcUaDeviceEntry(const nlohmann::json& entry);
// A non-null security block sent for a device that does not use one.
bool deviceIgnoresSecurity(const nlohmann::json& entry, const nlohmann::json& block);

// "device-<slug>-password", made unique against the store's names.
std::string deviceSecretName(const std::string& deviceName, const core::ISecretStore* store);
std::optional<std::string> storedDevicePasswordName(const nlohmann::json& entry);

// Replaces the entry's "security" by the block applied over it; a password
// goes into the store and the entry keeps a reference. The error text of a
// malformed block, the entry unchanged.
std::optional<std::string> applyDeviceSecurity(nlohmann::json& entry, const nlohmann::json& block,
                                               core::ISecretStore* store);

// True when the edit points an OPC UA device holding a stored password at a
// new endpoint or host without sending a password: a stored secret must not
// be offered to a destination it was not entered for.
bool needsPasswordAgain(const nlohmann::json& stored, const nlohmann::json& edited, const nlohmann::json& block);

// The entry with security.password shown as the mask or an empty text.
nlohmann::json maskDevicePassword(const nlohmann::json& entry);

}  // namespace arvane::settings
