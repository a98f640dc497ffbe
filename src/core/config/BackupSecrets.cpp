/*
 * Seals the clear credentials and stored secrets of a configuration document into one envelope,
 * and opens that envelope again on restore. Sealing gathers JSON pointers to clear text fields and
 * the names of secret references, then encrypts both sets as one JSON payload or writes a plain or
 * excluded envelope. Opening works backwards: the envelope is decrypted, every sealed pointer must
 * still land on a mask, and only then are the fields filled in and the referenced secrets handed
 * back in a map. Both directions build the key and the associated data with the same helpers, so a
 * change to either helper stops existing backups from opening.
 */
#include "core/config/BackupSecrets.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "core/base/Ascii.h"
#include "core/base/ISecretStore.h"
#include "core/config/SecretReference.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Names the format, its version, the key derivation and the cipher; 56 bytes.
constexpr std::string_view kAssociatedLabel = "arvane-kordo-backup-secrets|v01|PBKDF2-SHA256|AES256GCM|";
// Stops the build when an edit changes the label's length. The label is authenticated with each
// envelope, so even an edit of equal length makes existing envelopes fail their tag check.
static_assert(kAssociatedLabel.size() == 56);

// These paths lead the collected list. Each also ends in a suffix that credentialKey accepts, so
// the later scan by name meets them again and has to drop the duplicates.
constexpr const char* kKnownFields[] = {"/smtp/password", "/sms/authToken",     "/sso/clientSecret",
                                        "/maps/apiKey",   "/maps/googleApiKey", "/historian/dbPassword"};
// Each pair is the pointer of an array and the path below one element; the index goes between
// them, so "/cameras" and "/password" give "/cameras/0/password".
constexpr std::pair<const char*, const char*> kArrayFields[] = {
    {"/historian/connections", "/password"}, {"/deviceConnections", "/security/password"}, {"/cameras", "/password"}};

// A value equal to the mask is already hidden; counting it would seal the mask as if it were the
// credential. Empty strings and values that are not text do not count either.
bool holdsClearSecret(const json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty() &&
           value.get_ref<const std::string&>() != core::kCredentialMask;
}

// Only the end of the lower-cased name counts: "dbPassword" matches, "passwordHint" does not. The
// length test must come first, because the subtraction would wrap for a name shorter than the
// suffix.
bool credentialKey(const std::string& key) {
    const std::string lower = core::lowerAscii(key);
    for (const std::string_view suffix : {"password", "secret", "token", "apikey"})
        if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

// Walks depth first and appends the pointer of each credential found. A member with a matching
// name but no clear text is still descended into, so an object called "token" has its own members
// tested. A secret reference ends the walk, since collectSecretReferenceNames deals with those.
void collectByName(const json& value, const std::string& at, std::vector<std::string>& out) {
    if (core::isSecretReference(value)) return;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string path = at + "/" + escapePointerToken(key);
            if (credentialKey(key) && holdsClearSecret(member))
                out.push_back(path);
            else
                collectByName(member, path, out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collectByName(value[i], at + "/" + std::to_string(i), out);
    }
}

// Ties the cipher context to the scope, so the early returns of both payload functions free it.
// Allocation may leave ctx null, which callers test before use. Do not copy it: both copies would
// free the same context.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The key is sized to the 32 bytes of AES-256 first because the derivation writes straight into
// its buffer. Narrowing the iteration count to int loses nothing: callers pass kSealIterations or
// a count already limited to 2000000.
bool deriveKey(const std::string& passphrase, const std::string& salt, std::int64_t iterations, std::string& key) {
    key.assign(32, '\0');
    return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             static_cast<int>(iterations), EVP_sha256(), 32,
                             reinterpret_cast<unsigned char*>(key.data())) == 1;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Writes the envelope only after every cipher step has succeeded, so a failure leaves the caller's
// value as it was.
BackupSecretsResult encryptSecretsPayload(const std::string& passphrase, const std::string& payload, json& envelope) {
    // Salt and nonce are drawn anew for each call, so sealing twice with one passphrase does not
    // repeat a key and nonce pair, which GCM must not do. Their sizes are the ones
    // decryptSecretsPayload insists on.
    std::string salt(16, '\0');
    std::string nonce(12, '\0');
    if (RAND_bytes(bytes(salt), 16) != 1 || RAND_bytes(bytes(nonce), 12) != 1) return BackupSecretsResult::SecretsError;
    std::string key;
    // Declared after the key and before its derivation, so the key is wiped on every return below
    // while the string still exists.
    struct Wipe {
        std::string& k;
        ~Wipe() { wipeString(k); }
    } wipe{key};
    if (!deriveKey(passphrase, salt, kSealIterations, key)) return BackupSecretsResult::SecretsError;
    const std::string aad = backupSecretsAssociatedData(kSealIterations);
    CipherContext c;
    // GCM output is as long as its input, so the extra 16 bytes are only slack: a payload of 100
    // bytes gets a buffer of 116 and is cut back to 100 below. The tag is kept apart.
    std::string ciphertext(payload.size() + 16, '\0');
    std::string tag(16, '\0');
    int len = 0;
    int total = 0;
    // The order matters: cipher, nonce length, key and nonce, then the associated data, which goes
    // in through a null output buffer and must precede the payload. The chain stops at the first
    // step that fails.
    if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, bytes(ciphertext), &len, bytes(payload), static_cast<int>(payload.size())) != 1)
        return BackupSecretsResult::SecretsError;
    // The payload's update has replaced the count left by the associated data, so len is now the
    // number of ciphertext bytes.
    total = len;
    // The tag can be read only once the final step has completed.
    if (EVP_EncryptFinal_ex(c.ctx, bytes(ciphertext) + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, bytes(tag)) != 1)
        return BackupSecretsResult::SecretsError;
    ciphertext.resize(static_cast<std::size_t>(total + len));
    // Stores everything needed to open the envelope except the passphrase. The binary parts go in
    // as Base64 because JSON strings must be valid UTF-8.
    envelope = json{{"mode", "encrypted"},          {"version", 1},
                    {"kdf", "PBKDF2-HMAC-SHA256"},  {"iterations", kSealIterations},
                    {"cipher", "AES-256-GCM"},      {"salt", encodeBase64(salt)},
                    {"nonce", encodeBase64(nonce)}, {"ciphertext", encodeBase64(ciphertext)},
                    {"tag", encodeBase64(tag)}};
    return BackupSecretsResult::Ok;
}

