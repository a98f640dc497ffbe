/*
 * Signs HS256 tokens, verifies HS256 and RS256 ones, and loads RSA public keys from JWK or PEM for
 * the latter. Both verifiers take the same path: decodeToken splits the token and pins the
 * algorithm, the signature is checked over the text as received, and finish applies the claim
 * rules last, so header and claims are handed out only after the signature has matched.
 * Verification and key loading report bad input through their results, while signing throws.
 */
#include "security/jwt/Jwt.h"

#include "security/jwt/Base64Url.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace arvane::security::jwt {

// Owns the OpenSSL key. It is held through a shared_ptr, so copies of an RsaPublicKey share one
// handle that is freed once; EVP_PKEY_free accepts the null left behind when loading fails.
struct RsaPublicKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

// Applies to JWK and PEM keys alike.
constexpr int kMinRsaBits = 2048;

struct Decoded {
    nlohmann::json header;
    nlohmann::json claims;
    // A view into the caller's token, so the token text must outlive this struct.
    std::string_view signingInput;
    std::string signature;
};

// The free function is part of the type, so these smart pointers carry no extra state and release
// their object on each early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

VerifyResult fail(std::string why) {
    VerifyResult r;
    r.error = std::move(why);
    return r;
}

std::optional<nlohmann::json> decodeJsonObject(std::string_view segment) {
    auto bytes = base64UrlDecode(segment);
    if (!bytes) return std::nullopt;
    // With exceptions off, malformed JSON yields a discarded value, which is not an object either,
    // so the next check covers both cases.
    auto json = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

// Splits and decodes the three segments; checks the header's algorithm.
std::optional<Decoded> decodeToken(std::string_view token, std::string_view expectedAlg, std::string& error) {
    const auto dot1 = token.find('.');
    // Without a first dot there is no second, so the test below needs to look at dot2 only. For
    // "a.b.c" the dots are at 1 and 3, the payload is "b" and the signed text "a.b".
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        error = "the token is not three dot-separated segments";
        return std::nullopt;
    }
    Decoded d;
    auto header = decodeJsonObject(token.substr(0, dot1));
    if (!header) {
        error = "the token header is not base64url-encoded JSON object";
        return std::nullopt;
    }
    d.header = std::move(*header);
    const auto alg = d.header.find("alg");
    if (alg == d.header.end() || !alg->is_string()) {
        error = "the token header has no algorithm";
        return std::nullopt;
    }
    // The caller fixes the algorithm and the token can only agree with it, by exact spelling. An
    // RS256 or unsigned token therefore never reaches the HMAC check.
    if (alg->get_ref<const std::string&>() != expectedAlg) {
        error = "algorithm '" + alg->get<std::string>() + "' is refused (only " + std::string(expectedAlg) +
                " is accepted)";
        return std::nullopt;
    }
    // Critical extensions we do not implement must make the token invalid (RFC 7515 §4.1.11).
    if (d.header.contains("crit")) {
        error = "the token header lists critical extensions, none of which are supported";
        return std::nullopt;
    }
    // The payload is parsed before its signature has been checked, so a caller must verify
    // d.signature before acting on d.claims.
    auto claims = decodeJsonObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!claims) {
        error = "the token payload is not base64url-encoded JSON object";
        return std::nullopt;
    }
    d.claims = std::move(*claims);
    auto sig = base64UrlDecode(token.substr(dot2 + 1));
    if (!sig || sig->empty()) {
        error = "the token signature is missing or not base64url";
        return std::nullopt;
    }
    d.signature = std::move(*sig);
    // The signature covers the encoded text with its dot, not the parsed JSON, which could be
    // written out again with other spacing or key order.
    d.signingInput = token.substr(0, dot2);
    return d;
}

// Returns the raw 32-byte digest, not hex. A failure throws: verifyHs256 turns that into a failed
// result, signHs256 lets it through to its caller.
std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The last second of the year 9999: no honest token names a later instant.
constexpr std::int64_t kLatestTimeClaim = 253'402'300'799;

