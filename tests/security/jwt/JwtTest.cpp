/*
 * Checks HS256 and RS256 tokens against PyJWT in both directions and makes sure that altered,
 * wrongly keyed, mistimed or misaddressed ones are refused. The tests start from shared claims and
 * matching rules, change one thing and look at the verdict. The rules carry their own clock, so
 * claims dated 1000 to 2000 can be judged at any moment without waiting. Python scripts supply
 * tokens and key sets made by an independent implementation, and one of them reads a token signed
 * here.
 */
#include "security/jwt/Base64Url.h"
#include "security/jwt/Jwt.h"

#include "security/jwt/PythonPeer.h"

#include <sstream>

#include <gtest/gtest.h>

using namespace arvane::security::jwt;
using kordo::test::runPython;
using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// It also travels to Python as a command argument, so it has to stay text without a zero byte. Its
// 41 bytes are above the 32 that HS256 asks for.
const std::string kKey = "0123456789abcdef0123456789abcdef-test-key";

// The sum is made in nanoseconds and then cut to the tick of system_clock. That puts a test just
// beside a limit: at(999, 999'999'999) is one nanosecond before second 1000. A clock with a
// coarser tick would cut at(2000, 1) back to 2000.
system_clock::time_point at(int64_t unixSeconds, int64_t extraNs = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        seconds(unixSeconds) + std::chrono::nanoseconds(extraNs)));
}

// Issuer and audience match baseClaims(), so a refusal comes from what a test changed. Leeway and
// requireExpiry keep their defaults, under which there is no slack and a missing exp is accepted.
ClaimRules rulesAt(system_clock::time_point now) {
    ClaimRules r;
    r.issuer = "arvane-kordo";
    r.audience = "arvane-api";
    r.now = now;
    return r;
}

// Valid from 1000 to 2000, both ends included; the tests use 1500 as a moment well inside.
json baseClaims() {
    return json{{"iss", "arvane-kordo"}, {"aud", "arvane-api"}, {"sub", "alice"},
                {"iat", 1000}, {"nbf", 1000}, {"exp", 2000}};
}

// Replaces one segment of a compact token.
std::string withSegment(const std::string& token, int index, const std::string& segment) {
    // The token must hold two dots. In "aa.bbb.c" they are at 2 and 6, so the middle part is
    // substr(3, 3), without either dot.
    const auto d1 = token.find('.');
    const auto d2 = token.find('.', d1 + 1);
    std::string parts[3] = {token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1)};
    // The index is 0 for the header, 1 for the payload and 2 for the signature, and it is not
    // checked. The new segment goes in as it is, even when it is not Base64url.
    parts[index] = segment;
    return parts[0] + "." + parts[1] + "." + parts[2];
}

}  // namespace

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
    // Lengths 0 to 6 give every remainder by three, so last groups of two, three and four
    // characters all occur. The final string needs its explicit length because it ends in bytes
    // 0x00 0x01, and a plain literal would stop at the zero.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                         std::string("\xff\xfe\x00\x01", 4)})
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(s)), s);
    // The 16 bits split into 62, 63 and, with two zero bits added, 60: the two characters that
    // differ from plain Base64, then "8".
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
    struct Case { const char* text; bool ok; };
    // A lone "Z" carries six bits, too few for a byte. "AA" and "AB" hold 12 bits for one byte; B
    // sets one of the four spare bits, and accepting it would give the same byte two spellings.
    for (const Case c : {Case{"Zm9vYg", true}, Case{"Zm9vYg==", false}, Case{"Zm9v+g", false},
                         Case{"Zm9v/g", false}, Case{"Z", false}, Case{"Zm 9v", false},
                         Case{"AA", true}, Case{"AB", false} /* non-zero unused bits */})
        EXPECT_EQ(base64UrlDecode(c.text).has_value(), c.ok) << c.text;
}

