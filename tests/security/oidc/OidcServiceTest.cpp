// The relying party against an in-process identity provider behind the HTTP
// hooks: discovery, the key set and the token endpoint, with ID tokens signed
// here with a real RSA key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "security/jwt/Base64Url.h"
#include "security/oidc/OidcService.h"

namespace {

using arvane::security::oidc::OidcClientKind;
using arvane::security::oidc::OidcErrorKind;
using arvane::security::oidc::OidcHandoff;
using arvane::security::oidc::OidcService;
using arvane::security::oidc::SsoSection;
using nlohmann::json;

// The provider answers discovery at this text plus the well-known path, and its tokens carry it as
// iss, so all three have to agree.
constexpr const char* kIssuer = "https://idp.test/realm";
// PKCE allows 43 to 128 characters. The challenge made from it starts a sign-in, and the verifier
// itself later redeems the handoff.
const std::string kVerifier(64, 'v');

// An RSA key pair that lives in memory: jwk() publishes the public half and sign() uses the
// private one. A token therefore verifies only against the jwk() of the object that signed it.
class RsaKey {
public:
    RsaKey() : key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {}
    json jwk(const std::string& kid) const {
        return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"n", component(OSSL_PKEY_PARAM_RSA_N)},
                {"e", component(OSSL_PKEY_PARAM_RSA_E)}};
    }
    // Signs with RSA and SHA-256 whatever the header says. That lets a test put "none" or "HS256"
    // in the header above a genuine RSA signature.
    std::string sign(const json& header, const json& claims) const {
        const std::string input = arvane::security::jwt::base64UrlEncode(header.dump()) + "." +
                                  arvane::security::jwt::base64UrlEncode(claims.dump());
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::size_t size = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        // The first call has no buffer and asks for the size, 256 bytes for a 2048-bit key; the
        // second one signs. It may report a smaller size, hence the resize afterwards.
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string signature(size, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        signature.resize(size);
        return input + "." + arvane::security::jwt::base64UrlEncode(signature);
    }

private:
    // OpenSSL allocates the number because bn starts as null, and it is freed here. The bytes are
    // big-endian without leading zeros, as a JWK wants them: the exponent 65537 becomes 01 00 01,
    // or "AQAB".
    std::string component(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key_.get(), name, &bn);
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(bn);
        return arvane::security::jwt::base64UrlEncode(bytes);
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Made on first use and then shared, since generating a key is slow. The initialisation of a local
// static is thread-safe, which matters when several threads ask for the key set.
const RsaKey& providerKey() {
    static const RsaKey key;
    return key;
}

// No client secret is set, so the token request must not contain one. The order of roleMappings
// counts: admins stands before ops.
SsoSection config() {
    SsoSection c;
    c.enabled = true;
    c.issuer = kIssuer;
    c.clientId = "kordo";
    c.publicBaseUrl = "https://gateway.test";
    c.roleMappings = {{"admins", "Admin"}, {"ops", "Operator"}};
    return c;
}

// Returns the value still percent-encoded, or an empty string if the parameter is absent. The
// leading [?&] and the "=" demand the whole name, so "code_challenge" does not match
// "code_challenge_method".
std::string queryValue(const std::string& url, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return {};
    return m[1];
}

// The provider behind the hooks. `claims` edits the ID token it issues.
class FakeProvider {
public:
    // The hooks read these fields when a request arrives, so a test can change them after
    // install().
    json discovery{{"issuer", kIssuer},
                   {"authorization_endpoint", "https://idp.test/auth"},
                   {"token_endpoint", "https://idp.test/token"},
                   {"jwks_uri", "https://idp.test/jwks"}};
    json header{{"alg", "RS256"}, {"kid", "k1"}};
    // Runs last, on the complete claims, so it can overwrite or erase any of them.
    std::function<void(json&)> edit;
    // Has to be copied from the authorization URL before the token is fetched, or the nonce in the
    // ID token will not match.
    std::string nonce;
    // Atomic because several threads can be inside the hook at once.
    std::atomic<int> keyDownloads{0};
    std::chrono::milliseconds keyDelay{0};

    // The hooks keep a pointer to this object, so it must outlive their use by the service.
    // Wherever both are declared, the provider comes first and is destroyed last.
    void install(OidcService& service) {
        service.setHttpHooks(
            [this](const std::string& url, const std::string&) -> std::optional<std::string> {
                // Addresses are compared in full; any other one gets no answer, as if the request
                // had failed.
                if (url == std::string(kIssuer) + "/.well-known/openid-configuration") return discovery.dump();
                if (url == "https://idp.test/jwks") {
                    ++keyDownloads;
                    std::this_thread::sleep_for(keyDelay);
                    return json{{"keys", json::array({providerKey().jwk("k1")})}}.dump();
                }
                return std::nullopt;
            },
            [this](const std::string& url, const std::string& form, const std::string&) -> std::optional<std::string> {
                // Kept so that a test can look at the form the service posted.
                lastForm = form;
                if (url != "https://idp.test/token") return std::nullopt;
                return json{{"id_token", idToken()}}.dump();
            });
    }
    // Token times come from the real system clock, not from the hand-moved clock of the fixture.
    // Moving now_ therefore ages sign-ins and handoffs but not ID tokens.
    std::string idToken() const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The groups list ops before admins, the reverse of the role mapping, so the resulting
        // role shows which order decides.
        json claims{{"iss", kIssuer},    {"aud", "kordo"},           {"sub", "u-1"},
                    {"iat", now},        {"exp", now + 300},         {"nonce", nonce},
                    {"preferred_username", "jane"}, {"groups", json::array({"ops", "admins"})}};
        if (edit) edit(claims);
        return providerKey().sign(header, claims);
    }
    std::string lastForm;
};

