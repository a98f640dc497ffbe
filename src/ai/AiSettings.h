#pragma once
// The AI settings as plain values, their JSON form in arvane_ai.json and in
// the AI API, and the checks every settings document passes before use.
// Everything here is pure: no locks, no files.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::ai {

// Token and request limits; 0 means no limit.
struct AiBudget {
    std::uint64_t dailyTokens = 0;
    std::uint64_t monthlyTokens = 0;
    std::uint32_t requestsPerMinute = 0;
    bool operator==(const AiBudget&) const = default;
};

struct AiFeatures {
    bool designerAssist = false;
    bool summaries = false;
    bool operatorChat = false;
    bool agents = false;
    bool scriptAsk = false;
    bool operator==(const AiFeatures&) const = default;
};

enum class ProviderLocality : std::int32_t { Local = 0, Private = 1, Cloud = 2 };

struct ProviderSettings {
    std::string id;
    std::string name;
    std::string baseUrl;
    std::string model;
    std::string apiStyle = "openai";
    std::string azureApiVersion;
    ProviderLocality locality = ProviderLocality::Cloud;
    bool supportsTools = true;
    bool enabled = true;
    bool expectsKey = true;
    std::string proxyUrl;
    std::string caBundle;
    std::int32_t timeoutMs = 60000;
    std::int32_t maxRetries = 2;
    std::int32_t retryBaseMs = 500;
    std::int32_t retryMaxMs = 8000;
    std::int32_t maxOutputTokens = 1024;
    AiBudget budget;
    bool operator==(const ProviderSettings&) const = default;
};

struct AiSettings {
    std::vector<ProviderSettings> providers;
    std::string defaultProviderId;
    AiFeatures features;
    AiBudget perPrincipal{0, 0, 30};
    std::map<std::string, AiBudget> principalOverrides;
    AiBudget scriptBudget{0, 0, 30};
    std::string scriptAskProviderId;
    std::int32_t transcriptRetentionDays = 30;
    std::int32_t maxToolSteps = 6;
    std::uint32_t maxToolResultBytes = 32768;
    std::int32_t chatDeadlineSec = 120;
    std::uint32_t sessionRequestsPerMinute = 10;
    std::uint64_t sessionTokenCap = 100000;
    std::uint32_t agentMaxRunsPerMinute = 10;
    bool proposeTagWrites = false;
    std::int32_t proposalTtlMinutes = 15;
    bool requireESignatureToApprove = false;
    bool operator==(const AiSettings&) const = default;

    // The budget that applies to a principal label: its override, the script
    // budget for "script:" labels, else the per-principal budget.
    const AiBudget& budgetFor(std::string_view principal) const;
    // The five feature keys in their fixed order.
    static const std::vector<std::string>& featureNames();
};

struct SettingsParse {
    std::optional<AiSettings> settings;
    std::string error;
};

// Reads typed members of one object, keeping only the first failure.
class FieldReader final {
public:
    FieldReader(const nlohmann::json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}
    bool readString(const char* name, std::string& out);
    bool readBool(const char* name, bool& out);
    bool readInt(const char* name, std::int32_t& out);
    bool readUint32(const char* name, std::uint32_t& out);
    bool readUint64(const char* name, std::uint64_t& out);
    const std::string& error() const { return error_; }

private:
    const nlohmann::json* member(const char* name) const;
    bool fail(const char* name, const char* what);
    const nlohmann::json& object_;
    std::string prefix_;
    std::string error_;
};

// Without `validate` only the shape is read; the ranges and the links
// between members are left to the save.
SettingsParse parseSettings(const nlohmann::json& value, bool validate = true);
nlohmann::json settingsToJson(const AiSettings& settings);
std::optional<ProviderSettings> parseProvider(const nlohmann::json& value, std::string* error = nullptr);
nlohmann::json providerToJson(const ProviderSettings& provider);
nlohmann::json providerToJson(const ProviderSettings& provider, bool hasKey, bool isDefault);
bool readBudget(const nlohmann::json& value, const std::string& prefix, AiBudget& budget, std::string& error);
bool readProviderFields(const nlohmann::json& value, ProviderSettings& provider, std::string& error);
bool setFeature(AiFeatures& features, std::string_view key, bool value);
std::string localityName(ProviderLocality locality);
std::optional<ProviderLocality> parseLocality(std::string_view text);
nlohmann::json budgetToJson(const AiBudget& budget);

// Validation: the first failing rule's sentence, or nothing.
std::optional<std::string> validateSettings(const AiSettings& settings);
std::optional<std::string> validateProvider(const ProviderSettings& provider);
std::optional<std::string> checkBudgetRange(const AiBudget& budget, const std::string& prefix);
std::string urlScheme(std::string_view url, bool& hasUserInfo);
bool hasControlChars(std::string_view text);

// Feature switches and provider look-ups over a settings value.
bool isFeatureOn(const AiFeatures& features, std::string_view key);
std::string featureLabel(std::string_view key);
std::string featureOffMessage(std::string_view key);
const ProviderSettings* findProvider(const AiSettings& settings, std::string_view id);
const ProviderSettings* defaultProvider(const AiSettings& settings);
std::string providerKeyName(std::string_view providerId);

}  // namespace arvane::ai