// A missing member and one of another type both give an empty string, so callers refuse them
// through their ordinary comparisons instead of handling an exception.
std::string textMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the envelope's form before the slow key derivation and reports defects there as
// SecretsMalformed. A failed tag check becomes PassphraseWrong, because GCM cannot tell a wrong
// key from altered data. The payload is assigned only after the tag has matched.
BackupSecretsResult decryptSecretsPayload(const std::string& passphrase, const json& envelope, std::string& payload) {
    if (textMember(envelope, "kdf") != "PBKDF2-HMAC-SHA256" || textMember(envelope, "cipher") != "AES-256-GCM")
        return BackupSecretsResult::SecretsMalformed;
    const auto it = envelope.find("iterations");
    if (it == envelope.end() || !it->is_number_integer()) return BackupSecretsResult::SecretsMalformed;
    // Large unsigned counts are caught before the conversion to a signed type could wrap them. A
    // count of 3000000 becomes 0, which the range test below refuses.
    const std::int64_t iterations =
        it->is_number_unsigned() && it->get<std::uint64_t>() > 2000000 ? 0 : it->get<std::int64_t>();
    // The upper bound limits how long an envelope can keep the derivation busy and keeps the count
    // within int. kSealIterations, 600000, must stay inside this range or new backups could not be
    // opened.
    if (iterations < 100000 || iterations > 2000000) return BackupSecretsResult::SecretsMalformed;
    const auto salt = decodeBase64(textMember(envelope, "salt"));
    const auto nonce = decodeBase64(textMember(envelope, "nonce"));
    const auto ciphertext = decodeBase64(textMember(envelope, "ciphertext"));
    auto tag = decodeBase64(textMember(envelope, "tag"));
    // A missing member decodes to an empty string, not to nullopt, so the size tests are what
    // refuse an absent salt, nonce or tag.
    if (!salt || !nonce || !ciphertext || !tag || salt->size() != 16 || nonce->size() != 12 || tag->size() != 16)
        return BackupSecretsResult::SecretsMalformed;
    std::string key;
    std::string clear(ciphertext->size() + 16, '\0');
    // Covers the decrypted text as well as the key, since the buffer may already hold output when
    // the tag check fails.
    struct Wipe {
        std::string& k;
        std::string& c;
        ~Wipe() {
            wipeString(k);
            wipeString(c);
        }
    } wipe{key, clear};
    if (!deriveKey(passphrase, *salt, iterations, key)) return BackupSecretsResult::SecretsError;
    // Uses the count read from the envelope, so the bytes match those used for sealing even if
    // kSealIterations changes later.
    const std::string aad = backupSecretsAssociatedData(iterations);
    CipherContext c;
    int len = 0;
    if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(*nonce)) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(c.ctx, bytes(clear), &len, bytes(*ciphertext), static_cast<int>(ciphertext->size())) != 1)
        return BackupSecretsResult::PassphraseWrong;
    int total = len;
    // The expected tag must be set before the final step, which does the comparison; until that
    // succeeds, the clear buffer holds unverified text.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, bytes(*tag)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, bytes(clear) + total, &len) != 1)
        return BackupSecretsResult::PassphraseWrong;
    total += len;
    payload.assign(clear.data(), static_cast<std::size_t>(total));
    return BackupSecretsResult::Ok;
}

}  // namespace