class OidcServiceTest : public ::testing::Test {
protected:
    // The service asks for the time through the lambda, so adding to now_ moves its clock. The
    // members are built in the order of their declaration, and the hooks go in once all of them
    // exist.
    OidcServiceTest() : service_(config(), [this] { return now_; }) { provider_.install(service_); }

    // Begins a web sign-in and returns its state and binding; the provider
    // learns the nonce, as it would from the authorisation request.
    std::pair<std::string, std::string> begin() {
        auto started = service_.beginLogin(OidcClientKind::Web, 0, OidcService::pkceChallengeS256(kVerifier));
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and an empty pair returned.
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started) return {};
        provider_.nonce = queryValue(started.value().authorizationUrl, "nonce");
        return {queryValue(started.value().authorizationUrl, "state"), started.value().binding};
    }

    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    FakeProvider provider_;
    OidcService service_;
};

TEST_F(OidcServiceTest, ASignInEndsAsAHandoffOnlyItsClientCanRedeemOnce) {
    // Started by hand instead of through begin(), because the test looks at the whole
    // authorization URL.
    auto started = service_.beginLogin(OidcClientKind::Web, 0, OidcService::pkceChallengeS256(kVerifier));
    ASSERT_TRUE(started);
    const std::string url = started.value().authorizationUrl;
    // rfind() with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(url.rfind("https://idp.test/auth?response_type=code&client_id=kordo&redirect_uri=", 0), 0u) << url;
    EXPECT_EQ(queryValue(url, "scope"), "openid%20profile%20email");
    EXPECT_EQ(queryValue(url, "code_challenge_method"), "S256");
    // The 32 bytes of a SHA-256 hash take 43 characters in Base64url without padding.
    EXPECT_EQ(queryValue(url, "code_challenge").size(), 43u);
    provider_.nonce = queryValue(url, "nonce");

    // The space in the code shows the form encoding: it has to arrive as %20.
    auto done = service_.completeLogin(queryValue(url, "state"), "the code", started.value().binding);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done.value().username, "jane");
    EXPECT_EQ(done.value().role, "Admin");  // mapping order decides, not group order
    EXPECT_NE(provider_.lastForm.find("&code=the%20code&"), std::string::npos) << provider_.lastForm;
    EXPECT_EQ(provider_.lastForm.find("client_secret"), std::string::npos);

    // The challenge is the one given to beginLogin(), carried through the sign-in, so kVerifier
    // fits both codes. One is spent on a wrong verifier, the other is redeemed properly.
    const std::string code = service_.issueHandoff(OidcHandoff{"tok", "jane", "Admin", "ref"},
                                                   done.value().handoffChallenge);
    const std::string other = service_.issueHandoff(OidcHandoff{"tok2", "jane", "Admin", "ref2"},
                                                    done.value().handoffChallenge);
    EXPECT_FALSE(service_.redeemHandoff(other, "someone else's verifier"));
    EXPECT_FALSE(service_.redeemHandoff(other, kVerifier)) << "a wrong verifier uses the code up";
    // The failed attempts on the other code have not touched this one, though both share a
    // challenge.
    const auto redeemed = service_.redeemHandoff(code, kVerifier);
    ASSERT_TRUE(redeemed);
    EXPECT_EQ(redeemed->token, "tok");
    EXPECT_FALSE(service_.redeemHandoff(code, kVerifier));

    const std::string late = service_.issueHandoff(OidcHandoff{"tok3", "jane", "Admin", "ref3"},
                                                   done.value().handoffChallenge);
    // A handoff is gone 61 seconds after it was issued, even for the right verifier.
    now_ += std::chrono::seconds(61);
    EXPECT_FALSE(service_.redeemHandoff(late, kVerifier));
}

