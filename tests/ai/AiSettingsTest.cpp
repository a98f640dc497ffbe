/*
 * Exercises the path AI settings take from JSON to struct, through validation, and on to disk and
 * back. Parsing yields either a settings object or one error text, and the exact wording is part
 * of what is checked. The validators instead return an optional message, where no value means
 * valid. The store applies the same rules on load and on save, so the limits tested on plain
 * structs reappear in the file tests. Those file tests each work in a temporary directory.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

#include "ai/AiSettings.h"
#include "ai/AiSettingsStore.h"
#include "support/TempDir.h"

namespace arvane::ai {
namespace {

using json = nlohmann::json;

// Smallest provider the tests rely on as valid; cases break one thing at a time from here. The id
// is a parameter because two providers in one document may not share it.
json validProvider(const std::string& id = "lab") {
    return json{{"id", id}, {"name", "Lab"}, {"baseUrl", "https://llm.example/v1"}, {"model", "m1"}};
}

TEST(AiSettingsParse, EmptyAndUnknownMembersGiveDefaults) {
    // Unknown members at the top level are skipped, even nested ones, and leave the defaults
    // untouched. Provider objects are stricter and refuse unknown fields.
    for (const json& doc : {json::object(), json{{"colour", "red"}, {"nested", {{"a", 1}}}}}) {
        const auto parsed = parseSettings(doc);
        ASSERT_TRUE(parsed.settings) << parsed.error;
        EXPECT_EQ(*parsed.settings, AiSettings{});
    }
    EXPECT_EQ(parseSettings(json::array()).error, "The top level is not an object.");
}

TEST(AiSettingsParse, ReadersRefuseWrongTypesAndRangesWithoutClamping) {
    // Two layers produce these messages. Readers check type and storage range and name the path,
    // as in "settings.maxToolSteps"; validation then applies the business limits. So 2147483648,
    // one past a signed 32-bit integer, fails in the reader, while -1 fits the type and is refused
    // by the 1-20 rule. 6.0 and 1e1 are whole numbers, but the JSON library stores them as
    // floating point, so they do not count as integers. The last case lacks a name, URL and model,
    // yet the bad locality is what gets reported.
    const std::pair<json, std::string> cases[] = {
        {{{"defaultProviderId", nullptr}}, "settings.defaultProviderId must be a string."},
        {{{"maxToolSteps", 6.0}}, "settings.maxToolSteps must be an integer."},
        {{{"maxToolSteps", 1e1}}, "settings.maxToolSteps must be an integer."},
        {{{"maxToolSteps", 2147483648LL}}, "settings.maxToolSteps must be within range."},
        {{{"maxToolSteps", -1}}, "The tool step limit must be 1-20."},
        {{{"sessionTokenCap", -1}}, "settings.sessionTokenCap must be within range."},
        {{{"sessionRequestsPerMinute", 4294967296LL}}, "settings.sessionRequestsPerMinute must be within range."},
        {{{"features", {{"summaries", 1}}}}, "settings.features.summaries must be a boolean."},
        {{{"features", {{"chat", true}}}}, "Unknown feature 'chat'."},
        {{{"providers", {validProvider()}}, {"perPrincipal", {{"requestsPerMinute", -3}}}},
         "settings.perPrincipal.requestsPerMinute must be within range."},
        {{{"providers", json::object()}}, "settings.providers must be an array."},
        {{{"providers", {json{{"id", "x"}, {"locality", "Local"}}}}},
         "provider.locality must be \"local\", \"private\" or \"cloud\"."},
    };
    // The dumped document identifies the failing row, since all rows share this one line.
    for (const auto& [doc, error] : cases) EXPECT_EQ(parseSettings(doc).error, error) << doc.dump();
}

TEST(AiSettingsParse, OverridesStartAtZeroAndLocalProvidersExpectNoKey) {
    // The same partial budget is read in two ways. Under perPrincipal, omitted limits keep their
    // defaults, giving {9, 0, 30}. Under principalOverrides they become zero, giving {5, 0, 0}, so
    // an override does not inherit the default 30 requests per minute.
    json doc{{"principalOverrides", {{"user:ann", {{"dailyTokens", 5}}}}},
             {"perPrincipal", {{"dailyTokens", 9}}},
             {"providers", {validProvider("a"), validProvider("b"), validProvider("c")}}};
    // Three providers cover the expectsKey rule: a is local and defaults to false, b is local but
    // says true explicitly and keeps it, c names no locality and defaults to true.
    doc["providers"][0]["locality"] = "local";
    doc["providers"][1]["locality"] = "local";
    doc["providers"][1]["expectsKey"] = true;
    // A key inside the settings document must not make parsing fail.
    doc["providers"][2]["apiKey"] = "ignored-in-the-file";
    const auto parsed = parseSettings(doc);
    ASSERT_TRUE(parsed.settings) << parsed.error;
    EXPECT_EQ(parsed.settings->principalOverrides.at("user:ann"), (AiBudget{5, 0, 0}));
    EXPECT_EQ(parsed.settings->perPrincipal, (AiBudget{9, 0, 30}));
    EXPECT_FALSE(parsed.settings->providers[0].expectsKey);
    EXPECT_TRUE(parsed.settings->providers[1].expectsKey);
    EXPECT_TRUE(parsed.settings->providers[2].expectsKey);

    std::string error;
    json apiForm = validProvider();
    apiForm["apiKey"] = "k";
    EXPECT_TRUE(parseProvider(apiForm, &error));
    // zeta is added first but alpha is the one reported: the JSON object keeps its keys sorted, so
    // the first unknown field in key order wins and the message stays predictable.
    apiForm["zeta"] = 1;
    apiForm["alpha"] = 1;
    EXPECT_FALSE(parseProvider(apiForm, &error));
    EXPECT_EQ(error, "Unknown provider field 'alpha'.");
}

TEST(AiSettingsParse, WrittenFormRoundTripsInByteOrder) {
    AiSettings s;
    // Empty collections must be written as [] and {}, not null, because the reader insists on an
    // array for providers.
    EXPECT_EQ(settingsToJson(s)["providers"], json::array());
    EXPECT_EQ(settingsToJson(s)["principalOverrides"], json::object());
    EXPECT_EQ(settingsToJson(s).begin().key(), "agentMaxRunsPerMinute");
    // Values differing from the defaults are set in several places before the round trip; a member
    // that was written but not read back, or the reverse, would then break the equality below.
    s.providers.push_back(*parseProvider(validProvider()));
    s.providers[0].locality = ProviderLocality::Private;
    s.defaultProviderId = "lab";
    s.features.operatorChat = true;
    s.principalOverrides["script:nightly"] = {1, 2, 3};
    s.sessionTokenCap = 5000;
    const auto parsed = parseSettings(settingsToJson(s));
    ASSERT_TRUE(parsed.settings) << parsed.error;
    EXPECT_EQ(*parsed.settings, s);
    // The object is const, so indexing cannot quietly insert a missing member; both keys read
    // below have to be present in the output.
    const json api = providerToJson(s.providers[0], true, true);
    EXPECT_EQ(api["chatOnly"], false);
    EXPECT_EQ(api["locality"], "private");
}

TEST(AiSettingsValidation, ProviderRulesInOrder) {
    // Each call starts from a fresh valid provider and applies one change, so cases cannot affect
    // each other. A missing message is turned into the word "valid" to let both outcomes be
    // compared as strings.
    const auto check = [](const std::function<void(ProviderSettings&)>& change) {
        ProviderSettings p = *parseProvider(validProvider());
        change(p);
        return validateProvider(p).value_or("valid");
    };
    EXPECT_EQ(check([](auto&) {}), "valid");
    EXPECT_EQ(check([](auto& p) { p.id = "A"; }).substr(0, 20), "The provider id must");
    EXPECT_EQ(check([](auto& p) { p.baseUrl = "https://u:pw@host/v1"; }).substr(0, 50),
              "The base URL must not contain a user name or passw");
    EXPECT_EQ(check([](auto& p) { p.baseUrl = "https://host/v1?x=1"; }),
              "The base URL must not contain a query string or fragment.");
    // An @ in the path is not a user name; only one before the host, as in u:pw@host, is refused.
    EXPECT_EQ(check([](auto& p) { p.baseUrl = "https://host/a@b"; }), "valid");
    EXPECT_EQ(check([](auto& p) { p.baseUrl = "ftp://host"; }), "The base URL must start with http:// or https://.");
    // The URL scheme is matched without regard to case, whereas apiStyle below must be lower case.
    EXPECT_EQ(check([](auto& p) { p.baseUrl = "HTTPS://host"; }), "valid");
    EXPECT_EQ(check([](auto& p) { p.apiStyle = "Azure"; }), "apiStyle must be \"openai\", \"azure\" or \"anthropic\".");
    // The correct spelling passes the style check and so reaches the next rule: this style also
    // needs an api-version, which the base provider lacks.
    EXPECT_EQ(check([](auto& p) { p.apiStyle = "azure"; }), "An Azure provider needs its api-version, e.g. 2024-06-01.");
    EXPECT_EQ(check([](auto& p) { p.proxyUrl = "socks5h://10.0.0.1:1080"; }), "valid");
    EXPECT_EQ(check([](auto& p) { p.proxyUrl = "socks4://10.0.0.1"; }),
              "The proxy must be an http://, https:// or socks5:// URL.");
    EXPECT_EQ(check([](auto& p) { p.proxyUrl = "http://u:p@proxy:3128"; }).substr(0, 22), "Proxy credentials in t");
    // The limits are inclusive and held in milliseconds: 999 is one short of a second, and 600000
    // is exactly 600 seconds.
    EXPECT_EQ(check([](auto& p) { p.timeoutMs = 999; }), "The timeout must be between 1 and 600 seconds.");
    EXPECT_EQ(check([](auto& p) { p.timeoutMs = 600000; }), "valid");
    EXPECT_EQ(check([](auto& p) { p.retryMaxMs = p.retryBaseMs; }), "valid");
    EXPECT_EQ(check([](auto& p) { p.budget.requestsPerMinute = 100001; }),
              "Provider budget: requests per minute is out of range.");
}

TEST(AiSettingsValidation, DocumentRules) {
    // One settings object is reused throughout, so each broken value has to be put right before
    // the next rule is tried; otherwise the earlier error would hide the later one.
    AiSettings s;
    for (int i = 0; i < 17; ++i) s.providers.push_back(*parseProvider(validProvider("p" + std::to_string(i))));
    EXPECT_EQ(validateSettings(s), "At most 16 providers.");
    s.providers.pop_back();
    EXPECT_EQ(validateSettings(s), std::nullopt);
    // The list is back to 17 entries, yet the duplicate is reported rather than the count, so the
    // id check takes precedence over the limit of 16.
    s.providers.push_back(s.providers[0]);
    EXPECT_EQ(validateSettings(s), "Two providers share the id 'p0'.");
    s.providers.pop_back();
    s.providers[3].id = "";
    EXPECT_EQ(validateSettings(s)->substr(0, 23), "Provider '': The provid");
    s.providers[3].id = "p3";
    s.defaultProviderId = "nope";
    EXPECT_EQ(validateSettings(s), "The default provider 'nope' does not exist.");
    s.defaultProviderId.clear();
    // Both the 129-character name and the token amount are out of bounds; the expected message
    // shows that the name is judged first.
    s.principalOverrides[std::string(129, 'x')] = {2000000000000ULL, 0, 0};
    EXPECT_EQ(validateSettings(s), "A per-user budget override has an invalid name.");
    s.principalOverrides.clear();
    // The token limit is inclusive: exactly 1000000000000 passes and one more is refused.
    s.perPrincipal.dailyTokens = 1000000000000ULL;
    EXPECT_EQ(validateSettings(s), std::nullopt);
    s.perPrincipal.dailyTokens += 1;
    EXPECT_EQ(validateSettings(s), "Per-user budget: a token limit is out of range.");
    s.perPrincipal.dailyTokens = 0;
    s.maxToolResultBytes = 1023;
    EXPECT_EQ(validateSettings(s), "The tool result cap must be 1 KB to 1 MB.");
}

TEST(AiFeatures, SwitchesLabelsAndProviderLookups) {
    AiFeatures f;
    // Feature names are matched exactly and an unknown one is reported by a false return, not by
    // creating a switch.
    EXPECT_FALSE(setFeature(f, "chat", true));
    EXPECT_TRUE(setFeature(f, "agents", true));
    EXPECT_TRUE(isFeatureOn(f, "agents"));
    EXPECT_FALSE(isFeatureOn(f, "Agents"));
    EXPECT_EQ(featureOffMessage("scriptAsk"),
              "Vyra Scripts is switched off. An administrator turns it on in Wendloria > Vyra AI.");
    // A name without a label is put into the message as it stands.
    EXPECT_EQ(featureOffMessage("x").substr(0, 7), "Vyra x ");
    EXPECT_EQ(providerKeyName("lab-gpu"), "vyra.provider.lab-gpu.apiKey");
    AiSettings s;
    s.providers.push_back(*parseProvider(validProvider()));
    // Disabling a provider hides it from the default lookup even when the default id names it, but
    // a lookup by id still finds it, so callers of findProvider have to look at enabled
    // themselves.
    s.providers[0].enabled = false;
    s.defaultProviderId = "lab";
    EXPECT_EQ(defaultProvider(s), nullptr);
    EXPECT_NE(findProvider(s, "lab"), nullptr);
}

// Gives each test its own directory and a settings path where nothing exists until write() or a
// store's save creates it. dir_ has to stay declared before file_, which is built from it.
class AiSettingsStoreTest : public ::testing::Test {
protected:
    kordo::testsupport::TempDir dir_{"ai-settings"};
    std::filesystem::path file_ = dir_ / "arvane_ai.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // store opens the file.
    void write(const std::string& text) { std::ofstream(file_) << text; }
};

TEST_F(AiSettingsStoreTest, SaveWritesOwnerOnlyFileAndSnapshotsAreCopies) {
    AiSettingsStore store(file_);
    // A file that does not exist yet is a normal first start, not a load error.
    EXPECT_EQ(store.loadError(), "");
    AiSettings next = store.snapshot();
    next.features.operatorChat = true;
    AiSettings changedCopy = store.snapshot();
    changedCopy.maxToolSteps = 3;
    EXPECT_EQ(store.snapshot().maxToolSteps, 6);
    ASSERT_TRUE(store.save(next));
    struct stat st{};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_TRUE(store.snapshot().features.operatorChat);
    // A second store has only the file to go by, which proves the change was persisted and not
    // merely kept in memory.
    AiSettingsStore reread(file_);
    EXPECT_TRUE(reread.snapshot().features.operatorChat);

    std::string error;
    next.maxToolSteps = 0;
    EXPECT_FALSE(store.save(next, &error));
    EXPECT_EQ(error, "The tool step limit must be 1-20.");
}

TEST_F(AiSettingsStoreTest, BrokenFileFallsBackToDefaultsAndIsNeverOverwritten) {
    // Three ways to fail: text that is not JSON, an existing but empty file, and well-formed JSON
    // that breaks a limit. All of them leave the defaults in force and block saving.
    for (const std::string text : {"{not json", "", R"({"maxToolSteps": 0})"}) {
        write(text);
        AiSettingsStore store(file_);
        EXPECT_FALSE(store.loadError().empty()) << text;
        EXPECT_EQ(store.snapshot(), AiSettings{});
        std::string error;
        // Even valid settings are refused after a failed load, because writing them would destroy
        // content an administrator may still want to repair. The file is read back below to
        // confirm that.
        EXPECT_FALSE(store.save(AiSettings{}, &error));
        EXPECT_EQ(error.rfind("The Vyra settings file failed to load (", 0), 0u);
        std::ifstream in(file_);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
    write(R"({"maxToolSteps": 0})");
    EXPECT_EQ(AiSettingsStore(file_).loadError(), "The tool step limit must be 1-20.");
}

}  // namespace
}  // namespace arvane::ai
