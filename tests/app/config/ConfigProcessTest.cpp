// The real kordo process configured over HTTP: accounts that then sign in,
// a lockout change felt on the next failed sign-in, and a Modbus device added,
// re-pointed and removed against pymodbus peers while a device tag follows,
// and the device routes taking exactly the drivers of the gateway's registry.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "drivers/registry/GatewayDrivers.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// How many bytes of requests a Modbus peer has logged so far.
std::size_t requestsLogged(const kordo_test::ModbusTcpPeer& peer) { return kordo::testsupport::readFile(peer.log()).size(); }

// The base class supplies the members used here without declaration: bearer_, kordo_, dir_ and
// data(). GoogleTest builds a new fixture object for each test, so every test starts its own
// gateway and must call startKordo before its first call.
class ConfigProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ConfigProcessTest() : RunningGatewayTest("kordo-config") {}

    // This is a method and not part of the constructor because the ASSERT macros need a function
    // returning void. A fatal failure only leaves the function it occurs in, so each test wraps
    // this call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void startKordo() {
        ASSERT_NO_FATAL_FAILURE(startGatewayWith(
            kordo_test::loopbackProject({{"providers", {{{"name", "DEFAULT"}, {"tags", json::array()}}}}})));
    }

    // The body defaults to JSON null, which GET and DELETE calls rely on. With asAdmin false an
    // empty bearer is passed instead of the admin's, as the sign-in requests need.
    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr,
                               bool asAdmin = true) {
        return requestAs(asAdmin ? bearer_ : std::string(), method, target, body);
    }

    // Polls the tag until it holds `value`.
    bool tagReaches(const std::string& path, int value) {
        // One hundred tries with 100 ms between them give the tag about ten seconds, plus the time
        // the requests take.
        for (int i = 0; i < 100; ++i) {
            const auto r = call("GET", "/api/tags/" + path);
            // With exceptions switched off, a reply that is not JSON becomes a discarded value;
            // is_object is then false and the round counts as not there yet.
            const auto body = json::parse(r.body, nullptr, false);
            // A reply without a value falls back to JSON null, which equals no integer, so the
            // polling goes on.
            if (r.status == 200 && body.is_object() && body.value("value", json()) == value) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_F(ConfigProcessTest, AccountsCreatedOverHttpSignInAndFeelTheLockout) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    // The role comes first because the user created next names it.
    ASSERT_EQ(call("POST", "/api/config/roles", {{"name", "Ops"}, {"capabilities", {"TagWrite", "RuntimeAccess"}}}).status,
              200);
    auto r = call("POST", "/api/config/users", {{"username", "olga"}, {"password", "correct horse 9"}, {"role", "Ops"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The sign-in goes out without the admin bearer, so its status depends on olga's name and
    // password alone.
    const auto login = [&](const std::string& password) {
        return call("POST", "/api/auth/login", {{"username", "olga"}, {"password", password}}, false);
    };
    // This success has to come before the policy change: it proves that the password and role
    // work, so the refusal of the same password further down can only stem from the lockout.
    EXPECT_EQ(login("correct horse 9").status, 200);

    // With maxFailures at 1 a single wrong password is enough, so one failed sign-in shows whether
    // the running gateway took up the new policy.
    r = call("PUT", "/api/config/lockout-policy", {{"mode", "account"}, {"maxFailures", 1}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(login("wrong").status, 200);
    EXPECT_NE(login("correct horse 9").status, 200) << "one failure now throttles the account";
    // The searched text stops after the mode, so whatever the log line says next is not pinned by
    // this test.
    EXPECT_TRUE(kordo_->waitForOutput("Login lockout policy changed by 'admin' (mode account"));
}

TEST_F(ConfigProcessTest, ModbusDeviceAddedRepointedAndRemovedLive) {
    // Both peers serve the same register and differ only in its value, 7 against 42. The tag's
    // value therefore tells which peer the device is polling.
    const kordo_test::ModbusTcpPeer first(dir_, kordo_test::holdingRegister5(7), "first");
    const kordo_test::ModbusTcpPeer second(dir_, kordo_test::holdingRegister5(42), "second");
    ASSERT_TRUE(first.ready()) << first.output();
    ASSERT_TRUE(second.ready()) << second.output();
    ASSERT_NO_FATAL_FAILURE(startKordo());

    // A poll every 100 ms and a reconnect delay of 200 ms keep each change well inside the ten
    // seconds that tagReaches waits.
    auto r = call("POST", "/api/config/devices",
                  {{"name", "plc"}, {"protocol", "modbus"}, {"driver", "modbus-tcp"}, {"pollRateMs", 100},
                   {"reconnectDelayMs", 200}, {"endpoint", first.endpoint()}});
    ASSERT_EQ(r.status, 201) << r.body;
    // The tag refers to the device by name, so the device is created first. Creating a device
    // answers 201, creating a tag 200.
    r = call("POST", "/api/config/tags",
             {{"path", "[DEFAULT]Level"}, {"dataType", "int"}, {"type", "device"}, {"device", "plc"},
              {"address", "HR5"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(tagReaches("[DEFAULT]Level", 7)) << kordo_->output();

    // Only the endpoint is sent. The tag can reach 42 afterwards only if the driver, the poll rate
    // and the tag's binding to plc survive the patch.
    r = call("PATCH", "/api/config/devices/plc",
             {{"endpoint", second.endpoint()}});
    ASSERT_EQ(r.status, 200) << r.body;
    // False means that the change is already in force, which the tag's move from 7 to 42 then
    // confirms.
    EXPECT_EQ(json::parse(r.body)["appliesOnRestart"], false);
    EXPECT_TRUE(tagReaches("[DEFAULT]Level", 42)) << kordo_->output();
    // A device switched off by a patch is not rebuilt: its entry takes effect at the next start.
    r = call("PATCH", "/api/config/devices/plc", {{"enabled", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["appliesOnRestart"], true) << r.body;
    // The search covers the output collected so far, so it also catches a failed rebuild caused by
    // the endpoint patch above.
    EXPECT_EQ(kordo_->output().find("could not be rebuilt"), std::string::npos)
        << "a device switched off on purpose is not reported as a failed rebuild";

    ASSERT_EQ(call("DELETE", "/api/config/devices/plc").status, 200);
    // The pause lets a poll that was under way when the device was deleted reach the peer's log
    // before the size is taken.
    std::this_thread::sleep_for(500ms);
    const auto afterDelete = requestsLogged(second);
    // At one poll per 100 ms, a device still running would add about ten polls in this second, so
    // an unchanged log size shows that polling has ended.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(requestsLogged(second), afterDelete) << "a removed device is no longer polled";

    // Everything above is in the project file the next start reads.
    const auto saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    // The delete must reach the disk as well as the running gateway, or the device would come back
    // at the next start.
    EXPECT_TRUE(saved["deviceConnections"].empty());
}

// The configuration routes take the drivers of the gateway's registry, so a
// driver added there is accepted here without another list to extend.
TEST_F(ConfigProcessTest, DeviceRoutesTakeEveryRegistryDriverAndRefuseOthers) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    // Disabled at once: the table checks the rules, not a connection.
    ASSERT_EQ(call("POST", "/api/config/devices",
                   {{"name", "spare"},
                    {"protocol", "x"},
                    {"endpoint", "192.0.2.1"},
                    {"driver", "modbus-tcp"},
                    {"timeoutMs", 200},
                    {"reconnectDelayMs", 3600000}})
                  .status,
              201);
    // The loop below patches this one device again and again. Since it is disabled, only the
    // route's check of the driver key counts.
    ASSERT_EQ(call("PATCH", "/api/config/devices/spare", {{"enabled", false}}).status, 200);
    // Each key goes through both routes, first as a patch of spare and then as a new device, so a
    // driver known to only one of them fails here. The key is part of the new device's name, which
    // keeps the names distinct.
    for (const auto& key : arvane::drivers::gatewayDriverKeys()) {
        auto r = call("PATCH", "/api/config/devices/spare", {{"driver", key}});
        EXPECT_EQ(r.status, 200) << key << ": " << r.body;
        // A documentation address, never a peer: the device's connection
        // reaches nobody's port, and soon gives up.
        r = call("POST", "/api/config/devices",
                 {{"name", "d-" + key},
                  {"protocol", "x"},
                  {"endpoint", "192.0.2.1"},
                  {"driver", key},
                  {"timeoutMs", 200},
                  {"reconnectDelayMs", 3600000}});
        EXPECT_EQ(r.status, 201) << key << ": " << r.body;
    }
    // The first two are near misses: one lacks the suffix of modbus-tcp and the other differs from
    // it only in case. Keys therefore have to match exactly.
    for (const char* key : {"modbus", "Modbus-TCP", ""}) {
        // The whole body is compared, so a refusal may carry nothing besides this error, and both
        // routes must word it alike.
        const json unknown = {{"error", std::string("Unknown driver: ") + key}};
        auto r = call("POST", "/api/config/devices",
                      {{"name", "bad"}, {"protocol", "x"}, {"endpoint", "192.0.2.1"}, {"driver", key}});
        EXPECT_EQ(r.status, 400) << key;
        EXPECT_EQ(json::parse(r.body, nullptr, false), unknown) << r.body;
        r = call("PATCH", "/api/config/devices/spare", {{"driver", key}});
        EXPECT_EQ(r.status, 400) << key;
        EXPECT_EQ(json::parse(r.body, nullptr, false), unknown) << r.body;
    }
    const auto saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    // The count is one entry per registry key plus spare. With four drivers it would be five; a
    // stored "bad" device would make it larger.
    EXPECT_EQ(saved["deviceConnections"].size(), arvane::drivers::gatewayDriverKeys().size() + 1);
}

TEST_F(ConfigProcessTest, TagDefinitionsAndDefaultsRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    for (const char* path : {"[DEFAULT]Line1/A", "[DEFAULT]Line1/B"})
        ASSERT_EQ(call("POST", "/api/config/tags", {{"path", path}, {"dataType", "int"}}).status, 200);
    // The gateway's expression engine refuses an expression it cannot compute before anything is stored.
    auto r = call("POST", "/api/config/tags",
                  {{"path", "[DEFAULT]Line1/Sum"}, {"type", "expression"}, {"dataType", "int"}, {"expression", "1 +"}});
    EXPECT_EQ(r.status, 400) << r.body;
    // Calling rfind with position 0 can match only at the very start, so the result 0 means that
    // the error begins with this prefix.
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", std::string()).rfind("Invalid expression: ", 0), 0u)
        << r.body;
    // Asking for the refused tag still gives a JSON answer, and its declared flag, not the status,
    // shows that no definition was stored.
    EXPECT_FALSE(json::parse(call("GET", "/api/config/tags/[DEFAULT]Line1/Sum").body)["declared"].get<bool>());
    // The expression refusal names the character where the engine stopped, counted from 1.
    EXPECT_NE(json::parse(r.body, nullptr, false).value("error", std::string()).find(" (at character "),
              std::string::npos)
        << r.body;
    // What a patch would store and the gateway then ignore is refused; a
    // scaling the tag cannot carry out answers 422.
    struct Refused {
        json patch;
        int status;
        // Looked up as a substring of the error, so the reply may say more than this.
        const char* text;
    };
    // The first three patches are wrong in themselves or for the tag's type and answer 400. The
    // last has a complete set of limits but is aimed at Line1/B, a memory tag, hence 422.
    const Refused refused[] = {
        {{{"engLow", "low"}}, 400, "engLow must be a number"},
        {{{"engHigh", json::array()}}, 400, "engHigh must be a number"},
        {{{"expression", "1 + 1"}}, 400, "\"expression\" belongs to expression tags only; this is a memory tag"},
        {{{"scaleMode", "Linear"}, {"rawLow", 0}, {"rawHigh", 10}, {"scaledLow", 0}, {"scaledHigh", 100}}, 422,
         "Scaling applies to device and expression tags only"},
    };
    for (const auto& c : refused) {
        r = call("PATCH", "/api/config/tags/[DEFAULT]Line1/B", c.patch);
        EXPECT_EQ(r.status, c.status) << c.patch << " -> " << r.body;
        EXPECT_NE(json::parse(r.body, nullptr, false).value("error", std::string()).find(c.text), std::string::npos)
            << c.patch << " -> " << r.body;
    }
    // The same fields pass once they hold numbers, so the refusals above were about their types
    // and not about the fields.
    EXPECT_EQ(call("PATCH", "/api/config/tags/[DEFAULT]Line1/B", {{"engLow", 0}, {"engHigh", 50}}).status, 200);
    // B gets an initial value that A lacks, so the export and import below have a difference
    // between the two tags to carry over.
    r = call("PATCH", "/api/config/tags/[DEFAULT]Line1/B", {{"initialValue", 12}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Sum was refused earlier, so only A and B lie under the prefix and the export must hold
    // exactly two entries.
    r = call("GET", "/api/config/tags/export?provider=DEFAULT&prefix=Line1");
    ASSERT_EQ(r.status, 200) << r.body;
    const json exported = json::parse(r.body)["tags"];
    ASSERT_EQ(exported.size(), 2u);

    ASSERT_EQ(call("POST", "/api/config/providers", {{"name", "copy"}}).status, 200);
    // The provider was created as "copy" and is addressed as "COPY" from here on, so the
    // difference in case must not matter.
    r = call("POST", "/api/config/tags/import", {{"provider", "COPY"}, {"tags", exported}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["inserted"], 2);
    EXPECT_EQ(call("GET", "/api/tags/[COPY]Line1/A").status, 200) << "imported tags are live at once";
    // No prefix is given, so this is everything the new provider holds. Equality with the export
    // from DEFAULT also means that the entries do not carry the name of their provider.
    EXPECT_EQ(json::parse(call("GET", "/api/config/tags/export?provider=COPY").body)["tags"], exported);

    r = call("POST", "/api/config/device-settings", {{"reconnectDelayMs", 300}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(call("GET", "/api/config/device-settings").body)["reconnectDelayMs"], 300);
}

TEST_F(ConfigProcessTest, SealedBackupCarriesADevicePasswordOnlyItsPassphraseOpens) {
    ASSERT_NO_FATAL_FAILURE(startKordo());
    // The endpoint points at a loopback port and failed connections are retried only after a
    // minute. The test is about the stored password, so the device never has to connect.
    auto r = call("POST", "/api/config/devices",
                  {{"name", "line opc"}, {"protocol", "opcua"}, {"driver", "opc-ua"}, {"reconnectDelayMs", 60000},
                   {"endpoint", "opc.tcp://127.0.0.1:1"}, {"security", {{"username", "op"}, {"password", "s3cret-pw"}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    // The reply shows a mask in place of the password, so even the administrator who set it does
    // not get it back.
    EXPECT_EQ(json::parse(r.body)["security"]["password"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(kordo::testsupport::readFile(data() / "arvane_project.json").find("s3cret-pw"), std::string::npos)
        << "the password lives in the secret store, not the project file";

    r = call("POST", "/api/config/backup", {{"passphrase", "correct horse battery"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["x-arvane-backup-secrets"], "encrypt");
    // The body must not contain the password as plain text; the script below shows that it is
    // there in encrypted form.
    EXPECT_EQ(r.body.find("s3cret-pw"), std::string::npos);
    // The backup's audit row is committed before the backup is handed over.
    const auto audit = call("GET", "/api/audit/log?limit=100");
    EXPECT_NE(audit.body.find("success, secrets encrypt"), std::string::npos) << audit.body;
    const auto backup = dir_ / "arvane_backup.tvzp";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before Python opens it.
    std::ofstream(backup) << r.body;
    const auto script = dir_ / "open.py";
    // The script opens the backup without any gateway code, which pins the format. The iteration
    // count enters both the key derivation and the authenticated data, and the tag is appended to
    // the ciphertext because AESGCM expects it there. A failed decryption exits with 3, apart from
    // the 1 of an uncaught Python error. The secret is looked up under a name made from the
    // device's, with the space of "line opc" as a dash.
    std::ofstream(script) << R"(import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
env = json.load(open(sys.argv[1]))["secretsEnvelope"]
kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=base64.b64decode(env["salt"]), iterations=env["iterations"])
aad = b"arvane-kordo-backup-secrets|v01|PBKDF2-SHA256|AES256GCM|" + str(env["iterations"]).encode()
try:
    clear = AESGCM(kdf.derive(sys.argv[2].encode())).decrypt(
        base64.b64decode(env["nonce"]), base64.b64decode(env["ciphertext"]) + base64.b64decode(env["tag"]), aad)
except Exception:
    sys.exit(3)
print(json.loads(clear)["refs"]["device-line-opc-password"])
)";
    // The helper returns only the command's output, so the shell prints the exit status as a last
    // line. Single quotes keep a passphrase with spaces as one argument; a passphrase given here
    // must not contain a single quote.
    const auto open = [&](const std::string& passphrase) {
        return kordo::testsupport::commandOutput("/usr/bin/python3 " + script.string() + " " + backup.string() + " '" +
                                         passphrase + "' ; echo status=$?");
    };
    EXPECT_EQ(open("correct horse battery"), "s3cret-pw\nstatus=0\n");
    // GCM checks the tag before it releases any text, so a wrong passphrase prints nothing but the
    // status.
    EXPECT_EQ(open("wrong horse battery"), "status=3\n");
}

}  // namespace