// A time claim is a whole number of seconds since the epoch within
// [0, kLatestTimeClaim]; a fraction, an exponent form or a value out of that
// range is refused rather than rounded into something that passes.
std::optional<std::int64_t> timeClaimSeconds(const nlohmann::json& claim) {
    // Must come before the signed case, because is_number_integer is true for unsigned values too.
    // Comparing as uint64 keeps a value beyond the int64 range from changing sign in the
    // conversion.
    if (claim.is_number_unsigned()) {
        const auto v = claim.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kLatestTimeClaim)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (claim.is_number_integer()) {
        const auto v = claim.get<std::int64_t>();
        if (v < 0 || v > kLatestTimeClaim) return std::nullopt;
        return v;
    }
    // Texts, nulls and floating-point numbers end up here, including 1e9 and 1000.0, which the
    // parser stores as floating point.
    return std::nullopt;
}

// Compares a time claim with `now`; returns -1, 0 or 1 like now <=> claim.
int compareNowWith(std::int64_t claimSecs, std::chrono::system_clock::time_point now) {
    // Division rounds toward zero, so times before the epoch need one second less: half a second
    // before it is -500,000,000 ns, which divides to 0 and is corrected to -1.
    const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Seconds up to the year 9999 fit in 64-bit nanoseconds only until 2262: compare whole seconds first.
    const std::int64_t nowSecs = nowNs / 1'000'000'000LL - (nowNs % 1'000'000'000LL < 0 ? 1 : 0);
    if (nowSecs != claimSecs) return nowSecs < claimSecs ? -1 : 1;
    // The seconds are equal here, and the rest lies between 0 and 999,999,999 ns. Against claim
    // 100, a clock at 100.0 s gives 0 and one at 100.3 s gives 1.
    const std::int64_t rest = nowNs - nowSecs * 1'000'000'000LL;
    return rest > 0 ? 1 : 0;
}

// Returns an empty text when all rules hold, otherwise the first reason for refusal. An empty
// issuer or audience in the rules switches that check off.
std::string checkClaims(const nlohmann::json& claims, const ClaimRules& rules) {
    if (!rules.issuer.empty()) {
        const auto iss = claims.find("iss");
        if (iss == claims.end() || !iss->is_string() || iss->get_ref<const std::string&>() != rules.issuer)
            return "issuer mismatch";
    }
    if (!rules.audience.empty()) {
        const auto aud = claims.find("aud");
        bool found = false;
        if (aud != claims.end() && aud->is_string()) {
            found = aud->get_ref<const std::string&>() == rules.audience;
        } else if (aud != claims.end() && aud->is_array()) {
            // Walks the whole array even after a match, so a value of the wrong type refuses the
            // token wherever it stands.
            for (const auto& a : *aud) {
                if (!a.is_string()) return "the audience claim holds a value that is not a text";
                if (a.get_ref<const std::string&>() == rules.audience) found = true;
            }
        }
        if (!found) return "audience mismatch";
    }
    const auto now = rules.now.value_or(std::chrono::system_clock::now());
    const auto exp = claims.find("exp");
    if (exp != claims.end()) {
        const auto secs = timeClaimSeconds(*exp);
        if (!secs) return "the exp claim is not a whole number of seconds in range";
        // The leeway extends the lifetime, and its last instant still passes. With exp 1000 and a
        // leeway of 30 s, a clock at 1030.0 is accepted and one at 1030.1 is refused.
        if (compareNowWith(*secs, now - rules.leeway) > 0) return "token expired";
    } else if (rules.requireExpiry) {
        return "the token has no exp claim";
    }
    // Both claims are optional but must be well formed when present. The leeway works the other
    // way here: with nbf 1000 and 30 s, the token passes from 970 on.
    for (const char* name : {"nbf", "iat"}) {
        const auto c = claims.find(name);
        if (c == claims.end()) continue;
        const auto secs = timeClaimSeconds(*c);
        if (!secs) return std::string("the ") + name + " claim is not a whole number of seconds in range";
        if (compareNowWith(*secs, now + rules.leeway) < 0)
            return std::string("token not yet valid (") + name + " lies in the future)";
    }
    return {};
}

