#pragma once
// The connection defaults every device inherits: the "deviceSettings" and
// "opcua" sections. Checks, reads and merges; no lock, no save.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::settings {

std::string validateDeviceSettings(const nlohmann::json& request);
std::string validateOpcUaSettings(const nlohmann::json& request);

// The settings as shown: only a section that devices inherit counts.
nlohmann::json readDeviceSettings(const nlohmann::json& document);
nlohmann::json readOpcUaSettings(const nlohmann::json& document);

// Merges the request into the section (a fresh one when the stored section
// is not inherited) and marks it inherited.
void writeDeviceSettings(nlohmann::json& document, const nlohmann::json& request);
void writeOpcUaSettings(nlohmann::json& document, const nlohmann::json& request);

}  // namespace arvane::settings