// Gives the spelling used in the policy section. The envelope's own mode member says "encrypted"
// and "excluded" instead; only "plain" is the same in both.
std::string backupSecretsModeName(BackupSecretsMode mode) {
    switch (mode) {
        case BackupSecretsMode::Exclude: return "exclude";
        case BackupSecretsMode::Plain: return "plain";
        // Leaves the switch for the shared return, so a number outside the enum also reads as
        // "encrypt".
        case BackupSecretsMode::Encrypt: break;
    }
    return "encrypt";
}

// The match is exact and case-sensitive: "Plain" gives nullopt.
std::optional<BackupSecretsMode> parseBackupSecretsMode(const std::string& text) {
    if (text == "encrypt") return BackupSecretsMode::Encrypt;
    if (text == "exclude") return BackupSecretsMode::Exclude;
    if (text == "plain") return BackupSecretsMode::Plain;
    return std::nullopt;
}

// A missing section, a wrong type and an unknown word all end in the same default without an
// error; validateBackupPolicy is the function that reports them.
BackupSecretsMode readBackupSecretsMode(const json& document) {
    if (!document.is_object()) return BackupSecretsMode::Encrypt;
    const auto section = document.find("backupPolicy");
    if (section == document.end() || !section->is_object()) return BackupSecretsMode::Encrypt;
    return parseBackupSecretsMode(textMember(*section, "secrets")).value_or(BackupSecretsMode::Encrypt);
}

// Returns the first problem found, or nullopt when the section is valid. An empty object passes,
// because "secrets" may be left out and then reads as Encrypt.
std::optional<std::string> validateBackupPolicy(const json& section) {
    if (!section.is_object()) return "backupPolicy must be an object";
    for (const auto& [key, value] : section.items()) {
        if (key != "secrets") return "unknown field '" + key + "'";
        if (!value.is_string() || !parseBackupSecretsMode(value.get<std::string>()))
            return "secrets must be one of encrypt, exclude, plain";
    }
    return std::nullopt;
}

