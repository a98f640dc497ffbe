#include <gtest/gtest.h>

#include <map>

#include "outbound/SecretPlaceholder.h"

namespace arvane::outbound {
namespace {

SecretValueResolver resolverOf(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// The same placeholder with its process mark changed in one digit.
std::string foreignPlaceholder(const std::string& name) {
    std::string text = makeSecretPlaceholder(name);
    char& digit = text[17 + name.size() + 1];
    digit = digit == '0' ? '1' : '0';
    return text;
}

TEST(SecretPlaceholder, NamesFollowTheSecretNameRule) {
    for (const std::string& name : {std::string("erp_token"), std::string("a.b-c_D9"), std::string(64, 'x')})
        EXPECT_TRUE(isValidSecretName(name)) << name;
    for (const std::string& name : {std::string(), std::string(65, 'x'), std::string("erp token"),
                                   std::string("erp/token"), std::string("caf\xC3\xA9")})
        EXPECT_FALSE(isValidSecretName(name)) << name;
}

TEST(SecretPlaceholder, IsStableWithinTheProcessAndRecognisedOnlyWhole) {
    const std::string erp = makeSecretPlaceholder("erp_token");
    EXPECT_EQ(erp.size(), 46u);
    EXPECT_EQ(erp, makeSecretPlaceholder("erp_token"));
    EXPECT_EQ(erp.substr(0, 17), "\xE2\x9F\xA6" "arvane-secret:");
    EXPECT_EQ(erp.substr(43), "\xE2\x9F\xA7");
    for (const char c : erp.substr(27, 16)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

    const auto match = parsePlaceholderAt("x" + erp, 1);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, 46u);
    EXPECT_EQ(match->name, "erp_token");

    const std::string foreign = foreignPlaceholder("erp");
    EXPECT_TRUE(referencedSecretNames(foreign).empty());
    EXPECT_EQ(substituteSecrets(foreign, SubstituteMode::Raw, resolverOf({{"erp", "v"}})), foreign);
    EXPECT_EQ(percentEncode(foreign, true).substr(0, 25), "%E2%9F%A6arvane-secret%3A");

    const std::string cut = erp.substr(0, 30);
    EXPECT_TRUE(referencedSecretNames(cut + erp).size() == 1);
    EXPECT_EQ(substituteSecrets(cut + "|", SubstituteMode::Raw, resolverOf({{"erp_token", "v"}})), cut + "|");

    EXPECT_TRUE(containsPlaceholderPrefix("host" + erp));
    EXPECT_FALSE(containsPlaceholderPrefix("\xE2\x9F\xA6" "arvane-secret"));
}

TEST(SecretPlaceholder, ListsDistinctNamesAndSubstitutesByMode) {
    const std::string a = makeSecretPlaceholder("a");
    const std::string b = makeSecretPlaceholder("b");
    EXPECT_EQ(referencedSecretNames(a + "," + b + "," + a), (std::vector<std::string>{"a", "b"}));

    const auto values = resolverOf({{"q", "say \"hi\" \\ now"}, {"p", "a b&c"}, {"r", "line\nbreak"},
                                    {"loop", makeSecretPlaceholder("p")}});
    EXPECT_EQ(substituteSecrets("{\"v\":\"" + makeSecretPlaceholder("q") + "\"}", SubstituteMode::JsonString, values),
              "{\"v\":\"say \\\"hi\\\" \\\\ now\"}");
    EXPECT_EQ(substituteSecrets("?x=" + makeSecretPlaceholder("p"), SubstituteMode::PercentEncoded, values),
              "?x=a%20b%26c");
    EXPECT_EQ(substituteSecrets(makeSecretPlaceholder("r"), SubstituteMode::Raw, values), "line\nbreak");
    // A value is never scanned again.
    EXPECT_EQ(substituteSecrets(makeSecretPlaceholder("loop"), SubstituteMode::Raw, values), makeSecretPlaceholder("p"));
    const std::string unknown = "k=" + makeSecretPlaceholder("erp");
    EXPECT_EQ(substituteSecrets(unknown, SubstituteMode::Raw, values), unknown);
    EXPECT_EQ(substituteSecrets(unknown, SubstituteMode::Raw, nullptr), unknown);
}

TEST(SecretPlaceholder, EncodesForUrlsAndJsonStrings) {
    EXPECT_EQ(percentEncode("a b~c"), "a%20b~c");
    EXPECT_EQ(percentEncode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(percentEncode("key=value&x"), "key%3Dvalue%26x");
    EXPECT_EQ(percentEncode(""), "");
    const std::string kept = makeSecretPlaceholder("p");
    EXPECT_EQ(percentEncode("a b" + kept, true), "a%20b" + kept);

    EXPECT_EQ(jsonEscape(std::string("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(jsonEscape("\t\x1f/\x7f"), "\\t\\u001f/\x7f");
    EXPECT_EQ(jsonEscape("\xC3\xA9\"\\"), "\xC3\xA9\\\"\\\\");
}

}  // namespace
}  // namespace arvane::outbound
