/*
 * Checks how the OPC UA driver reads its security settings and remembers server certificates. The
 * first tests feed JSON device entries to parseOpcUaSecurityConfig and look at the resulting
 * settings, the exceptions and the logged warnings, with secrets supplied by a small lookup
 * function. The later ones call checkServerPin on a pin file in a temporary folder, where the
 * outcome depends on what earlier calls or the test itself left in that file, so the order of
 * calls within a test matters. A last test fixes the text form of a fingerprint.
 */
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "drivers/opcua/ServerPins.h"
#include "drivers/opcua/OpcUaSecurityConfig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace arvane::drivers;
using kordo::testsupport::LogCapture;
using kordo::testsupport::TempDir;
using nlohmann::json;

namespace {

// The lambda captures copies of both strings, so it stays valid after the arguments are gone.
// Asking for another name yields nullopt, which stands for an unknown secret.
OpcUaSecretLookup knows(std::string name, std::string value) {
    return [name, value](std::string_view asked) -> std::optional<std::string> {
        if (asked == name) return value;
        return std::nullopt;
    };
}

TEST(OpcUaSecuritySettings, DefaultsWhenTheEntryHasNoSecurityObject) {
    // Three ways to have no usable settings: the key is absent, "security" is a string instead of
    // an object, and the entry itself is not an object.
    for (const auto& entry : {json::object(), json{{"security", "None"}}, json::array()}) {
        const auto c = parseOpcUaSecurityConfig(entry, {});
        EXPECT_EQ(c.mode, "SignAndEncrypt");
        EXPECT_EQ(c.policy, "Basic256Sha256");
        EXPECT_TRUE(c.trustList.empty());
        EXPECT_TRUE(c.trustOnFirstUse());
    }
}

TEST(OpcUaSecuritySettings, ReadsEveryKeyAndResolvesThePasswordSecret) {
    const json entry = {{"security",
                         {{"mode", "Sign"},
                          {"policy", "Aes256_Sha256_RsaPss"},
                          {"certPath", "/c"},
                          {"keyPath", "/k"},
                          {"username", "op"},
                          {"password", {{"secret", "plc-pw"}}},
                          {"trustList", {"/a.der", "/b.der"}},
                          {"requireExplicitTrust", true}}}};
    // The password is given as an object naming a secret, so the lookup has to turn "plc-pw" into
    // "s3cret".
    const auto c = parseOpcUaSecurityConfig(entry, knows("plc-pw", "s3cret"));
    EXPECT_EQ(c.mode, "Sign");
    EXPECT_EQ(c.policy, "Aes256_Sha256_RsaPss");
    EXPECT_EQ(c.certPath, "/c");
    EXPECT_EQ(c.keyPath, "/k");
    EXPECT_EQ(c.username, "op");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_FALSE(c.passwordSecretMissing);
    EXPECT_EQ(c.trustList, (std::vector<std::string>{"/a.der", "/b.der"}));
    EXPECT_TRUE(c.requireExplicitTrust);
    EXPECT_FALSE(c.trustOnFirstUse());
}

TEST(OpcUaSecuritySettings, PasswordsThatDoNotResolveOrSitInClear) {
    {
        LogCapture log;
        // The lookup knows only "x", so "gone" stays unresolved: the password is left empty and
        // the flag tells this apart from having no password configured.
        const auto c = parseOpcUaSecurityConfig(json{{"security", {{"password", {{"secret", "gone"}}}}}}, knows("x", "y"));
        EXPECT_TRUE(c.password.empty());
        EXPECT_TRUE(c.passwordSecretMissing);
        EXPECT_EQ(log.count("references secret 'gone'"), 1u);
    }
    {
        LogCapture log;
        // A number is neither a secret reference nor a password, so it is dropped without setting
        // the missing-secret flag.
        const auto c = parseOpcUaSecurityConfig(json{{"security", {{"password", 5}}}}, {});
        EXPECT_TRUE(c.password.empty());
        EXPECT_FALSE(c.passwordSecretMissing);
    }
    {
        LogCapture log;
        // A plain string is used as it stands, at the price of one warning in the log.
        const auto c = parseOpcUaSecurityConfig(json{{"security", {{"password", "plain"}}}}, {});
        EXPECT_EQ(c.password, "plain");
        EXPECT_EQ(log.count("stored in clear"), 1u);
    }
}

TEST(OpcUaSecuritySettings, RefusesSettingsThatCannotBeHonoured) {
    // A mode of the wrong type surfaces as the JSON library's own exception, unlike the cases
    // below, which raise OpcUaSettingsError.
    EXPECT_THROW(parseOpcUaSecurityConfig(json{{"security", {{"mode", 1}}}}, {}), json::type_error);
    // The word "true" is not taken for a boolean; falling back to a default here would silently
    // drop a trust requirement.
    EXPECT_THROW(parseOpcUaSecurityConfig(json{{"security", {{"requireExplicitTrust", "true"}}}}, {}),
                 OpcUaSettingsError);
    EXPECT_THROW(parseOpcUaSecurityConfig(json{{"security", {{"trustList", "/a.der"}}}}, {}), OpcUaSettingsError);
    // One entry that is not a string refuses the whole list, rather than being skipped.
    EXPECT_THROW(parseOpcUaSecurityConfig(json{{"security", {{"trustList", {"/a.der", 3}}}}}, {}), OpcUaSettingsError);
    EXPECT_THROW(parseOpcUaSecurityConfig(json{{"security", {{"allowPasswordOverNone", 1}}}}, {}), OpcUaSettingsError);
}

TEST(OpcUaSecuritySettings, ModeAndPolicyWords) {
    EXPECT_TRUE(isNoneSecurityMode("none"));
    // Case is ignored but spaces are not trimmed, so " None" does not switch security off.
    EXPECT_FALSE(isNoneSecurityMode(" None"));
    EXPECT_EQ(messageSecurityModeOf("NONE"), UaSecurityMode::None);
    EXPECT_EQ(messageSecurityModeOf("SIGN"), UaSecurityMode::Sign);
    // Whatever is not exactly the word for None or Sign ends in SignAndEncrypt, so a typing error
    // leads to the strictest mode and not to a weaker one.
    for (const char* mode : {"Sign ", "Signature", "", "SignAndEncrypt", "bogus"})
        EXPECT_EQ(messageSecurityModeOf(mode), UaSecurityMode::SignAndEncrypt) << mode;
    EXPECT_EQ(securityPolicyUriOf("Basic256Sha256"), "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    EXPECT_FALSE(securityPolicyUriOf("Basic128Rsa15"));
}

class ServerPinsTest : public ::testing::Test {
protected:
    json readFile() const {
        std::ifstream in(pinFile_);
        return json::parse(in);
    }
    void writeFile(const std::string& text) const {
        std::filesystem::create_directories(pinFile_.parent_path());
        std::ofstream(pinFile_) << text;
    }
    // Endpoint URL and subject stay fixed, so the tests vary only the fingerprint, the application
    // URI and the device name.
    PinCheckResult check(const std::string& fp, const std::string& uri = "urn:s", const std::string& device = "plc") {
        return checkServerPin(pinFile_, device, url_, uri, fp, "/CN=s");
    }

    TempDir dir_{"opcua-pins"};
    // Initialised from dir_, which therefore has to be declared first. The "certs" folder does not
    // exist until writeFile or a recorded pin creates it.
    std::filesystem::path pinFile_ = dir_ / "certs" / kServerPinFileName;
    std::string url_ = "opc.tcp://h:4840";
};

TEST_F(ServerPinsTest, FirstUseRecordsThenMatchesWithoutRewriting) {
    const auto first = check("aa");
    EXPECT_EQ(first.outcome, PinOutcome::FirstUse);
    EXPECT_TRUE(first.persisted);
    const auto doc = readFile();
    // Pins are keyed by endpoint URL and application URI, joined with a bar.
    ASSERT_TRUE(doc.contains("opc.tcp://h:4840|urn:s"));
    EXPECT_EQ(doc["opc.tcp://h:4840|urn:s"]["fingerprintSha256"], "aa");
    EXPECT_EQ(doc["opc.tcp://h:4840|urn:s"]["subject"], "/CN=s");
    // An unchanged modification time shows that a match leaves the file alone.
    const auto written = std::filesystem::last_write_time(pinFile_);
    EXPECT_EQ(check("aa").outcome, PinOutcome::Match);
    EXPECT_EQ(std::filesystem::last_write_time(pinFile_), written);
    const auto changed = check("bb");
    EXPECT_EQ(changed.outcome, PinOutcome::Mismatch);
    EXPECT_EQ(changed.pinnedFingerprint, "aa");
}

TEST_F(ServerPinsTest, SameEndpointUnderAnotherApplicationUriAndOlderDeviceNamePins) {
    check("aa", "urn:old");
    // The endpoint already has a pin for "aa", so the new URI matches and gets its own entry. With
    // "cc" the same lookup gives a mismatch, so a new URI alone does not start a fresh first use.
    EXPECT_EQ(check("aa", "urn:new").outcome, PinOutcome::Match);
    EXPECT_TRUE(readFile().contains("opc.tcp://h:4840|urn:new"));
    EXPECT_EQ(check("cc", "urn:third").outcome, PinOutcome::Mismatch);

    std::filesystem::remove(pinFile_);
    // Entries keyed by device name are the older layout.
    writeFile(R"({"plc": {"fingerprintSha256": "dd", "subject": "/CN=old", "firstSeenEpochMs": 1.5},
                  "other": {"fingerprintSha256": "ee", "firstSeenEpochMs": 77}})");
    // "ee" equals the pin stored under "other", so it is copied to the endpoint key with its
    // first-seen time of 77, and the old entries stay.
    EXPECT_EQ(check("ee", "urn:s", "other").outcome, PinOutcome::Migrated);
    const auto doc = readFile();
    EXPECT_EQ(doc["opc.tcp://h:4840|urn:s"]["firstSeenEpochMs"], 77);
    EXPECT_TRUE(doc.contains("other"));
    EXPECT_TRUE(doc.contains("plc"));
    // "zz" differs both from "ee", now pinned for this endpoint, and from "dd", pinned under the
    // device name.
    EXPECT_EQ(check("zz", "urn:x", "plc").outcome, PinOutcome::Mismatch);
}

TEST_F(ServerPinsTest, EmptyFingerprintsAreIgnoredAndUnreadableFilesRefuse) {
    writeFile(R"({"opc.tcp://h:4840|urn:s": {"fingerprintSha256": ""}})");
    EXPECT_EQ(check("aa").outcome, PinOutcome::FirstUse);
    // Broken JSON and valid JSON that is not an object are treated alike: no pin is accepted or
    // recorded.
    for (const char* text : {"{not json", "[1, 2]"}) {
        writeFile(text);
        LogCapture log;
        EXPECT_EQ(check("aa").outcome, PinOutcome::Unreadable) << text;
        std::ifstream in(pinFile_);
        std::stringstream kept;
        kept << in.rdbuf();
        EXPECT_EQ(kept.str(), text) << "an unreadable pin file is left for the operator";
    }
}

TEST_F(ServerPinsTest, AFirstUsePinThatCannotBeWrittenIsNotPersisted) {
    std::filesystem::create_directories(dir_ / "blocked");
    // A regular file occupies the folder's name, so the pin file's parent cannot be created. The
    // outcome is still FirstUse, and only persisted reveals that nothing was stored.
    std::ofstream(dir_ / "blocked" / "certs") << "a file where the folder should be";
    LogCapture log;
    const auto result = checkServerPin(dir_ / "blocked" / "certs" / kServerPinFileName, "plc", url_, "urn:s", "aa", "");
    EXPECT_EQ(result.outcome, PinOutcome::FirstUse);
    EXPECT_FALSE(result.persisted);
    EXPECT_GE(log.count("[DeviceConnection] cannot"), 1u);
}

TEST(ServerPinFingerprint, IsTheSha256OfTheBytes) {
    // The published SHA-256 test value for "abc", as 64 lowercase hex digits without separators.
    EXPECT_EQ(sha256FingerprintHex({'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