// Call this only once the signature has matched, since it looks at nothing but the claims. It
// moves the JSON out of `d`, which is spent afterwards.
VerifyResult finish(Decoded&& d, const ClaimRules& rules) {
    if (auto why = checkClaims(d.claims, rules); !why.empty()) return fail(std::move(why));
    VerifyResult r;
    r.ok = true;
    r.header = std::move(d.header);
    r.claims = std::move(d.claims);
    return r;
}

// Reads a big-endian unsigned number: "AQAB" decodes to bytes 01 00 01, which is 65537. Null
// stands for a missing, non-text, malformed or empty value.
BnPtr bignumFromBase64Url(const nlohmann::json& value) {
    if (!value.is_string()) return nullptr;
    auto bytes = base64UrlDecode(value.get_ref<const std::string&>());
    if (!bytes || bytes->empty()) return nullptr;
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                           static_cast<int>(bytes->size()), nullptr));
}

// `out` may be null when the caller does not want the reason. The callers pair this with
// std::nullopt through the comma operator, so one return statement does both.
void setError(std::string* out, std::string text) {
    if (out) *out = std::move(text);
}

}  // namespace

std::string signHs256(const nlohmann::json& claims, std::string_view key) {
    if (key.empty()) throw std::invalid_argument("HS256 signing key is empty");
    if (!claims.is_object()) throw std::invalid_argument("JWT claims must be a JSON object");
    // The header is the same for every token, so it is encoded once, on the first call.
    static const std::string header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    std::string input = header;
    input += '.';
    input += base64UrlEncode(claims.dump());
    // Must run before the second dot is appended, because the verifier computes the HMAC over the
    // first two segments only.
    const auto sig = hmacSha256(key, input);
    input += '.';
    input += base64UrlEncode(sig);
    return input;
}

VerifyResult verifyHs256(std::string_view token, std::string_view key, const ClaimRules& rules) {
    // HMAC would work with an empty key too, and anyone could then compute a matching signature.
    if (key.empty()) return fail("no verification key");
    std::string error;
    auto d = decodeToken(token, "HS256", error);
    if (!d) return fail(std::move(error));
    std::string expected;
    try {
        expected = hmacSha256(key, d->signingInput);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The length is compared first because CRYPTO_memcmp reads that many bytes from both buffers.
    // It takes the same time wherever the bytes differ, so timing does not tell how much of a
    // signature was right.
    if (expected.size() != d->signature.size() ||
        CRYPTO_memcmp(expected.data(), d->signature.data(), expected.size()) != 0)
        return fail("signature verification failed");
    return finish(std::move(*d), rules);
}

RsaPublicKey::RsaPublicKey(std::shared_ptr<Impl> impl, std::string kid)
    : impl_(std::move(impl)), kid_(std::move(kid)) {}

// "kty" is required, while "use" and "alg" are checked only when present. A key without "kid" gets
// an empty id, which JwkSet::find can return only when it is the sole key in the set.
std::optional<RsaPublicKey> RsaPublicKey::fromJwk(const nlohmann::json& jwk, std::string* error) {
    if (!jwk.is_object()) return setError(error, "a JWK is not an object"), std::nullopt;
    if (jwk.value("kty", nlohmann::json()) != "RSA") return setError(error, "not an RSA key"), std::nullopt;
    if (jwk.contains("use") && jwk["use"] != "sig") return setError(error, "not a signing key"), std::nullopt;
    if (jwk.contains("alg") && jwk["alg"] != "RS256") return setError(error, "not an RS256 key"), std::nullopt;
    std::string kid;
    if (jwk.contains("kid")) {
        if (!jwk["kid"].is_string()) return setError(error, "the key id is not a text"), std::nullopt;
        kid = jwk["kid"].get<std::string>();
    }
    auto n = bignumFromBase64Url(jwk.value("n", nlohmann::json()));
    auto e = bignumFromBase64Url(jwk.value("e", nlohmann::json()));
    if (!n || !e) return setError(error, "the RSA modulus or exponent is malformed"), std::nullopt;
    // Counts significant bits, not bytes: a 256-byte modulus whose top bit is clear has at most
    // 2047 and is refused.
    if (BN_num_bits(n.get()) < kMinRsaBits) return setError(error, "the RSA key is too short"), std::nullopt;

    // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies their values, so both
    // must stay alive up to that call.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return setError(error, "OpenSSL could not hold the key"), std::nullopt;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    auto impl = std::make_shared<Impl>();
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &impl->key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return setError(error, "OpenSSL refused the RSA key"), std::nullopt;
    return RsaPublicKey(std::move(impl), std::move(kid));
}

// PEM carries no key id, so the id stays empty.
std::optional<RsaPublicKey> RsaPublicKey::fromPem(std::string_view pem, std::string* error) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    auto impl = std::make_shared<Impl>();
    if (!bio || !(impl->key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)))
        return setError(error, "not a PEM public key"), std::nullopt;
    // RSA-PSS keys have a different base id and are refused here as well.
    if (EVP_PKEY_get_base_id(impl->key) != EVP_PKEY_RSA) return setError(error, "not an RSA key"), std::nullopt;
    if (EVP_PKEY_get_bits(impl->key) < kMinRsaBits) return setError(error, "the RSA key is too short"), std::nullopt;
    return RsaPublicKey(std::move(impl), {});
}

