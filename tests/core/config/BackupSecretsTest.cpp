// The backup's secrets envelope: sealing and opening with a real secret
// store, refusals of damaged envelopes, and an independent decryption with
// Python's `cryptography` package.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/BackupSecrets.h"
#include "api/support/Process.h"
#include "support/TempDir.h"
#include "core/config/SecretReference.h"
#include "security/SecretsManager.h"

namespace arvane::core {
namespace {

using nlohmann::json;
// The text a secret field shows in the document once its value has been sealed or left out.
const std::string kMask(core::kCredentialMask);

// Mixes the kinds of entry the collectors must tell apart: passwords held as text, an empty one,
// one given as a reference to a name in the secret store, a device without security settings, a
// token inside a nested array and a password hash.
json sampleDocument() {
    return json::parse(R"({
        "smtp": {"password": "mail-pw", "host": "mx"},
        "cameras": [{"password": "c0"}, {"password": ""}, {"password": "c2"}],
        "deviceConnections": [{"name": "a", "security": {"password": {"secret": "device-a-password"}}},
                              {"name": "b"}],
        "outbound": {"webhooks": [{"authToken": "hook-token"}]},
        "users": [{"username": "x", "passwordHash": "h"}]
    })");
}

class BackupSecretsTest : public ::testing::Test {
protected:
    // The stored value gives the document's "device-a-password" reference something to resolve to
    // when it is sealed.
    BackupSecretsTest() : store_((dir_.path() / "secrets.json").string()) { store_.put("device-a-password", "dev-pw"); }
    // Must stay declared before store_: members are built in this order, and the store's path
    // comes from this directory. Destruction runs the other way, so the store goes before its
    // directory.
    kordo::testsupport::TempDir dir_;
    security::SecretsManager store_;
};

TEST_F(BackupSecretsTest, SecretFieldsFromTheTableAndByName) {
    // The results are JSON pointers with the original array indexes, so the empty camera password
    // leaves a gap between 0 and 2. The device password is missing because it is a reference,
    // which the next call collects by name. The user's passwordHash is not collected either.
    EXPECT_EQ(collectSecretFieldPointers(sampleDocument()),
              (std::vector<std::string>{"/smtp/password", "/cameras/0/password", "/cameras/2/password",
                                        "/outbound/webhooks/0/authToken"}));
    std::set<std::string> names;
    collectSecretReferenceNames(sampleDocument(), names);
    EXPECT_EQ(names, std::set<std::string>{"device-a-password"});
}

TEST_F(BackupSecretsTest, SealedSecretsOpenWithTheirPassphraseOnly) {
    json doc = sampleDocument();
    ASSERT_EQ(sealBackupSecrets(doc, BackupSecretsMode::Encrypt, "long passphrase", &store_), BackupSecretsResult::Ok);
    EXPECT_EQ(doc["smtp"]["password"], kMask);
    EXPECT_EQ(doc["outbound"]["webhooks"][0]["authToken"], kMask);
    EXPECT_EQ(doc["cameras"][1]["password"], "");
    // The envelope is copied out and then erased from the document, because opening takes the two
    // separately.
    const json envelope = doc["secretsEnvelope"];
    // The iteration count travels in the envelope, so that opening can derive the same key from
    // the passphrase.
    EXPECT_EQ(envelope["iterations"], 600000);
    doc.erase("secretsEnvelope");

    // Receives the referenced secrets by name; values that stood in the document itself are put
    // back there.
    std::map<std::string, std::string> secrets;
    json wrong = doc;
    EXPECT_EQ(openBackupSecrets(wrong, envelope, "not the passphrase", secrets), BackupSecretsResult::PassphraseWrong);
    EXPECT_EQ(wrong, doc) << "a refused open changes nothing";
    // An empty passphrase has its own result, so a caller can tell "ask for one" from "that one
    // was wrong".
    EXPECT_EQ(openBackupSecrets(wrong, envelope, "", secrets), BackupSecretsResult::PassphraseRequired);

    json opened = doc;
    ASSERT_EQ(openBackupSecrets(opened, envelope, "long passphrase", secrets), BackupSecretsResult::Ok);
    EXPECT_EQ(opened["smtp"]["password"], "mail-pw");
    EXPECT_EQ(opened["cameras"][2]["password"], "c2");
    EXPECT_EQ(secrets, (std::map<std::string, std::string>{{"device-a-password", "dev-pw"}}));

    // Any changed byte, or a changed iteration count, fails the tag check.
    for (const char* member : {"ciphertext", "tag", "nonce", "salt"}) {
        json damaged = envelope;
        // Flipping the lowest bit of the first byte keeps the length and the base64 form intact.
        // The envelope still parses, so the failure comes from decryption and is reported as a
        // wrong passphrase, not as malformed.
        auto bytes = *decodeBase64(damaged[member].get<std::string>());
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        damaged[member] = encodeBase64(bytes);
        json copy = doc;
        EXPECT_EQ(openBackupSecrets(copy, damaged, "long passphrase", secrets), BackupSecretsResult::PassphraseWrong)
            << member;
    }
    // 600001 is an acceptable count but yields another key, so it looks like a wrong passphrase.
    // 99999 and 2000001 are out of bounds and count as malformed. So does 600000.0, equal in value
    // but not a JSON integer.
    const std::pair<json, BackupSecretsResult> iterations[] = {{600001, BackupSecretsResult::PassphraseWrong},
                                                               {99999, BackupSecretsResult::SecretsMalformed},
                                                               {2000001, BackupSecretsResult::SecretsMalformed},
                                                               {600000.0, BackupSecretsResult::SecretsMalformed}};
    for (const auto& [value, expected] : iterations) {
        json changed = envelope;
        changed["iterations"] = value;
        json copy = doc;
        EXPECT_EQ(openBackupSecrets(copy, changed, "long passphrase", secrets), expected) << value;
    }
    json copy = doc;
    EXPECT_EQ(openBackupSecrets(copy, json::array(), "x", secrets), BackupSecretsResult::SecretsMalformed);
    EXPECT_EQ(openBackupSecrets(copy, json{{"mode", "other"}}, "x", secrets), BackupSecretsResult::SecretsMalformed);
}

TEST_F(BackupSecretsTest, PassphraseBoundsAndTheOtherModes) {
    // Lengths from 8 to 1024 are accepted, both ends included, and zero is told apart from too
    // short.
    const std::pair<std::size_t, BackupSecretsResult> lengths[] = {{0, BackupSecretsResult::PassphraseRequired},
                                                                   {7, BackupSecretsResult::PassphraseTooShort},
                                                                   {8, BackupSecretsResult::Ok},
                                                                   {1024, BackupSecretsResult::Ok},
                                                                   {1025, BackupSecretsResult::PassphraseTooLong}};
    for (const auto& [length, expected] : lengths) {
        json doc = json::object();
        // The document is empty and so names no stored secrets, which is why a null store will do
        // here.
        EXPECT_EQ(sealBackupSecrets(doc, BackupSecretsMode::Encrypt, std::string(length, 'p'), nullptr), expected)
            << length;
    }
    json excluded = sampleDocument();
    ASSERT_EQ(sealBackupSecrets(excluded, BackupSecretsMode::Exclude, "", &store_), BackupSecretsResult::Ok);
    // The envelope records just the mode, with no values to restore, while the document's fields
    // are masked as when encrypting.
    EXPECT_EQ(excluded["secretsEnvelope"], json({{"mode", "excluded"}}));
    EXPECT_EQ(excluded["smtp"]["password"], kMask);
    json plain = sampleDocument();
    ASSERT_EQ(sealBackupSecrets(plain, BackupSecretsMode::Plain, "", &store_), BackupSecretsResult::Ok);
    // In plain mode the fields keep their values in the document, and referenced secrets are added
    // in clear under their names. No passphrase is needed.
    EXPECT_EQ(plain["smtp"]["password"], "mail-pw");
    EXPECT_EQ(plain["secretsEnvelope"]["secrets"], json({{"device-a-password", "dev-pw"}}));

    // The mode is matched by exact case: "Plain" is not "plain", so reading falls back to
    // encryption.
    EXPECT_EQ(readBackupSecretsMode(json::parse(R"({"backupPolicy":{"secrets":"Plain"}})")), BackupSecretsMode::Encrypt);
    // Of the two faults in this policy, the unknown field is the one reported.
    EXPECT_EQ(validateBackupPolicy(json::parse(R"({"alpha":1,"secrets":"bogus"})")).value_or(""), "unknown field 'alpha'");
    EXPECT_EQ(validateBackupPolicy(json::parse(R"({"secrets":1})")).value_or(""),
              "secrets must be one of encrypt, exclude, plain");
    EXPECT_FALSE(validateBackupPolicy(json::object()));
}

// The opener in the other tests could share a mistake with the sealer, so here a separate
// implementation derives the key and decrypts.
TEST_F(BackupSecretsTest, EnvelopeDecryptsIndependently) {
    json doc = sampleDocument();
    ASSERT_EQ(sealBackupSecrets(doc, BackupSecretsMode::Encrypt, "correct horse battery", &store_),
              BackupSecretsResult::Ok);
    const auto envelopePath = dir_.path() / "envelope.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(envelopePath) << doc["secretsEnvelope"].dump();
    const auto script = dir_.path() / "open.py";
    // The script spells out the format: PBKDF2 with SHA-256 makes a 32-byte key for AES-GCM. The
    // tag is stored apart but this library wants it behind the ciphertext. The authenticated data
    // is the label followed by the count in decimal, here ending in "|600000". A change to any of
    // these in the sealer must be matched here, and envelopes already written would no longer
    // open.
    std::ofstream(script) << R"(import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
env = json.load(open(sys.argv[1]))
label = b"arvane-kordo-backup-secrets|v01|PBKDF2-SHA256|AES256GCM|"
kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=base64.b64decode(env["salt"]), iterations=env["iterations"])
key = kdf.derive(sys.argv[2].encode())
aad = label + str(env["iterations"]).encode()
clear = AESGCM(key).decrypt(base64.b64decode(env["nonce"]), base64.b64decode(env["ciphertext"]) + base64.b64decode(env["tag"]), aad)
print(clear.decode())
)";
    // Needs python3 at this path with the cryptography package; without them the status is not
    // zero and the test fails. The passphrase has spaces, hence the quotes.
    const auto run = test::runCommand("/usr/bin/python3 " + test::shellQuote(script.string()) + " " +
                                      test::shellQuote(envelopePath.string()) + " 'correct horse battery'");
    ASSERT_EQ(run.status, 0) << run.output;
    // The decrypted payload keeps two maps: "refs" by secret name and "plain" by JSON pointer,
    // which says where each value goes back.
    const json payload = json::parse(run.output);
    EXPECT_EQ(payload["refs"], json({{"device-a-password", "dev-pw"}}));
    EXPECT_EQ(payload["plain"]["/smtp/password"], "mail-pw");
    EXPECT_EQ(payload["plain"]["/outbound/webhooks/0/authToken"], "hook-token");
}

}  // namespace
}  // namespace arvane::core
