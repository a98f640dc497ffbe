/*
 * Checks how configuration credentials are swapped for references of the form {"secret": name},
 * resolved again, and searched for when left in clear. An in-memory store supplies the resolver
 * and counts writes, and each test that needs a store builds its own. Storing takes the present
 * value, what the client sent and a default name, and returns the JSON to write back. The search
 * for cleartext exists for parsed documents and for raw text, and both must give the same answer.
 * The last test covers how secret names are formed.
 */
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "core/config/SecretReference.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

// The shape is strict: a second member, an empty name or a name that is not text makes it an
// ordinary value.
TEST(SecretReference, RecognisesOnlyTheSingleNonEmptySecretMember) {
    EXPECT_TRUE(isSecretReference(json{{"secret", "a"}}));
    for (const json& notRef : {json{{"secret", ""}}, json{{"secret", 5}}, json{{"secret", "a"}, {"x", 1}},
                               json::object(), json::array({"a"}), json("a")}) {
        EXPECT_FALSE(isSecretReference(notRef)) << notRef.dump();
    }
    EXPECT_EQ(makeSecretReference("smtp-password"), (json{{"secret", "smtp-password"}}));
    EXPECT_EQ(secretReferenceName(json{{"secret", "x"}}), "x");
}

TEST(SecretReference, ResolutionGivesValueOrTheRightWarning) {
    MemorySecretStore store;
    // The secret exists but is empty. It has to resolve without a warning, which sets it apart
    // from a name the store lacks.
    store.secrets["smtp-password"] = "";
    const auto resolver = store.resolver();

    auto empty = resolveSecretRef(makeSecretReference("smtp-password"), resolver, "smtp.password");
    EXPECT_EQ(empty.value, "");
    EXPECT_TRUE(empty.isReference);
    EXPECT_EQ(empty.warning, "");

    auto missing = resolveSecretRef(makeSecretReference("gone"), resolver, "smtp.password");
    EXPECT_TRUE(missing.isReference);
    EXPECT_NE(missing.warning.find("smtp.password references secret 'gone', which arvane_secrets.json does not hold"),
              std::string::npos);

    // An empty resolver has its own message, so an unconnected store is not mistaken for a missing
    // secret.
    auto unwired = resolveSecretRef(makeSecretReference("gone"), core::SecretResolver{}, "sso.clientSecret");
    EXPECT_EQ(unwired.warning, "sso.clientSecret references secret 'gone', but no secret store is wired.");

    // An empty secret name does not make a reference, so that value is reported as a plain object.
    // The warning names the JSON type and leaves out the value itself.
    for (const auto& [value, type] : std::vector<std::pair<json, std::string>>{{json(true), "boolean"},
                                                                               {json(42), "number"},
                                                                               {json(1.5), "number"},
                                                                               {json::object(), "object"},
                                                                               {json{{"secret", ""}}, "object"},
                                                                               {json::array(), "array"}}) {
        auto r = resolveSecretRef(value, resolver, "x");
        EXPECT_EQ(r.value, "");
        EXPECT_FALSE(r.isReference);
        EXPECT_EQ(r.warning, "x is neither a string nor a {\"secret\": \"<name>\"} reference (found a JSON " + type +
                                 "). Treating it as unset.");
    }
    // Null means unset and gives no warning, unlike the other types that are not text.
    auto null = resolveSecretRef(json(nullptr), resolver, "x");
    EXPECT_EQ(null.value, "");
    EXPECT_EQ(null.warning, "");
}

TEST(SecretReference, ClientValueWinsUnlessAbsentOrMask) {
    MemorySecretStore store;
    store.secrets["s"] = "stored";
    const json stored = makeSecretReference("s");
    EXPECT_EQ(resolveSecretFieldAt(stored, std::string(), {}, "x").value, "");
    // A typed value beats the stored reference. The mask and an absent field both mean
    // "unchanged", so the last two cases resolve the reference and give "stored".
    EXPECT_EQ(resolveSecretFieldAt(stored, std::string("typed"), store.resolver(), "x").value, "typed");
    EXPECT_EQ(resolveSecretFieldAt(stored, std::string(kCredentialMask), store.resolver(), "x").value, "stored");
    EXPECT_EQ(resolveSecretFieldAt(stored, std::nullopt, store.resolver(), "x").value, "stored");
}

TEST(SecretReference, StoreCredentialFieldMovesCredentialsIntoTheStore) {
    MemorySecretStore store;
    const std::string mask(kCredentialMask);

    // The mask keeps a reference untouched.
    EXPECT_EQ(storeCredentialField(makeSecretReference("a"), mask, "smtp-password", &store), makeSecretReference("a"));
    // Neither a put nor a remove happened, so keeping a reference does not touch the store.
    EXPECT_EQ(store.puts + store.removes, 0);
    // The mask over a cleartext credential moves it into the store.
    EXPECT_EQ(storeCredentialField(json("pw"), mask, "smtp-password", &store), makeSecretReference("smtp-password"));
    EXPECT_EQ(store.secrets.at("smtp-password"), "pw");
    // An empty value clears the referenced secret, not the default name.
    store.secrets["historian-plant-a-password"] = "x";
    // "other" is the default name and is not used while the field already has a reference. The
    // secret is removed and the field becomes an empty string.
    EXPECT_EQ(storeCredentialField(makeSecretReference("historian-plant-a-password"), std::string(), "other", &store),
              json(""));
    EXPECT_EQ(store.secrets.count("historian-plant-a-password"), 0u);
    // A new value overwrites the referenced secret under its own name.
    EXPECT_EQ(storeCredentialField(makeSecretReference("device-press-2-password"), std::string("new"), "other", &store),
              makeSecretReference("device-press-2-password"));
    EXPECT_EQ(store.secrets.at("device-press-2-password"), "new");
    // Null with nothing sent is normalised to an empty string.
    EXPECT_EQ(storeCredentialField(json(nullptr), std::nullopt, "n", &store), json(""));
}