bool RsaPublicKey::verifySha256(std::string_view data, std::string_view signature) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key) <= 0) return false;
    // Only 1 means a match; 0 is a mismatch and negative values are errors, so testing for
    // non-zero would accept errors. OpenSSL's default RSA padding, PKCS #1 v1.5, is the one RS256
    // uses.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<JwkSet> JwkSet::parse(const nlohmann::json& document, std::string* error) {
    if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array())
        return setError(error, "the key set has no 'keys' array"), std::nullopt;
    JwkSet set;
    for (const auto& jwk : document["keys"]) {
        // Keys that cannot be used, such as elliptic-curve ones, are skipped without a reason, so
        // one of them does not spoil the set. Only a set left with no key at all fails.
        if (auto key = RsaPublicKey::fromJwk(jwk)) set.add(std::move(*key));
    }
    if (set.keys_.empty()) return setError(error, "the key set holds no usable RS256 key"), std::nullopt;
    return set;
}

// An empty id, from a token that names no key, is accepted only when the set leaves no choice;
// with two keys the answer is null. If ids repeat, the first key wins. The pointer refers into the
// set and must not outlive it.
const RsaPublicKey* JwkSet::find(std::string_view kid) const {
    if (kid.empty()) return keys_.size() == 1 ? &keys_.front() : nullptr;
    for (const auto& k : keys_)
        if (k.keyId() == kid) return &k;
    return nullptr;
}

VerifyResult verifyRs256(std::string_view token, const JwkSet& keys, const ClaimRules& rules) {
    std::string error;
    auto d = decodeToken(token, "RS256", error);
    if (!d) return fail(std::move(error));
    std::string kid;
    // A missing "kid" leaves the id empty, and so does one that is an empty text; find treats both
    // alike.
    if (const auto k = d->header.find("kid"); k != d->header.end()) {
        if (!k->is_string()) return fail("the key id in the token header is not a text");
        kid = k->get<std::string>();
    }
    const RsaPublicKey* key = keys.find(kid);
    if (!key) return fail("no signing key matches the token's key id");
    if (!key->verifySha256(d->signingInput, d->signature)) return fail("signature verification failed");
    return finish(std::move(*d), rules);
}

}  // namespace arvane::security::jwt
