#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace arvane::core {

// Tag entries inside a loaded gateway document (providers[].tags[]). The
// caller loads and saves the document under its ConfigStore's documentMutex()
// (ConfigService::update holds it); nothing here locks, loads or saves.

// Longest provider-local tag path accepted from a client.
inline constexpr std::size_t kMaxTagPathBytes = 1024;
// Nothing when the provider-local path is acceptable, else the reason.
std::optional<std::string> validateTagPath(std::string_view localPath);
// "[P]local": true only when the local part is not empty.
bool splitProviderPath(std::string_view fullPath, std::string& provider, std::string& localPath);

nlohmann::json* findProviderTags(nlohmann::json& document, std::string_view provider);
nlohmann::json* findTagEntry(nlohmann::json& document, std::string_view fullPath);
// The same lookup on a document that must stay as it is.
const nlohmann::json* findTagEntry(const nlohmann::json& document, std::string_view fullPath);
void mergeTagPatch(const nlohmann::json& patch, nlohmann::json& entry);
bool upsertTagEntry(nlohmann::json& document, std::string_view fullPath, const nlohmann::json& patch,
                    bool* created = nullptr);
bool removeTagEntry(nlohmann::json& document, std::string_view fullPath);
int removeTagSubtree(nlohmann::json& document, std::string_view fullPath);
bool renameTagEntry(nlohmann::json& document, std::string_view oldPath, std::string_view newPath);
int renameTagSubtree(nlohmann::json& document, std::string_view oldPath, std::string_view newPath);

}  // namespace arvane::core