TEST_F(OidcServiceTest, IdTokensAreRefusedForEachFault) {
    // Its public half is never published by the provider.
    const RsaKey otherKey;
    struct Case {
        const char* name;
        std::function<void(FakeProvider&)> change;
        std::string message;
    };
    // The tokens in this table are all really signed by the provider, so each fails for the header
    // or claim that its row changes. The message is compared as a prefix; where it ends in a colon
    // and a space, the detail after it is left open. A kid or aud of the wrong type is reported as
    // missing.
    const std::vector<Case> cases = {
        {"HS256", [](FakeProvider& p) { p.header["alg"] = "HS256"; }, "disallowed algorithm: HS256"},
        {"none", [](FakeProvider& p) { p.header["alg"] = "none"; }, "disallowed algorithm: none"},
        {"no kid", [](FakeProvider& p) { p.header.erase("kid"); }, "ID token missing 'kid' header"},
        {"kid not a text", [](FakeProvider& p) { p.header["kid"] = 7; }, "ID token missing 'kid' header"},
        {"unknown kid", [](FakeProvider& p) { p.header["kid"] = "k9"; }, "unknown signing key id: k9"},
        {"other issuer", [](FakeProvider& p) { p.edit = [](json& c) { c["iss"] = "https://evil.test"; }; },
         "verification failed: "},
        {"expired", [](FakeProvider& p) { p.edit = [](json& c) { c["exp"] = c["iat"].get<long>() - 400; }; },
         "verification failed: "},
        {"no exp", [](FakeProvider& p) { p.edit = [](json& c) { c.erase("exp"); }; }, "verification failed: "},
        {"no iat", [](FakeProvider& p) { p.edit = [](json& c) { c.erase("iat"); }; }, "ID token missing 'iat' claim"},
        {"aud a number", [](FakeProvider& p) { p.edit = [](json& c) { c["aud"] = 42; }; },
         "ID token missing 'aud' claim"},
        {"other audience", [](FakeProvider& p) { p.edit = [](json& c) { c["aud"] = json::array({"x"}); }; },
         "audience does not contain configured clientId"},
        {"nonce in other case", [](FakeProvider& p) { p.edit = [](json& c) { c["nonce"] = "X" + c["nonce"].get<std::string>(); }; },
         "nonce mismatch"},
        {"no nonce", [](FakeProvider& p) { p.edit = [](json& c) { c.erase("nonce"); }; },
         "ID token missing 'nonce' claim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider is shared by all rows, so what the previous one changed has to be undone
        // first.
        provider_.header = {{"alg", "RS256"}, {"kid", "k1"}};
        provider_.edit = nullptr;
        c.change(provider_);
        // The clock moves before begin(), so the new state still has its full lifetime.
        now_ += std::chrono::seconds(61);  // past the key refetch cooldown
        const auto [state, binding] = begin();
        const auto done = service_.completeLogin(state, "code", binding);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, OidcErrorKind::InvalidIdToken);
        EXPECT_EQ(done.error().message.rfind(c.message, 0), 0u) << done.error().message;
    }
    // A token signed by another key under the provider's key id.
    provider_.header = {{"alg", "RS256"}, {"kid", "k1"}};
    provider_.edit = nullptr;
    const auto [state, binding] = begin();
    (void)state;
    (void)binding;
    // The dates are long past and far ahead, so expiry cannot be the cause. There is no nonce
    // either, yet the error must be the one for the signature, which shows that it is judged
    // before the nonce.
    json claims{{"iss", kIssuer}, {"aud", "kordo"}, {"sub", "x"}, {"iat", 1}, {"exp", 4102444800}};
    // Calls the validation directly with its own key lookup. The header names k1, so the lookup
    // finds the provider's key, which does not fit a signature by otherKey.
    const auto forged = service_.validateIdToken(
        otherKey.sign(provider_.header, claims), config(), "n",
        [this](const std::string& kid) { return service_.signingKeyFor(config(), kid); });
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message.rfind("verification failed: ", 0), 0u);
}

