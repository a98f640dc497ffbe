#include <gtest/gtest.h>

#include <map>

#include "ai/Redaction.h"
#include "core/base/ISecretStore.h"

namespace arvane::ai {
namespace {

class MapSecrets final : public core::ISecretStore {
public:
    std::map<std::string, std::string, std::less<>> values;
    std::optional<std::string> get(std::string_view name) const override {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void put(std::string_view name, std::string_view value) override { values[std::string(name)] = value; }
    void remove(std::string_view name) override { values.erase(std::string(name)); }
    std::vector<std::string> list() const override {
        std::vector<std::string> names;
        for (const auto& [n, v] : values) names.push_back(n);
        return names;
    }
};

TEST(Redaction, PatternsKeepTheirFrameAndReplaceTheSecret) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"Password" : "hunter\"2", "user":"ann"})", R"({"Password" : "[REDACTED]", "user":"ann"})"},
        {R"({"password": "unterminated)", R"({"password": "unterminated)"},
        {"auth: bearer   abc.def-ghi", "auth: bearer [REDACTED]"},
        {"GET /x?access_token=abc123&page=2", "GET /x?access_token=[REDACTED]&page=2"},
        {"X-Session-Token: s3cr3t", "X-Session-Token: [REDACTED]"},
        {"jwt eyJhbGciOi.eyJzdWIiOiJh.sig_-x end", "jwt [REDACTED] end"},
        {"key qmx_ABCDEFGH12 here", "key [REDACTED] here"},
        {"use sk-abcdefghijklmnop1234 now", "use [REDACTED] now"},
        {"https://bob:pa55@db.example/x", "https://[REDACTED]@db.example/x"},
        {"https://bob@db.example/x", "https://bob@db.example/x"},
        // Every pattern is found in any letter case its expression allows.
        {"Api_Key=abc PWD:x", "Api_Key=[REDACTED] PWD:[REDACTED]"},
        {"BEARER abc", "BEARER [REDACTED]"},
        {"g AIzaSyA1234567890abcdefghijklmnopq end", "g [REDACTED] end"},
        {R"({"ClientSecret":"s"})", R"({"ClientSecret":"[REDACTED]"})"},
        {R"({"paths":["[DEFAULT]Level"],"limit":5})", R"({"paths":["[DEFAULT]Level"],"limit":5})"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redactSecrets(in), out) << in;
}

TEST(Redaction, LongRunsAndPieces) {
    EXPECT_EQ(redactSecrets(std::string(255, 'a')), std::string(255, 'a'));
    EXPECT_EQ(redactSecrets(std::string(256, 'a')), "[REDACTED]");
    EXPECT_EQ(redactSecrets("x " + std::string(300, '/') + " y"), "x [REDACTED] y");
    // A secret wholly inside the second piece is still found.
    std::string text(1800, ' ');
    text += "tail password=topsecret end";
    text += std::string(600, ' ');
    const std::string out = redactSecrets(text);
    EXPECT_NE(out.find("password=[REDACTED]"), std::string::npos);
    EXPECT_EQ(out.find("topsecret"), std::string::npos);
}

TEST(Redaction, KnownValuesLongerThanFiveBytes) {
    MapSecrets store;
    store.values = {{"a.short", "12345"}, {"b.long", "tag-value-secret"}, {"c.six", "sixsix"}};
    const auto values = collectKnownSecretValues(&store);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(redactKnownValues(values, "12345 tag-value-secret sixsixsixsix"),
              "12345 [REDACTED] [REDACTED][REDACTED]");
    EXPECT_TRUE(collectKnownSecretValues(nullptr).empty());
}

}  // namespace
}  // namespace arvane::ai