TEST(JwtHs256, TokensWeSignVerifyWithPyJwtAndBack) {
    auto claims = baseClaims();
    // PyJWT compares exp with the real time, so the fixed dates of baseClaims() would be expired
    // for it. The 600 seconds leave room for the interpreter to start.
    const auto now = system_clock::now();
    const auto nowSecs = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    claims["iat"] = nowSecs;
    claims["nbf"] = nowSecs;
    claims["exp"] = nowSecs + 600;
    claims["caps"] = json::array({"HistoryRead", "ReportView"});
    claims["name"] = "Zoë — line 2";
    const auto token = signHs256(claims, kKey);

    const auto py = runPython(R"(
import sys, json, jwt
claims = jwt.decode(sys.argv[1], sys.argv[2], algorithms=["HS256"], audience="arvane-api", issuer="arvane-kordo")
print(json.dumps(claims, sort_keys=True))
)", {token, kKey});
    ASSERT_EQ(py.status, 0) << py.out;
    EXPECT_EQ(json::parse(py.out), claims);

    const auto pyToken = runPython(R"(
import sys, jwt, time
now = int(time.time())
print(jwt.encode({"iss": "arvane-kordo", "aud": ["other", "arvane-api"], "sub": "bob",
                  "iat": now, "nbf": now, "exp": now + 60}, sys.argv[1], algorithm="HS256"))
)", {kKey});
    ASSERT_EQ(pyToken.status, 0) << pyToken.out;
    // The clock is read after the script has run, so the iat and nbf it cut to whole seconds are
    // not in the future. This token's audience is a list, of which one member has to match.
    ClaimRules rules = rulesAt(system_clock::now());
    const auto ok = verifyHs256(pyToken.out, kKey, rules);
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.claims["sub"], "bob");
    EXPECT_FALSE(verifyHs256(pyToken.out, kKey + "x", rules));
}

TEST(JwtHs256, RefusesEveryOtherAlgorithmAndTampering) {
    const auto token = signHs256(baseClaims(), kKey);
    const auto rules = rulesAt(at(1500));
    // The untouched token must pass first; otherwise the refusals below could come from the rules
    // or the clock.
    ASSERT_TRUE(verifyHs256(token, kKey, rules));

    // HS384 and HS512 sign with the very key the verifier holds, so their signatures are genuine
    // and the algorithm is the only thing wrong.
    const auto py = runPython(R"(
import sys, jwt
c = {"iss": "arvane-kordo", "aud": "arvane-api", "sub": "alice", "iat": 1000, "exp": 2000}
print(jwt.encode(c, sys.argv[1], algorithm="HS384"))
print(jwt.encode(c, sys.argv[1], algorithm="HS512"))
print(jwt.encode(c, None, algorithm="none"))
)", {kKey});
    ASSERT_EQ(py.status, 0) << py.out;
    std::istringstream lines(py.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        const auto r = verifyHs256(line, kKey, rules);
        EXPECT_FALSE(r) << line;
        // The text shows that the algorithm was the reason, and not a signature that failed to
        // match.
        EXPECT_NE(r.error.find("is refused"), std::string::npos) << r.error;
        ++n;
    }
    // Without the count, a script that printed nothing would pass the loop.
    EXPECT_EQ(n, 3);

    const auto payload = base64UrlEncode(baseClaims().dump());
    const std::string noneHeader = base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
    const std::string upperHeader = base64UrlEncode(R"({"alg":"hs256","typ":"JWT"})");
    const std::string critHeader = base64UrlEncode(R"({"alg":"HS256","crit":["exp"],"exp":1})");
    json admin = baseClaims();
    admin["sub"] = "admin";
    // These rows check the refusal, not its reason: a swapped header also no longer fits the old
    // signature. The 32 bytes of 'x' have the length of a real HMAC-SHA256, so they fail by
    // content. A real signature takes 43 characters, and one more or one fewer changes its length.
    for (const std::string& bad : {
             withSegment(token, 0, noneHeader),                         // "alg":"none", old signature
             withSegment(withSegment(token, 0, noneHeader), 2, ""),     // "alg":"none", no signature
             withSegment(token, 0, upperHeader),                        // case matters
             withSegment(token, 0, critHeader),                         // unknown critical extension
             withSegment(token, 1, base64UrlEncode(admin.dump())),      // payload swapped
             withSegment(token, 2, base64UrlEncode(std::string(32, 'x'))),
             token + "x", token.substr(0, token.size() - 1), token + ".", std::string("a.b"),
             withSegment(token, 1, "!!"), std::string()}) {
        EXPECT_FALSE(verifyHs256(bad, kKey, rules)) << bad;
    }
    // An empty key is an ordinary refusal when verifying but an exception when signing.
    EXPECT_FALSE(verifyHs256(token, "", rules));
    EXPECT_THROW(signHs256(baseClaims(), ""), std::invalid_argument);
}