TEST_F(OidcServiceTest, ASignInIsBoundToItsBrowserItsLifetimeAndTheLiveSetting) {
    auto [state, binding] = begin();
    std::string wrong = binding;
    // Changes one character to one that surely differs and keeps the length, so the content alone
    // is wrong.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(service_.completeLogin(state, "c", wrong).error().message, "browser binding mismatch");
    // The failed attempt has used the state up: even the right binding no longer finds it. A
    // browser with the wrong binding gets one try.
    EXPECT_EQ(service_.completeLogin(state, "c", binding).error().message, "unknown or expired state");

    std::tie(state, binding) = begin();
    // A state is dead after 301 seconds and gives the same message as one that never existed.
    now_ += std::chrono::seconds(301);
    EXPECT_EQ(service_.completeLogin(state, "c", binding).error().message, "unknown or expired state");

    std::tie(state, binding) = begin();
    SsoSection off = config();
    off.enabled = false;
    // The sign-in began while the setting was on. Finishing it looks at the current configuration,
    // so switching it off also stops those already under way.
    service_.updateConfig(off);
    EXPECT_EQ(service_.completeLogin(state, "c", binding).error().kind, OidcErrorKind::NotConfigured);
}

TEST_F(OidcServiceTest, DiscoveryMustSpeakForTheIssuerOverHttps) {
    const auto challenge = OidcService::pkceChallengeS256(kVerifier);
    struct Case {
        const char* key;
        json value;
    };
    // The wrong issuer is a valid https address, so only the mismatch counts there. The other rows
    // differ in the scheme alone.
    for (const Case& c : {Case{"issuer", "https://other.test"}, Case{"token_endpoint", "http://idp.test/token"},
                          Case{"jwks_uri", "http://idp.test/jwks"}}) {
        SCOPED_TRACE(c.key);
        // A new provider and service for each row keep discovery results from carrying over.
        FakeProvider provider;
        provider.discovery[c.key] = c.value;
        OidcService service(config());
        provider.install(service);
        // The sign-in already fails here, although the token endpoint and the key set would be
        // needed only later.
        EXPECT_EQ(service.beginLogin(OidcClientKind::Web, 0, challenge).error().kind,
                  OidcErrorKind::DiscoveryUnavailable);
    }
    // An endpoint that already has a query continues it.
    provider_.discovery["authorization_endpoint"] = "https://idp.test/auth?tenant=a";
    service_.updateConfig(config());
    const auto started = service_.beginLogin(OidcClientKind::Web, 0, challenge);
    ASSERT_TRUE(started);
    // The service's own parameters follow with "&", since a second "?" would not start a new
    // query.
    EXPECT_EQ(started.value().authorizationUrl.rfind("https://idp.test/auth?tenant=a&response_type=code", 0), 0u);

    // A client that cannot prove itself later may not begin at all.
    EXPECT_EQ(service_.beginLogin(OidcClientKind::Web, 0, "").error().kind, OidcErrorKind::InvalidRequest);
    // 1023 is just below the range, and 65535 below is its upper end. Web clients pass 0 and are
    // not held to it.
    EXPECT_EQ(service_.beginLogin(OidcClientKind::Brisal, 1023, challenge).error().message,
              "brisalPort out of range 1024-65535");
    EXPECT_TRUE(service_.beginLogin(OidcClientKind::Brisal, 65535, challenge));
}

TEST_F(OidcServiceTest, ConcurrentFirstSignInsShareOneKeyDownload) {
    // Holds the first download open long enough for the other threads to arrive while it runs.
    provider_.keyDelay = std::chrono::milliseconds(200);
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    // The service is new for this test, so no key is cached and all four threads find nothing.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (service_.signingKeyFor(config(), "k1")) ++found;
        });
    }
    for (auto& t : threads) t.join();
    // Those that waited must get the key too, not merely avoid a download of their own.
    EXPECT_EQ(found, 4);
    EXPECT_EQ(provider_.keyDownloads, 1);
}

}  // namespace
