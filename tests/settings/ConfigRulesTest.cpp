// Case tables for the checks behind the configuration routes.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/Ascii.h"
#include "core/config/SecretReference.h"
#include "settings/ConnectionDefaultsRules.h"
#include "settings/DeviceEntryRules.h"
#include "settings/GatewaySettingsRules.h"
#include "settings/OutboundSectionRules.h"
#include "settings/SecurityPolicyRules.h"

namespace arvane::settings {
namespace {

using nlohmann::json;

// Feeds small JSON bodies to the rule functions for the gateway, security, device and outbound
// settings, and compares the exact message each one returns. Each table row pairs a body with its
// message, and the loops turn a result without an error into an empty string, so one comparison
// covers accepted and refused bodies. Other checks read or write a whole document and look at the
// defaults, at what is kept and at how bad stored values are read. The messages are part of what
// is tested, so rewording a rule means changing its row here.
struct Case {
    const char* body;
    const char* error;  // "" when accepted
};

// The limits themselves are allowed and the next number is not: 36500 days pass and 36501 fail, 50
// ms pass and 49 fail. A port given as text, as null or with a fraction gets the same message as
// one out of range. In the last row the port is wrong too, but the setting that does not exist is
// the one reported.
TEST(ConfigRulesTest, GatewaySettingsBodies) {
    const Case cases[] = {
        {R"({})", ""},
        {R"({"httpsPort": 0, "historianRetentionDays": 36500, "bufferFlushIntervalMs": 50})", ""},
        {R"({"httpsPort": 65535, "bufferFlushIntervalMs": 3600000})", ""},
        {R"({"httpsPort": 65536})", "httpsPort must be a port number from 0 to 65535"},
        {R"({"httpsPort": 443.5})", "httpsPort must be a port number from 0 to 65535"},
        {R"({"httpsPort": "443"})", "httpsPort must be a port number from 0 to 65535"},
        {R"({"httpsPort": null})", "httpsPort must be a port number from 0 to 65535"},
        {R"({"historianRetentionDays": 36501})",
         "historianRetentionDays must be a whole number of days from 0 (keep everything) to 36500"},
        {R"({"bufferFlushIntervalMs": 49})",
         "bufferFlushIntervalMs must be a whole number of milliseconds from 50 to 3600000"},
        {R"({"queryTimeoutMs": 10, "httpsPort": 99999})",
         "'queryTimeoutMs' is not a gateway setting: each named database connection chooses its own backend, and "
         "the historian does not pool or time out queries."},
    };
    for (const auto& c : cases) EXPECT_EQ(validateKordoSettings(json::parse(c.body)), c.error) << c.body;
}

// An empty document still gives a full answer. The HTTP port is not read from the document: it is
// the second argument, here 7070.
TEST(ConfigRulesTest, ServerSettingsReadDefaultsAndWriteTextNames) {
    json doc = json::object();
    EXPECT_EQ(readKordoSettings(doc, 7070),
              json::parse(R"({"name":"","httpsPort":8443,"historianRetentionDays":0,"bufferFlushIntervalMs":1000,
                              "httpPort":7070,"restartRequired":false})"));
    // A name sent as a number is kept as text, so 12 becomes "12". The port is sent as 9443.0, and
    // json treats that as equal to 9443, so the check below fixes the value and not how it is
    // stored.
    writeKordoSettings(doc, json::parse(R"({"name": 12, "httpsPort": 9443.0})"));
    EXPECT_EQ(doc["kordo"]["name"], "12");
    EXPECT_EQ(doc["kordo"]["httpsPort"], 9443);
}

// The character rule allows capitals alone, so a name typed as "line_2" has to go through
// upperAscii before it is checked. SYSTEM has permitted characters and is refused for being
// reserved.
TEST(ConfigRulesTest, ProviderNamesAndTheDefaultEntry) {
    EXPECT_EQ(validateProviderName(""), "Provider name is empty");
    EXPECT_EQ(validateProviderName("LINE 2"), "Provider name may only contain A-Z, 0-9, '_' and '-'");
    EXPECT_EQ(validateProviderName("SYSTEM"),
              "'SYSTEM' is reserved for read-only runtime diagnostics and cannot be created");
    EXPECT_EQ(validateProviderName(core::upperAscii("line_2")), "");

    json doc = json::object();
    // The first call creates the list and its entry, spelled "Default" whatever the spelling
    // passed in. The second finds it and adds nothing, and "PLANT" is not the default provider, so
    // one entry remains after three calls.
    ensureDefaultProviderEntry(doc, "default");
    ensureDefaultProviderEntry(doc, "default");
    ensureDefaultProviderEntry(doc, "PLANT");
    EXPECT_EQ(doc, json::parse(R"({"providers":[{"name":"Default","tags":[]}]})"));
}

// Access is open for the exact text "open" and restricted for the other values here, including a
// different case, a number and a missing field, so a damaged setting does not open the tags.
TEST(ConfigRulesTest, TagAccessReadsUnknownValuesAsRestricted) {
    const std::pair<const char*, const char*> stored[] = {
        {R"({"defaultTagAccess":"open"})", "open"},
        {R"({"defaultTagAccess":"OPEN"})", "restricted"},
        {R"({"defaultTagAccess":"public"})", "restricted"},
        {R"({"defaultTagAccess":5})", "restricted"},
        {R"({})", "restricted"},
    };
    for (const auto& [doc, expected] : stored) EXPECT_EQ(readDefaultTagAccess(json::parse(doc)), expected) << doc;
    // A request body is judged more strictly than a stored value: "Open" is refused outright
    // instead of being read as restricted. An extra field does no harm.
    EXPECT_EQ(parseTagAccessBody(json::parse(R"({"defaultTagAccess":"open","x":1})")), "open");
    EXPECT_FALSE(parseTagAccessBody(json::parse(R"({"defaultTagAccess":"Open"})")));
    EXPECT_FALSE(parseTagAccessBody(json()));
}

TEST(ConfigRulesTest, ScriptSwitchValues) {
    EXPECT_FALSE(switchValue(json(0)));
    EXPECT_TRUE(switchValue(json(2)));
    EXPECT_FALSE(switchValue(json()));
    // C++ turns NaN into true when it converts a number to bool, so the rule needs its own check
    // to read it as off.
    EXPECT_FALSE(switchValue(json(std::nan(""))));
    // Text is not read as a switch at all. It throws, so a caller has to be ready for an exception
    // as well as for true or false.
    EXPECT_THROW(switchValue(json("yes")), std::exception);
}

// Names must match in case, so "tagwrite" is unknown although "TagWrite" exists. An empty list is
// valid and grants nothing.
TEST(ConfigRulesTest, CapabilityLists) {
    const Case cases[] = {
        {R"("KordoConfig")", "capabilities must be an array"},
        {R"(["TagWrite", 5])", "capability entries must be strings"},
        {R"(["tagwrite"])", "unknown capability: tagwrite"},
        {R"([])", ""},
        {R"(["GatewayConfig", "KordoConfig"])", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCapabilityList(json::parse(c.body));
        // The parser returns either a message or a set. get_if gives null when it holds the set,
        // which the next line turns into an empty message.
        const auto* error = std::get_if<std::string>(&parsed);
        EXPECT_EQ(error ? *error : "", c.error) << c.body;
    }
    const auto parsed = parseCapabilityList(json::parse(R"(["AiUse","GatewayConfig"])"));
    const auto& set = std::get<security::auth::CapabilitySet>(parsed);
    // GatewayConfig is accepted as another name for KordoConfig and is written back under the
    // latter. The names come out in the set's own order, so KordoConfig stands before AiUse
    // although it was sent second.
    EXPECT_EQ(capabilityNames(set), (std::vector<std::string>{"KordoConfig", "AiUse"}));
}

// The number must be stored as an integer in the JSON, so 12.0 is refused here, while a device
// port of 502.0 is accepted further down. A negative number is whole and gets the range message.
TEST(ConfigRulesTest, PasswordPolicySection) {
    const Case cases[] = {
        {R"(0)", "minLength must be between 1 and 128"},
        {R"(-5)", "minLength must be between 1 and 128"},
        {R"(129)", "minLength must be between 1 and 128"},
        {R"(1)", ""},
        {R"(128)", ""},
        {R"("12")", "minLength must be a whole number"},
        {R"(12.0)", "minLength must be a whole number"},
    };
    for (const auto& c : cases) {
        const auto error = checkMinPasswordLength(json::parse(c.body));
        EXPECT_EQ(error.value_or(""), c.error) << c.body;
    }
    EXPECT_FALSE(checkPasswordPolicySection(json::object()));
    EXPECT_EQ(checkPasswordPolicySection(json("x")).value_or(""), "passwordPolicy must be an object");
    // Reading and checking are separate: minPasswordLengthOf hands back the stored 500 although
    // the limit is 128, and validMinPasswordLength gives nothing for the same document. Without a
    // section the length is 8.
    EXPECT_EQ(minPasswordLengthOf(json::parse(R"({"passwordPolicy":{"minLength":500}})")), 500);
    EXPECT_FALSE(validMinPasswordLength(json::parse(R"({"passwordPolicy":{"minLength":500}})")));
    EXPECT_EQ(minPasswordLengthOf(json::object()), 8);
}

// 5000000000 does not fit a 32-bit integer and gets a message of its own, different from the one
// for 0, which fits but lies below the minimum. Zero is allowed for delayCapSeconds and
// knownAddressDays. A section with several problems returns one message.
TEST(ConfigRulesTest, LockoutPolicySections) {
    const Case cases[] = {
        {R"({"mode": "OFF"})", "mode must be one of pair, account, address, off"},
        {R"({"mode": 3})", "mode must be one of pair, account, address, off"},
        {R"({"maxFailures": 0})", "maxFailures must be between 1 and 1000"},
        {R"({"maxFailures": 5000000000})", "maxFailures is out of range"},
        {R"({"maxFailures": 2.5})", "maxFailures must be a whole number"},
        {R"({"windowSeconds": 5, "addressBudget": 0})", "windowSeconds must be between 10 and 86400"},
        {R"({"zzz": 1, "addressBudget": "x"})", "addressBudget must be a whole number"},
        {R"({"lockout": 1})", "unknown field 'lockout'"},
        {R"([])", "lockoutPolicy must be an object"},
        {R"({"delayCapSeconds": 0, "knownAddressDays": 0})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        // Each case starts with a fresh policy whose maxFailures is 7, a number no body contains,
        // so a refused section that had already stored its own maxFailures would show.
        security::auth::LockoutPolicy policy;
        policy.maxFailures = 7;
        const auto error = checkLockoutPolicySection(json::parse(c.body), policy);
        EXPECT_EQ(error.value_or(""), c.error) << c.body;
        if (error) {
            EXPECT_EQ(policy.maxFailures, 7) << "a refused section changes nothing: " << c.body;
        }
    }
    // Fields missing from the saved section take their defaults, so mode and maxFailures come from
    // the document and the other four do not.
    const auto saved = parseLockoutPolicy(json::parse(R"({"lockoutPolicy":{"mode":"account","maxFailures":3}})"));
    EXPECT_EQ(lockoutPolicyToJson(saved), json::parse(R"({"mode":"account","maxFailures":3,"windowSeconds":300,
        "addressBudget":30,"delayCapSeconds":30,"knownAddressDays":30})"));
    // A saved value outside its limits does not stop the load: the policy read back equals the
    // default one. The same 0 sent as a new section is refused above.
    EXPECT_EQ(lockoutPolicyToJson(parseLockoutPolicy(json::parse(R"({"lockoutPolicy":{"maxFailures":0}})"))),
              lockoutPolicyToJson(security::auth::LockoutPolicy{}));
}

// The unit id runs from 1 to 247, so 247 passes and 248 does not. Drivers are matched by their
// whole key, so "modbus" is unknown although "modbus-tcp" is listed.
TEST(ConfigRulesTest, DeviceFields) {
    const Case cases[] = {
        {R"({"port": 0})", "port must be 1-65535"},
        {R"({"port": "502"})", "port must be an integer"},
        {R"({"port": 502.0, "unitId": 247})", ""},
        {R"({"unitId": 248})", "unitId must be 1-247"},
        {R"({"driver": "modbus"})", "Unknown driver: modbus"},
        {R"({"driver": "modbus-tcp", "wordOrder": "little"})", ""},
        {R"({"byteOrder": "middle"})", "byteOrder must be \"big\" or \"little\""},
        {R"({"path": ""})", "path must not be empty"},
    };
    // The rules keep no list of drivers: a key is known when the caller says so.
    const std::vector<std::string> keys = {"modbus-tcp", "opc-ua"};
    for (const auto& c : cases) {
        // A new entry for each body keeps fields set by one case out of the next.
        json entry = json::object();
        EXPECT_EQ(applyDeviceFields(json::parse(c.body), entry, keys).value_or(""), c.error) << c.body;
    }
    // The same driver that passed above is unknown once the list of keys is empty.
    json entry = json::object();
    EXPECT_EQ(applyDeviceFields(json::parse(R"({"driver": "modbus-tcp"})"), entry, {}).value_or(""),
              "Unknown driver: modbus-tcp");
    ASSERT_FALSE(applyDeviceFields(json::parse(R"({"port": 502.0})"), entry, keys));
    // The port was sent as 502.0. Asking for the kind of number, and not just the value, proves
    // that it is stored as the integer 502.
    EXPECT_TRUE(entry["port"].is_number_integer());
}

TEST(ConfigRulesTest, OpcUaDevicesAndTheirPasswords) {
    const json opc = json::parse(R"({"name":"PLC 1","endpoint":"opc.tcp://a:4840",
        "security":{"username":"u","password":{"secret":"device-plc-1-password"}}})");
    // This entry names no driver and is recognised by its opc.tcp endpoint. When a driver is given
    // it decides: opc-ua counts even with the endpoint "x", and modbus-tcp does not count even
    // with an opc.tcp one.
    EXPECT_TRUE(isOpcUaDeviceEntry(opc));
    EXPECT_TRUE(isOpcUaDeviceEntry(json::parse(R"({"driver":"opc-ua","endpoint":"x"})")));
    EXPECT_FALSE(isOpcUaDeviceEntry(json::parse(R"({"driver":"modbus-tcp","endpoint":"opc.tcp://a"})")));
    // A null security value means none was sent, so nothing is being ignored. An object, even an
    // empty one, was sent to a driver that has no use for it.
    EXPECT_FALSE(deviceIgnoresSecurity(json::parse(R"({"driver":"modbus-tcp"})"), json()));
    EXPECT_TRUE(deviceIgnoresSecurity(json::parse(R"({"driver":"modbus-tcp"})"), json::object()));
    // The mask replaces the whole reference, so the name of the stored secret is not shown either.
    // storedDevicePasswordName reads that name from the unmasked entry.
    EXPECT_EQ(maskDevicePassword(opc)["security"]["password"], std::string(core::kCredentialMask));
    EXPECT_EQ(storedDevicePasswordName(opc), "device-plc-1-password");

    // A stored password does not follow the device to a new destination.
    json moved = opc;
    moved["endpoint"] = "opc.tcp://elsewhere:4840";
    EXPECT_TRUE(needsPasswordAgain(opc, moved, json()));
    // A mask sent back is what the reader was shown and not a password typed anew, so it counts
    // the same as sending none.
    EXPECT_TRUE(needsPasswordAgain(opc, moved, json{{"password", std::string(core::kCredentialMask)}}));
    EXPECT_FALSE(needsPasswordAgain(opc, moved, json{{"password", "new"}}));
    EXPECT_FALSE(needsPasswordAgain(opc, opc, json()));
    json samePlace = opc;
    samePlace["endpoint"] = "opc.tcp://a:4840";
    EXPECT_FALSE(needsPasswordAgain(opc, samePlace, json()));

    json entry = json::parse(R"({"name":"PLC 1"})");
    EXPECT_EQ(applyDeviceSecurity(entry, json("x"), nullptr).value_or(""), "security must be an object");
    // The type is checked before the store is needed, so a number gives a message even with a null
    // store, while real text gets as far as the store and throws.
    EXPECT_EQ(applyDeviceSecurity(entry, json{{"password", 5}}, nullptr).value_or(""),
              "security.password must be a string");
    EXPECT_THROW(applyDeviceSecurity(entry, json{{"password", "clear"}}, nullptr), std::runtime_error)
        << "without a store a password is never kept in clear";
}

// Null is accepted and clears a setting, and 2.0 counts as whole. maxRetries is refused with the
// reason it does not exist. Security modes must match in case. The certificate and key are held
// against each other when both are in the body: a path with an empty key is refused, a path sent
// alone is not.
TEST(ConfigRulesTest, ConnectionDefaults) {
    const Case device[] = {
        {R"({"maxRetries": 3, "defaultPollingIntervalMs": 5})",
         "'maxRetries' is not a setting: a device whose connection drops keeps retrying every reconnect delay until "
         "it comes back, so there is no retry limit to set."},
        {R"({"reconnectDelayMs": 0})", "reconnectDelayMs must be a whole number from 1 to 3600000"},
        {R"({"reconnectDelayMs": 3600001})", "reconnectDelayMs must be a whole number from 1 to 3600000"},
        {R"({"reconnectDelayMs": 2.0, "connectionTimeoutMs": 3600000})", ""},
        {R"({"reconnectDelayMs": null})", ""},
    };
    for (const auto& c : device) EXPECT_EQ(validateDeviceSettings(json::parse(c.body)), c.error) << c.body;
    const Case opcua[] = {
        {R"({"sessionTimeoutMs": 86400001})", "sessionTimeoutMs must be a whole number from 1 to 86400000"},
        {R"({"securityMode": "sign"})", "securityMode must be None, Sign or SignAndEncrypt"},
        {R"({"securityPolicy": "None"})", ""},
        {R"({"certificatePath": "/c.pem", "privateKeyPath": ""})",
         "certificatePath and privateKeyPath must be set together (or both left empty to use the generated "
         "certificate)"},
        {R"({"certificatePath": "/c.pem"})", ""},
    };
    for (const auto& c : opcua) EXPECT_EQ(validateOpcUaSettings(json::parse(c.body)), c.error) << c.body;

    // A section devices do not inherit is shown as unset and replaced on the first save.
    json doc = json::parse(R"({"deviceSettings": {"connectionTimeoutMs": 5000}})");
    // The section lacks the inheritedByConnections mark, so the stored 5000 is reported as null.
    EXPECT_EQ(readDeviceSettings(doc)["connectionTimeoutMs"], nullptr);
    writeDeviceSettings(doc, json::parse(R"({"reconnectDelayMs": 200})"));
    // The old 5000 is gone and the mark is set, so from here on the section counts as inherited.
    EXPECT_EQ(doc["deviceSettings"], json::parse(R"({"inheritedByConnections": true, "reconnectDelayMs": 200})"));
    // This time the section has its mark. The null takes away the 200 saved before, and the answer
    // shows that delay as unset beside the new timeout of 900.
    writeDeviceSettings(doc, json::parse(R"({"connectionTimeoutMs": 900, "reconnectDelayMs": null})"));
    EXPECT_EQ(readDeviceSettings(doc), json::parse(R"({"connectionTimeoutMs":900,"reconnectDelayMs":null,
                                                        "restartRequired":false})"));
    EXPECT_EQ(readOpcUaSettings(json::object())["securityMode"], "SignAndEncrypt");
}

// Either a user name or a password makes it a login, and a password held as a secret reference
// counts too. Empty text for both means no login, so plain sending is allowed. A section that is
// not an object draws no complaint from this rule.
TEST(ConfigRulesTest, OutboundSections) {
    // A mail login without TLS is refused unless plain login is allowed: the
    // sender would refuse every mail rather than send a password in clear.
    const Case smtp[] = {
        {R"({"host": "mail", "useTls": false})", ""},
        {R"({"host": "mail", "username": "ops", "useTls": true})", ""},
        {R"({"host": "mail", "username": "ops", "useTls": false, "allowPlainLogin": true})", ""},
        {R"({"host": "mail", "username": "ops", "useTls": false})", kPlainLoginRefusal},
        {R"({"host": "mail", "password": {"secret": "smtp-password"}, "useTls": false})", kPlainLoginRefusal},
        {R"({"host": "mail", "username": "", "password": "", "useTls": false})", ""},
        {R"("not an object")", ""},
    };
    for (const auto& c : smtp) EXPECT_EQ(smtpSectionError(json::parse(c.body)).value_or(""), c.error) << c.body;

    EXPECT_FALSE(outboundHttpSectionError(json::object()).has_value());
    EXPECT_EQ(outboundHttpSectionError(json::parse(R"({"blockPrivate": "yes"})")).value_or(""),
              "blockPrivate must be true or false");
    // Unlike the mail rule, this one does refuse a section of the wrong kind. A missing
    // blockPrivate is fine, but if present it must be a real boolean, so "yes" is refused.
    EXPECT_EQ(outboundHttpSectionError(json::array()).value_or(""), "outboundHttp must be an object");
}

}  // namespace
}  // namespace arvane::settings
