// The assistant's section of the configuration backup against a real AI
// service, MCP key file and secrets file: what the section holds (and never
// holds), what a restore refuses without changing anything, and what it
// changes when it goes through.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "ai/AiService.h"
#include "api/ai/VyraSettingsBackup.h"
#include "support/TempDir.h"
#include "mcp/McpService.h"
#include "security/SecretsManager.h"

namespace arvane::test {
namespace {

using json = nlohmann::json;

const std::string kKey = "sk-backup-test-key-0123456789";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class VyraSettingsBackup : public ::testing::Test {
protected:
    void SetUp() override {
        ai::AiService::Options options;
        options.settingsPath = dir_.path() / "arvane_ai.json";
        options.databasePath = dir_.path() / "arvane_ai.db";
        options.modelThreads = 1;
        ai_ = std::make_unique<ai::AiService>(nullptr, nullptr, [] { return false; }, options);
        ai_->providers().setSecretStore(&secrets_);
        mcp_ = std::make_unique<mcp::McpService>(*ai_, dir_.path() / "arvane_mcp_keys.json", "test");
        ai::AiSettings settings;
        for (const char* id : {"stub", "cloud"}) {
            ai::ProviderSettings p;
            p.id = id;
            p.name = std::string("Provider ") + id;
            p.baseUrl = std::string("https://") + id + ".example.test/v1";
            p.model = "m";
            settings.providers.push_back(p);
            ASSERT_TRUE(ai_->providers().storeProviderKey(id, kKey + id));
        }
        settings.defaultProviderId = "stub";
        settings.features.summaries = true;
        ASSERT_TRUE(ai_->settings().save(settings));
        ASSERT_TRUE(mcp_->keys().updateSettings(mcp::McpSettings{true, {"https://hmi.example.test"}}));
    }
    void TearDown() override {
        mcp_.reset();
        ai_->stop();
    }
    std::string import(const json& section) { return api::importVyraSettings(ai_.get(), mcp_.get(), section); }
    json current() { return ai::settingsToJson(ai_->settings().snapshot()); }

    kordo::testsupport::TempDir dir_;
    security::SecretsManager secrets_{(dir_.path() / "arvane_secrets.json").string()};
    std::unique_ptr<ai::AiService> ai_;
    std::unique_ptr<mcp::McpService> mcp_;
};

TEST_F(VyraSettingsBackup, TheSectionCarriesSettingsAndMcpButNoKey) {
    const json section = api::exportVyraSettings(ai_.get(), mcp_.get());
    EXPECT_EQ(section["format"], 1);
    EXPECT_EQ(section["settings"], current());
    EXPECT_EQ(section["settings"]["providers"].size(), 2u);
    EXPECT_EQ(section["mcp"], json({{"allowedOrigins", {"https://hmi.example.test"}}, {"enabled", true}}));
    ASSERT_EQ(section["notIncluded"].size(), 3u);
    EXPECT_EQ(section["notIncluded"][1], "MCP API keys: they are credentials. Issue new ones on the target.");
    EXPECT_EQ(section.dump().find(kKey), std::string::npos);
    EXPECT_TRUE(api::exportVyraSettings(nullptr, mcp_.get()).is_null());

    // Put back on the same gateway, nothing changes and the keys stay.
    EXPECT_EQ(import(section), "");
    EXPECT_EQ(current(), section["settings"]);
    EXPECT_TRUE(ai_->providers().hasProviderKey("stub"));
    EXPECT_TRUE(ai_->providers().hasProviderKey("cloud"));
    EXPECT_TRUE(mcp_->keys().settings().enabled);
}

TEST_F(VyraSettingsBackup, ARefusedSectionChangesNothing) {
    const json good = api::exportVyraSettings(ai_.get(), mcp_.get());
    const auto with = [&](const std::function<void(json&)>& change) {
        json s = good;
        s["settings"]["features"]["summaries"] = false;
        change(s);
        return s;
    };
    const struct {
        json section;
        std::string reason;
    } cases[] = {
        {json::array(), "The Vyra section is not in a format this Kordo understands."},
        {with([](json& s) { s["format"] = 2; }), "The Vyra section is not in a format this Kordo understands."},
        {with([](json& s) { s.erase("format"); }), "The Vyra section is not in a format this Kordo understands."},
        {with([](json& s) { s.erase("settings"); }), "The Vyra section has no settings."},
        {with([](json& s) { s["settings"]["defaultProviderId"] = "gone"; }), "The default provider 'gone' does not exist."},
        {with([](json& s) { s["settings"]["maxToolSteps"] = "many"; }), "settings.maxToolSteps must be an integer."},
        {with([](json& s) { s["mcp"] = json::array(); }), "The Vyra MCP settings are malformed."},
        {with([](json& s) { s["mcp"]["enabled"] = "yes"; }), "The Vyra MCP settings are malformed."},
        {with([](json& s) { s["mcp"]["allowedOrigins"] = "x"; }), "The Vyra MCP settings are malformed."},
        {with([](json& s) { s["mcp"]["allowedOrigins"] = {"https://a.test", 3}; }),
         "The Vyra MCP allowed origins must be strings."},
    };
    const json before = current();
    for (const auto& c : cases) {
        EXPECT_EQ(import(c.section), c.reason) << c.section.dump();
        EXPECT_EQ(current(), before);
        EXPECT_TRUE(mcp_->keys().settings().enabled);
    }
    // A format of another type is the JSON library's own complaint, which the restore reports.
    EXPECT_THROW(import(with([](json& s) { s["format"] = "1"; })), json::type_error);
    EXPECT_EQ(import(with([](json& s) { s["format"] = 1.9; })), "");
    EXPECT_EQ(api::importVyraSettings(nullptr, mcp_.get(), good), "Vyra is not available.");
}

TEST_F(VyraSettingsBackup, ARestoreAppliesLiveAndAKeyNeverFollowsAProviderElsewhere) {
    json section = api::exportVyraSettings(ai_.get(), mcp_.get());
    section["settings"]["features"]["operatorChat"] = true;
    section["settings"]["providers"][1]["baseUrl"] = "https://elsewhere.example.test/v1";
    section.erase("mcp");
    ASSERT_EQ(import(section), "");
    EXPECT_TRUE(ai_->settings().snapshot().features.operatorChat);
    EXPECT_TRUE(ai_->providers().hasProviderKey("stub"));
    EXPECT_FALSE(ai_->providers().hasProviderKey("cloud"));
    EXPECT_TRUE(mcp_->keys().settings().enabled) << "a section without mcp leaves it alone";

    // A provider the section no longer has takes its key with it; an empty
    // mcp object switches MCP off and clears its origins.
    section["settings"]["providers"].erase(1);
    section["mcp"] = json::object();
    ASSERT_EQ(import(section), "");
    EXPECT_EQ(ai_->settings().snapshot().providers.size(), 1u);
    EXPECT_FALSE(mcp_->keys().settings().enabled);
    EXPECT_TRUE(mcp_->keys().settings().allowedOrigins.empty());
    EXPECT_EQ(readFile(dir_.path() / "arvane_ai.json").find(kKey), std::string::npos);
}

}  // namespace
}  // namespace arvane::test
