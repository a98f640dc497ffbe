/*
 * Turns the assistant's live settings into one JSON section and puts such a section back. Import
 * checks the whole section before it writes anything. It then saves the AI settings under the
 * settings write mutex, drops the keys of providers whose destination changed, and hands over the
 * MCP settings last. An error from the checks therefore leaves everything as it was, while one
 * from the MCP step comes after the AI settings are already in place.
 */
#include "api/ai/VyraSettingsBackup.h"

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include <map>

#include "ai/AiService.h"
#include "mcp/McpService.h"

namespace arvane::api {

using json = nlohmann::json;

json exportVyraSettings(ai::AiService* ai, mcp::McpService* mcp) {
    if (ai == nullptr) return nullptr;
    // Without an MCP service the section still carries an mcp member, filled from a
    // default-constructed McpSettings.
    const mcp::McpSettings mcpSettings = mcp != nullptr ? mcp->keys().settings() : mcp::McpSettings{};
    const ai::AiSettings settings = ai->settings().snapshot();
    return json{{"format", 1},
                {"settings", ai::settingsToJson(settings)},
                {"mcp", {{"enabled", mcpSettings.enabled}, {"allowedOrigins", mcpSettings.allowedOrigins}}},
                {"notIncluded",
                 json::array({"Provider API keys: they live in the secrets store. Enter them again on the target "
                              "(Wendloria > Vyra AI).",
                              "MCP API keys: they are credentials. Issue new ones on the target.",
                              "The AI database (usage, transcripts, agent run history, proposals): operational "
                              "history, not configuration."})}};
}

std::string importVyraSettings(ai::AiService* ai, mcp::McpService* mcp, const json& section) {
    if (ai == nullptr) return "Vyra is not available.";
    const auto format = section.is_object() ? section.find("format") : section.end();
    // Must match the number the export writes; a section with format 2 is refused here, before its
    // settings are looked at.
    if (!section.is_object() || format == section.end() || format->get<std::int64_t>() != 1)
        return "The Vyra section is not in a format this Kordo understands.";
    const auto settingsMember = section.find("settings");
    if (settingsMember == section.end()) return "The Vyra section has no settings.";
    const ai::SettingsParse parsed = ai::parseSettings(*settingsMember);
    if (!parsed.settings) return parsed.error;

    std::optional<mcp::McpSettings> mcpSettings;
    if (const auto it = section.find("mcp"); it != section.end()) {
        const json& m = *it;
        const auto enabled = m.is_object() ? m.find("enabled") : m.end();
        const auto origins = m.is_object() ? m.find("allowedOrigins") : m.end();
        if (!m.is_object() || (enabled != m.end() && !enabled->is_boolean()) ||
            (origins != m.end() && !origins->is_array()))
            return "The Vyra MCP settings are malformed.";
        // Starts from defaults, not from the current MCP settings, so a member absent from the
        // section falls back to its default instead of keeping the live value.
        mcpSettings.emplace();
        if (enabled != m.end()) mcpSettings->enabled = enabled->get<bool>();
        if (origins != m.end())
            for (const auto& origin : *origins) {
                if (!origin.is_string()) return "The Vyra MCP allowed origins must be strings.";
                mcpSettings->allowedOrigins.push_back(origin.get<std::string>());
            }
    }

    {
        // Held from the snapshot to the last key drop, so no other holder of this mutex can change
        // the providers between the comparison and the save.
        const std::lock_guard writer(ai->settingsWriteMutex());
        const ai::AiSettings before = ai->settings().snapshot();
        std::string error;
        if (!ai->settings().save(*parsed.settings, &error)) return error;
        // A stored key was entered for one destination: a restored provider
        // that now points elsewhere, or that is gone, loses it.
        std::map<std::string, const ai::ProviderSettings*> restored;
        // The map points into parsed, which is const and outlives the loop below.
        for (const auto& p : parsed.settings->providers) restored[p.id] = &p;
        for (const auto& p : before.providers) {
            const auto it = restored.find(p.id);
            // Both addresses must be unchanged to keep the key; a different proxyUrl alone is
            // enough to drop it.
            if (it != restored.end() && it->second->baseUrl == p.baseUrl && it->second->proxyUrl == p.proxyUrl) continue;
            // Caught per provider, so one failing key does not stop the others from being handled.
            try {
                if (ai->providers().hasProviderKey(p.id)) {
                    ai->providers().deleteProviderKey(p.id);
                    spdlog::warn("[AiService] The restored Vyra settings moved or removed provider '{}': its key was "
                                 "dropped; enter it again.",
                                 p.id);
                }
            } catch (const std::exception&) {
                spdlog::error("[AiService] The key of provider '{}' could not be dropped after a restore.", p.id);
            }
        }
    }
    // A section without an mcp member skips this step and leaves the MCP settings alone.
    if (mcpSettings && (mcp == nullptr || !mcp->keys().updateSettings(*mcpSettings)))
        return "The Vyra settings were restored but the MCP settings could not be saved.";
    return {};
}

}  // namespace arvane::api
