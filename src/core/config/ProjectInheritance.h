#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace arvane::core {

// Read side: a child project shows its parent's screens, style classes, shared
// page settings, brand kit and viewer section, marked as inherited.
const nlohmann::json* findProjectByName(const nlohmann::json& document, std::string_view name);
bool projectHasInheritors(const nlohmann::json& document, std::string_view name);
std::string screenKey(const nlohmann::json& screen);
std::string validateProjectInheritance(const nlohmann::json& document, std::string_view projectName,
                                       std::string_view parentName);
nlohmann::json applyInheritedScreens(const nlohmann::json& document, const nlohmann::json& project,
                                     const std::vector<std::string>& leaveOut);
nlohmann::json resolveInheritedProject(const nlohmann::json& document, const nlohmann::json& project);
std::string inheritProjectStylesheet(const nlohmann::json& document, std::string_view projectName,
                                     std::string_view ownStylesheet);

// Save side: a project goes back to holding only what it owns.
void stripInheritedEntries(nlohmann::json& project);
void dropParentRepeats(nlohmann::json& project, const nlohmann::json& document);

const std::vector<std::string>& protectedProjectKeys();
const std::vector<std::string>& protectedDocumentKeys();
bool carryProtectedKey(nlohmann::json& target, const nlohmann::json* reference, const std::string& key);
bool carryProtectedKeys(nlohmann::json& target, const nlohmann::json& reference, bool hasDesignerAccess,
                        bool hasAiAdmin);

}  // namespace arvane::core