TEST(JwtHs256, TimeClaimsHaveNoLeeway) {
    const auto token = signHs256(baseClaims(), kKey);  // iat = nbf = 1000, exp = 2000
    struct Case { system_clock::time_point now; bool ok; const char* what; };
    // Both ends are inclusive and the current time is not cut to seconds first: 2000 passes, one
    // nanosecond later fails.
    for (const Case c : {Case{at(1000), true, "at iat"}, Case{at(2000), true, "at exp"},
                         Case{at(2000, 1), false, "1 ns after exp"}, Case{at(999, 999'999'999), false, "before iat"},
                         Case{at(1500), true, "inside"}}) {
        EXPECT_EQ(verifyHs256(token, kKey, rulesAt(c.now)).ok, c.ok) << c.what;
    }
    // Five seconds past exp, within the ten of leeway.
    auto withLeeway = rulesAt(at(2005));
    withLeeway.leeway = seconds(10);
    EXPECT_TRUE(verifyHs256(token, kKey, withLeeway));

    // Time claims are whole seconds in range: a fraction or a huge exponent
    // form must not turn into an expiry that never comes.
    struct Odd { const char* claim; json value; };
    // The JSON type counts as well as the value: 2000.0 is whole but a float, and is refused. The
    // largest 64-bit unsigned number would turn into -1 in a signed one. At 1500, an nbf of 999.5
    // or -5 is already past, so its form is what fails.
    for (const Odd& o : {Odd{"exp", 2000.5}, Odd{"exp", 1e300}, Odd{"exp", 2000.0}, Odd{"exp", -1},
                         Odd{"exp", std::uint64_t{18'446'744'073'709'551'615ULL}}, Odd{"exp", 253'402'300'800LL},
                         Odd{"iat", 1e300}, Odd{"iat", -1e300}, Odd{"nbf", 999.5}, Odd{"nbf", -5}}) {
        json odd = baseClaims();
        odd[o.claim] = o.value;
        EXPECT_FALSE(verifyHs256(signHs256(odd, kKey), kKey, rulesAt(at(1500)))) << o.claim << "=" << o.value.dump();
    }
    json farFuture = baseClaims();
    farFuture["exp"] = 253'402'300'799LL;  // the last second of the year 9999 is still a time
    EXPECT_TRUE(verifyHs256(signHs256(farFuture, kKey), kKey, rulesAt(at(1500))));

    json nbfOnly = baseClaims();
    // At 1100 both iat and exp are satisfied, so nbf alone can refuse.
    nbfOnly["nbf"] = 1200;
    EXPECT_FALSE(verifyHs256(signHs256(nbfOnly, kKey), kKey, rulesAt(at(1100))));

    json textExp = baseClaims();
    // A number written as text is not converted.
    textExp["exp"] = "2000";
    EXPECT_FALSE(verifyHs256(signHs256(textExp, kKey), kKey, rulesAt(at(1500))));

    json noExp = baseClaims();
    noExp.erase("exp");
    auto strict = rulesAt(at(1500));
    EXPECT_TRUE(verifyHs256(signHs256(noExp, kKey), kKey, strict));
    // The same claims pass before this line and fail after it, so an absent exp is a matter for
    // the rules.
    strict.requireExpiry = true;
    EXPECT_FALSE(verifyHs256(signHs256(noExp, kKey), kKey, strict));
}

TEST(JwtHs256, IssuerAndAudienceRules) {
    // A null here means that the claim is left out of the token, not that it is sent as null. An
    // audience list with a member that is not text is refused even though the right name is in it.
    struct Case { json iss; json aud; bool ok; };
    for (const Case& c : {Case{"arvane-kordo", "arvane-api", true},
                          Case{"arvane-kordo", json::array({"x", "arvane-api"}), true},
                          Case{"arvane-kordo", json::array({"x", "y"}), false},
                          Case{"arvane-kordo", json::array({1, "arvane-api"}), false},
                          Case{"arvane-api", "arvane-api", false},
                          Case{"arvane-kordo", "ARVANE-API", false},
                          Case{nullptr, "arvane-api", false},
                          Case{"arvane-kordo", nullptr, false}}) {
        json claims = baseClaims();
        if (c.iss.is_null()) claims.erase("iss"); else claims["iss"] = c.iss;
        if (c.aud.is_null()) claims.erase("aud"); else claims["aud"] = c.aud;
        EXPECT_EQ(verifyHs256(signHs256(claims, kKey), kKey, rulesAt(at(1500))).ok, c.ok) << claims.dump();
    }
}

TEST(JwtRs256, VerifiesAgainstJwkSetFromPyJwt) {
    // The private keys never leave the script, which prints public numbers and finished tokens.
    // All the RS256 and PS256 tokens are signed with k2, so the kid or the algorithm is what
    // differs between them.
    const auto py = runPython(R"(
import json, jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.utils import to_base64url_uint
def jwk(key, kid):
    n = key.public_key().public_numbers()
    return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256",
            "n": to_base64url_uint(n.n).decode(), "e": to_base64url_uint(n.e).decode()}
k1 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
k2 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
claims = {"iss": "https://idp.example", "aud": "kordo", "sub": "carol", "iat": 1000, "exp": 2000}
print(json.dumps({
  "jwks": {"keys": [jwk(k1, "one"), jwk(k2, "two"), {"kty": "EC", "kid": "ec"}]},
  "small": {"keys": [jwk(small, "s")]},
  "good": jwt.encode(claims, k2, algorithm="RS256", headers={"kid": "two"}),
  "wrongKid": jwt.encode(claims, k2, algorithm="RS256", headers={"kid": "one"}),
  "unknownKid": jwt.encode(claims, k2, algorithm="RS256", headers={"kid": "three"}),
  "ps256": jwt.encode(claims, k2, algorithm="PS256", headers={"kid": "two"}),
  "hs": jwt.encode(claims, "secret", algorithm="HS256", headers={"kid": "two"}),
}))
)");
    ASSERT_EQ(py.status, 0) << py.out;
    const auto doc = json::parse(py.out);
    std::string error;
    const auto keys = JwkSet::parse(doc["jwks"], &error);
    ASSERT_TRUE(keys) << error;
    EXPECT_EQ(keys->size(), 2u);  // the EC key is skipped
    // A 1024-bit key, alone in its set, leaves no result at all, whereas the EC key above was
    // passed over.
    EXPECT_FALSE(JwkSet::parse(doc["small"]));

    ClaimRules rules;
    rules.issuer = "https://idp.example";
    rules.audience = "kordo";
    rules.now = at(1500);
    const auto good = verifyRs256(doc["good"].get<std::string>(), *keys, rules);
    ASSERT_TRUE(good) << good.error;
    EXPECT_EQ(good.claims["sub"], "carol");
    // "wrongKid" names a key that exists but did not sign, so its refusal shows that the other
    // keys are not tried in turn. "ps256" has the right key and kid with another padding, and "hs"
    // puts an HMAC under the kid of an RSA key.
    for (const char* bad : {"wrongKid", "unknownKid", "ps256", "hs"})
        EXPECT_FALSE(verifyRs256(doc[bad].get<std::string>(), *keys, rules)) << bad;
    rules.now = at(2001);
    EXPECT_FALSE(verifyRs256(doc["good"].get<std::string>(), *keys, rules));
}