TEST(SecretReference, WithoutAStoreANewCredentialIsRefusedNotKeptInClear) {
    // With no store, a new credential throws rather than being written to the configuration, also
    // where a reference is already in place.
    EXPECT_THROW(storeCredentialField(json(""), std::string("secret!"), "smtp-password", nullptr), std::runtime_error);
    EXPECT_THROW(storeCredentialField(makeSecretReference("a"), std::string("x"), "a", nullptr), std::runtime_error);
    // Clearing and keeping stay possible.
    EXPECT_EQ(storeCredentialField(makeSecretReference("a"), std::string(), "a", nullptr), json(""));
    EXPECT_EQ(storeCredentialField(makeSecretReference("a"), std::nullopt, "a", nullptr), makeSecretReference("a"));
}

TEST(SecretReference, CleartextDetection) {
    // An empty string and a reference do not count as cleartext.
    EXPECT_FALSE(configHoldsCleartextCredential(json{{"smtp", {{"password", ""}}}}));
    EXPECT_FALSE(configHoldsCleartextCredential(json{{"smtp", {{"password", makeSecretReference("a")}}}}));
    EXPECT_TRUE(configHoldsCleartextCredential(json{{"maps", {{"googleApiKey", "k"}}}}));
    EXPECT_TRUE(configHoldsCleartextCredential(json{{"historian", {{"dbPassword", "p"}}}}));
    // The first two devices lack a password at different depths; the search has to go on past both
    // to reach the third.
    json devices =
        json::array({json::object(), json{{"security", json::object()}}, json{{"security", {{"password", "p"}}}}});
    EXPECT_TRUE(configHoldsCleartextCredential(json{{"deviceConnections", devices}}));
    EXPECT_FALSE(configHoldsCleartextCredential(json::array()));
}

// The text form keeps only the sections that may hold a credential while it
// parses: it finds what the document form finds, and nothing in the tags.
TEST(SecretReference, CleartextDetectionInTextAgreesWithTheDocument) {
    // The path holds a backslash, a quote and brackets, which would mislead a scan that counts
    // brackets inside strings. The "password" and "smtp" members in a tag must not be taken for
    // the top-level sections.
    const json tags =
        json::array({json{{"path", "A\\\"}{[,"}, {"password", "p"}, {"smtp", {{"password", "p"}}}},
                     json{{"path", "B"}, {"initialValue", -1.5e3}, {"persistent", true}, {"x", nullptr}}});
    // The first document has its passwords only inside tags, and the last is not an object;
    // neither may be reported by the text form if the document form finds nothing.
    const json documents[] = {
        json{{"providers", json::array({json{{"name", "DEFAULT"}, {"tags", tags}}})}},
        json{{"providers", json::array()}, {"smtp", {{"password", "pw"}}}},
        json{{"sso", {{"clientSecret", makeSecretReference("s")}}}, {"sms", {{"authToken", "t"}}}},
        json{{"historian", {{"connections", json::array({json::object(), json{{"password", "p"}}})}}}},
        json{{"deviceConnections", json::array({json{{"security", {{"password", "p"}}}}})}, {"maps", {{"apiKey", ""}}}},
        json::array(),
    };
    for (const auto& document : documents) {
        // An indent of -1 gives compact text and 2 gives spread-out text; white space must not
        // alter the result.
        for (const int indent : {-1, 2}) {
            EXPECT_EQ(firstCleartextCredentialInText(document.dump(indent)), firstCleartextCredential(document))
                << document.dump(indent);
        }
    }
    const std::pair<const char*, std::optional<std::string>> texts[] = {
        {R"({"smtp": {"password": "pw"})", std::nullopt},
        {R"({"smtp": {"password": "pw"}, "tags": [1, 2)", std::nullopt},
        {R"({"smtp": {"password": })", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"tags": [{"smtp": 1}], "smtp": {"password": "pw"}})", "smtp.password"},
        {"{\"a\": \"}\\\"\", \"\\u0073mtp\" :\n{\"password\": \"pw\"} }", "smtp.password"},
        {R"( {"n": 1, "b": false, "sso": {"clientSecret": "s"}} )", "sso.clientSecret"},
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(firstCleartextCredentialInText(text), expected) << text;
}

TEST(SecretReference, SlugsAndUniqueNames) {
    // A run of other characters becomes one dash, so " / " gives a single one, and dashes at the
    // ends are trimmed.
    EXPECT_EQ(slugifySecretName("Line 3 / PLC"), "line-3-plc");
    EXPECT_EQ(slugifySecretName("__Boiler__"), "boiler");
    // The two bytes are a UTF-8 letter outside ASCII, and they vanish with the leading dash. The
    // literal is split because "be" would otherwise be read as further hex digits.
    EXPECT_EQ(slugifySecretName("\xC3\x9c"
                                "berdruck"),
              "berdruck");
    // When nothing is left, a fixed word keeps the name from being empty.
    EXPECT_EQ(slugifySecretName(""), "unnamed");
    EXPECT_EQ(slugifySecretName("***"), "unnamed");
    // Numbering starts at 2 and goes up to the first free name: the plain name and -2 are taken,
    // so -3 results.
    EXPECT_EQ(uniqueSecretName("device-x-password", {"device-x-password", "device-x-password-2"}),
              "device-x-password-3");
    EXPECT_EQ(uniqueSecretName("x", {}), "x");
}

}  // namespace
}  // namespace arvane::core::test