// Works in one pass, so the "~" of an escape is not escaped again: "a/b~" becomes "a~1b~0".
std::string escapePointerToken(const std::string& token) {
    std::string out;
    for (const char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

std::vector<std::string> collectSecretFieldPointers(const json& document) {
    std::vector<std::string> out;
    if (!document.is_object()) return out;
    // Adds a pointer only if it resolves to clear text and is not listed yet. An exception from
    // the JSON library counts as an absent field, so one odd branch does not end the collection.
    const auto add = [&](const std::string& pointer) {
        try {
            const json::json_pointer at(pointer);
            if (document.contains(at) && holdsClearSecret(document.at(at)) &&
                std::find(out.begin(), out.end(), pointer) == out.end())
                out.push_back(pointer);
        } catch (const std::exception&) {}
    };
    for (const char* pointer : kKnownFields) add(pointer);
    for (const auto& [array, member] : kArrayFields) {
        const json::json_pointer at(array);
        if (!document.contains(at) || !document.at(at).is_array()) continue;
        for (std::size_t i = 0; i < document.at(at).size(); ++i)
            add(std::string(array) + "/" + std::to_string(i) + member);
    }
    std::vector<std::string> byName;
    // Repeats the test of collectByName for the top level, where an envelope already in the
    // document must be skipped. Otherwise a plain envelope's entry whose name ends in "password"
    // would be taken for a field of the configuration.
    for (const auto& [key, member] : document.items())
        if (key != "secretsEnvelope") {
            const std::string path = "/" + escapePointerToken(key);
            if (credentialKey(key) && holdsClearSecret(member))
                byName.push_back(path);
            else
                collectByName(member, path, byName);
        }
    for (const auto& pointer : byName)
        if (std::find(out.begin(), out.end(), pointer) == out.end()) out.push_back(pointer);
    return out;
}

// Adds to the set, so a name used several times appears once. A reference ends the walk even when
// its name is empty, and nothing is added for it then.
void collectSecretReferenceNames(const json& value, std::set<std::string>& names) {
    if (const auto name = core::secretReferenceName(value)) {
        if (!name->empty()) names.insert(*name);
        return;
    }
    if (value.is_object() || value.is_array())
        for (const auto& member : value) collectSecretReferenceNames(member, names);
}

// Tests the passphrase and encrypts before touching the document, so a refusal leaves it
// unchanged. In Plain mode the clear fields stay where they are and the envelope carries only the
// secrets from the store.
BackupSecretsResult sealBackupSecrets(json& document, BackupSecretsMode mode, const std::string& passphrase,
                                      const core::ISecretStore* store) {
    if (mode == BackupSecretsMode::Encrypt) {
        if (passphrase.empty()) return BackupSecretsResult::PassphraseRequired;
        if (passphrase.size() > kMaxPassphraseLength) return BackupSecretsResult::PassphraseTooLong;
        if (passphrase.size() < kMinPassphraseLength) return BackupSecretsResult::PassphraseTooShort;
    }
    // Must run before any masking, because a masked field no longer counts as a clear secret.
    const auto pointers = collectSecretFieldPointers(document);
    std::set<std::string> names;
    collectSecretReferenceNames(document, names);
    json refs = json::object();
    // Names the store does not hold, or holds as empty, are left out without an error; with no
    // store, sealing goes on with an empty set.
    if (mode != BackupSecretsMode::Exclude && store != nullptr)
        for (const auto& name : names)
            if (const auto value = store->get(name); value && !value->empty()) refs[name] = *value;
    json envelope;
    if (mode == BackupSecretsMode::Plain) {
        envelope = json{{"mode", "plain"}, {"secrets", refs}};
    } else {
        if (mode == BackupSecretsMode::Encrypt) {
            json plain = json::object();
            // Copies each value under its pointer, for example "/smtp/password", before the masks
            // below overwrite it.
            for (const auto& p : pointers) plain[p] = document.at(json::json_pointer(p));
            std::string payload = json{{"v", 1}, {"refs", refs}, {"plain", plain}}.dump();
            const auto result = encryptSecretsPayload(passphrase, payload, envelope);
            wipeString(payload);
            if (result != BackupSecretsResult::Ok) return result;
        } else {
            envelope = json{{"mode", "excluded"}};
        }
        // Encrypt and Exclude both mask the fields. The mask is part of the format:
        // openBackupSecrets refuses a sealed pointer that does not land on one.
        for (const auto& p : pointers) document[json::json_pointer(p)] = std::string(core::kCredentialMask);
    }
    document["secretsEnvelope"] = std::move(envelope);
    return BackupSecretsResult::Ok;
}

// Clears the output map first and fills it last, so a refusal returns it empty. The document is
// changed only after every sealed pointer has been checked.
BackupSecretsResult openBackupSecrets(json& document, const json& envelope, const std::string& passphrase,
                                      std::map<std::string, std::string>& secrets) {
    secrets.clear();
    // Without an envelope there is nothing to restore: the document keeps its values, masks
    // included, and the result is Ok.
    if (envelope.is_null()) return BackupSecretsResult::Ok;
    if (!envelope.is_object()) return BackupSecretsResult::SecretsMalformed;
    const std::string mode = envelope.value("mode", std::string());
    std::set<std::string> names;
    collectSecretReferenceNames(document, names);
    json refs = json::object();
    json plain = json::object();
    if (mode == "excluded") return BackupSecretsResult::Ok;
    if (mode == "plain") {
        if (const auto it = envelope.find("secrets"); it != envelope.end() && it->is_object()) refs = *it;
    } else if (mode == "encrypted") {
        // Only an empty or overlong passphrase is refused up front. A short one is simply tried,
        // so PassphraseTooShort comes from sealing alone.
        if (passphrase.empty()) return BackupSecretsResult::PassphraseRequired;
        if (passphrase.size() > kMaxPassphraseLength) return BackupSecretsResult::PassphraseTooLong;
        std::string payload;
        if (const auto result = decryptSecretsPayload(passphrase, envelope, payload); result != BackupSecretsResult::Ok)
            return result;
        // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
        // ends as SecretsMalformed.
        json parsed = json::parse(payload, nullptr, false);
        wipeString(payload);
        if (!parsed.is_object()) return BackupSecretsResult::SecretsMalformed;
        if (const auto it = parsed.find("refs"); it != parsed.end() && it->is_object()) refs = *it;
        if (const auto it = parsed.find("plain"); it != parsed.end() && it->is_object()) plain = *it;
    } else {
        return BackupSecretsResult::SecretsMalformed;
    }
    // This pass only checks and the next one writes, so a single bad pointer refuses the whole set
    // before any field has been restored.
    for (const auto& [pointer, value] : plain.items()) {
        try {
            const json::json_pointer at(pointer);
            if (!value.is_string() || !document.contains(at) || document.at(at) != core::kCredentialMask)
                return BackupSecretsResult::SecretsMalformed;
        } catch (const std::exception&) {
            return BackupSecretsResult::SecretsMalformed;
        }
    }
    for (const auto& [pointer, value] : plain.items()) document[json::json_pointer(pointer)] = value;
    // Hands back only secrets that the document refers to; other names in the envelope are
    // dropped.
    for (const auto& [name, value] : refs.items())
        if (value.is_string() && names.count(name) > 0) secrets[name] = value.get<std::string>();
    return BackupSecretsResult::Ok;
}

// Sealing and opening must produce identical bytes here. For 600000 the result is the 56-byte
// label followed by "600000", 62 bytes in all.
std::string backupSecretsAssociatedData(std::int64_t iterations) {
    return std::string(kAssociatedLabel) + std::to_string(iterations);
}

std::string encodeBase64(const std::string& input) {
    // Four characters for each started group of three bytes: a 16-byte salt gives 4 * (18 / 3) =
    // 24. The closing NUL that OpenSSL writes lands on the string's own terminator.
    std::string out(4 * ((input.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns nullopt for malformed text, while empty text is valid and decodes to an empty string.
// Whitespace is refused here because EVP_DecodeBlock would accept it around the data.
std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.empty()) return std::string();
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
        // Padding may stand only in the last two places, and in the last but one only when another
        // "=" follows: "QQ==" passes, "QQ=A" does not. The length is at least 4 here, so the
        // subtractions cannot wrap.
        const bool padding = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
        if (!alphabet && !padding) return std::nullopt;
    }
    std::string out(3 * text.size() / 4, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. For 24 characters ending in "==" it
    // reports 18, and the two subtractions give the real 16.
    if (text.back() == '=') --size;
    if (text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// The limits 8 and 1024 are written out in the texts, so they must be changed together with
// kMinPassphraseLength and kMaxPassphraseLength.
BackupSecretsRefusal backupSecretsRefusal(BackupSecretsResult result) {
    switch (result) {
        case BackupSecretsResult::Ok: return {};
        case BackupSecretsResult::PassphraseRequired:
            return {400,
                    "This backup's secrets are encrypted. Enter the passphrase it was exported with. Nothing was "
                    "changed.",
                    "BACKUP_PASSPHRASE_REQUIRED"};
        case BackupSecretsResult::PassphraseTooShort:
            return {400, "The passphrase must be at least 8 characters long.", "BACKUP_PASSPHRASE_TOO_SHORT"};
        case BackupSecretsResult::PassphraseTooLong:
            return {400, "The passphrase is too long: at most 1024 bytes. Nothing was changed.",
                    "BACKUP_PASSPHRASE_TOO_LONG"};
        case BackupSecretsResult::PassphraseWrong:
            return {400,
                    "The passphrase does not open this backup's secrets (or the file is damaged). Nothing was "
                    "restored.",
                    "BACKUP_PASSPHRASE_WRONG"};
        case BackupSecretsResult::SecretsMalformed:
            return {400, "This backup's secrets section is not one this Kordo can read. Nothing was restored.",
                    "BACKUP_SECRETS_MALFORMED"};
        // Shares the final return with values outside the enum: a failure on this side, hence 500,
        // where the other refusals blame the input with 400.
        case BackupSecretsResult::SecretsError: break;
    }
    return {500, "Could not encrypt or decrypt the backup's secrets.", "BACKUP_SECRETS_ERROR"};
}

// Overwrites the current length only and leaves the size as it is, so wipe a string before
// shrinking it. Copies made earlier are not reached.
void wipeString(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace arvane::core
