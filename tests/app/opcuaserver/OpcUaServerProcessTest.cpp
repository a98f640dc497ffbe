// The real kordo binary serving its tags over OPC UA to node-opcua's client:
// browse, read, write (audited), and a subscription that sees a REST write;
// secured channels with the service account, and an unknown client
// certificate quarantined, accepted over REST and then admitted, and
// rejected again, which ends its session at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "opcua/UaTcp.h"
#include "opcua/crypto/OpcUaCert.h"
#include "opcua/server/OpcUaClientPeer.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::boundPort;
using kordo::testsupport::commandOutput;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// The anonymous server that also signs in the test's user and password.
json anonymousServerWithUsers(std::uint16_t port) {
    // The project holds the names of two environment variables, not the credentials themselves.
    // launch() sets variables of exactly these names in the gateway's environment, so a rename
    // here has to be made there too.
    json server = kordo_test::anonymousOpcUaServer(port);
    server["authUsernameEnvVar"] = "KORDO_TEST_OPC_USER";
    server["authPasswordEnvVar"] = "KORDO_TEST_OPC_PASSWORD";
    return server;
}

// The base class supplies the data directory, and launch() fills kordo_ and bearer_, so a test may
// use those two only after launch() has succeeded. The tests wrap that call in
// ASSERT_NO_FATAL_FAILURE because a failed ASSERT inside a helper returns from the helper alone
// and would otherwise let the test run on without a process.
class OpcUaServerProcessTest : public kordo::testsupport::DataDirTest {
protected:
    OpcUaServerProcessTest() : DataDirTest("kordo-opcuaserver") {}

    // Writes the project, makes the administrator's bearer and starts kordo
    // with the service account in its environment; returns once the OPC UA
    // listener on opcPort is up.
    void launch(const json& project, std::uint16_t opcPort) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the process that reads it is started.
        std::ofstream(data() / "arvane_project.json") << project.dump();
        // The bearer is made with the same secret that the child gets as ARVANE_JWT_SECRET below;
        // the two must stay equal for the REST calls to be accepted.
        bearer_ = kordo::testsupport::adminBearer(data(), kJwtSecret);
        ASSERT_FALSE(bearer_.empty());
        kordo_.emplace(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                       std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret},
                                                          {"KORDO_TEST_OPC_USER", "line-operator"},
                                                          {"KORDO_TEST_OPC_PASSWORD", "s3cret opc"}},
                       "kordo");
        // Two waits are needed: the first shows that the gateway as a whole has started, the
        // second that the OPC UA listener is up on the very port the clients will dial.
        ASSERT_TRUE(kordo_->waitForOutput("[Kordo] Startup complete in")) << kordo_->output();
        ASSERT_TRUE(kordo_->waitForOutput("[OpcUaServer] started on opc.tcp://127.0.0.1:" + std::to_string(opcPort)))
            << kordo_->output();
    }

    // Optional because the process can be created only once the project file has been written,
    // which is after the fixture itself is constructed.
    std::optional<kordo::testsupport::ChildProcess> kordo_;
    std::string bearer_;
};

// Takes the reply of a "browse" operation, which must hold "refs", and returns the browse names
// sorted, so that a test can compare a whole list without depending on the order in which the
// server returns references. The names keep their namespace index, as in "2:Speed".
std::vector<std::string> names(const json& browse) {
    std::vector<std::string> out;
    for (const auto& r : browse["refs"]) out.push_back(r["browseName"]);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(OpcUaServerProcessTest, NodeOpcUaClientBrowsesReadsWritesAndSeesRestWrites) {
    // Checked before a port is reserved or a process started, so a machine without node skips the
    // test instead of failing it.
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    // The OPC UA port has to be known beforehand because it goes into both the project and the
    // client's URL. The HTTP port is configured as 0 instead and read from the gateway's output
    // once it runs.
    const std::uint16_t opcPort = kordo::testsupport::reserveTcpPort();
    // One flag sets both public rights, so a tag made with open=false is neither readable nor
    // writable for an anonymous client.
    auto memoryTag = [](const std::string& path, const std::string& type, json initial, bool open) {
        return json{{"path", path},      {"type", "memory"},   {"dataType", type},
                    {"initialValue", initial}, {"publicRead", open}, {"publicWrite", open}};
    };
    // Speed and Count are open and differ in data type; Hidden is closed and serves to show what
    // an anonymous client is not told.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {memoryTag("Line1/Speed", "double", 1.5, true), memoryTag("Line1/Count", "int", 3, true),
             memoryTag("Line1/Hidden", "int", 9, false)}}}}},
        {"opcuaServer",
         anonymousServerWithUsers(opcPort)}};
    ASSERT_NO_FATAL_FAILURE(launch(project, opcPort));
    kordo::testsupport::ChildProcess& kordo = *kordo_;
    const std::string& bearer = bearer_;
    // A result of 0 means that no bound port was found in the output, and every REST call below
    // depends on it.
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    kordo::test::OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcPort);
    // No mode, certificate or user is given, so this is the anonymous, unsecured connection that
    // the project allows.
    ASSERT_EQ(client.run({{"op", "connect"}, {"url", url}})["ok"], true);

    // The tag namespace comes after namespace 0 and the server's own.
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "i=2255"}})["value"][2], "urn:arvane:tags");
    // Node i=85 is the standard Objects folder, which also holds nodes that are not tags. The test
    // therefore looks for one name in it rather than comparing the whole list.
    const auto objects = names(client.run({{"op", "browse"}, {"nodeId", "i=85"}}));
    EXPECT_NE(std::find(objects.begin(), objects.end(), "2:Arvane"), objects.end());
    // Again a search for one name, because the gateway's SYSTEM tags are served beside the DEFAULT
    // provider. The DEFAULT folder below is compared as a whole, since the project alone decides
    // what is in it.
    const auto providers = names(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:Arvane"}}));
    EXPECT_NE(std::find(providers.begin(), providers.end(), "2:DEFAULT"), providers.end());
    EXPECT_EQ(names(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT"}})),
              std::vector<std::string>{"2:Line1"});
    // An anonymous client does not see the tag that is not publicly readable.
    EXPECT_EQ(names(client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:DEFAULT/Line1"}})),
              (std::vector<std::string>{"2:Count", "2:Speed"}));
    // The tag exists with the value 9, yet the answer is the one for a node that does not exist,
    // so an anonymous client cannot tell the two cases apart.
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Hidden"}})["status"],
              "BadNodeIdUnknown");

    const std::string speed = "ns=2;s=tag:[DEFAULT]Line1/Speed";
    const std::string count = "ns=2;s=tag:[DEFAULT]Line1/Count";
    // The value is still the initial one from the project. The two reads also check the type
    // mapping: "double" is served as Double and "int" as Int32.
    auto read = client.run({{"op", "read"}, {"nodeId", speed}});
    EXPECT_EQ(read["value"], 1.5) << read.dump();
    EXPECT_EQ(read["dataType"], "Double");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", count}})["dataType"], "Int32");

    // The accepted write comes first and the refused one second, so the 42 read over REST further
    // down also shows that the refused string left the value alone.
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", count}, {"dataType", "Int32"}, {"value", 42}})["status"], "Good");
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", count}, {"dataType", "String"}, {"value", "x"}})["status"],
              "BadTypeMismatch");
    // A value no tag can hold is refused by the server itself, and logged as such.
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", speed}, {"dataType", "Double"}, {"value", "NaN"}})["status"],
              "BadTypeMismatch");
    // The NaN is passed to the peer as a string because JSON has no such number. Its status is the
    // same BadTypeMismatch that the string write got, so the log line is what shows that this
    // refusal was made for the value itself.
    EXPECT_NE(kordo.output().find("[OpcUaServer] refused write of NaN/Infinity to '[DEFAULT]Line1/Speed'."),
              std::string::npos)
        << kordo.output();
    const std::map<std::string, std::string> auth{{"Authorization", bearer}};
    // Gives a null json when there is no reply, when the status is not 200 or when the reply has
    // no "value". Null never equals an expected number, so such a failure shows up in the
    // comparison at the call.
    auto restValue = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, auth);
        if (!reply || reply->status != 200) return json();
        return json::parse(reply->body, nullptr, false).value("value", json());
    };
    EXPECT_EQ(restValue("Line1/Count"), 42);
    // The audit row is polled for up to 10 seconds rather than expected the moment the write is
    // answered.
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] {
            // The query joins five columns with '|', so one search checks user, role, address,
            // result and value together: the write of 42 has to appear as
            // "anonymous|OpcUaClient|opc-ua|success|42".
            return commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                                 "' \"SELECT username || '|' || role || '|' || ip || '|' || result || '|' || "
                                 "new_value FROM audit_events WHERE action = 'TAG_WRITE';\"")
                       .find("anonymous|OpcUaClient|opc-ua|success|42") != std::string::npos;
        },
        10s));

    // The subscription first has to report the current 1.5. Waiting for that before the REST write
    // proves that the subscription is live, so the 9.5 that follows can only be the change made
    // over REST.
    ASSERT_EQ(client.run({{"op", "subscribe"}, {"nodeId", speed}})["ok"], true);
    EXPECT_FALSE(client.waitForChange(speed, [](const json& e) { return e["value"] == 1.5; }).is_null());
    const auto written = httpRequest(port, "POST", "/api/tags/[DEFAULT]Line1/Speed",
                                     {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                     json{{"value", 9.5}}.dump());
    ASSERT_TRUE(written && written->status == 200) << (written ? written->body : "no reply");
    EXPECT_FALSE(client.waitForChange(speed, [](const json& e) { return e["value"] == 9.5; }).is_null());

    const auto status = httpRequest(port, "GET", "/api/opcua-server/status", auth);
    ASSERT_TRUE(status && status->status == 200) << (status ? status->body : "no reply");
    const auto body = json::parse(status->body);
    EXPECT_EQ(body["running"], true);
    // The status was fetched while the client was still connected; that client is the one session
    // counted, which is why it disconnects only after this block.
    EXPECT_EQ(body["sessionCount"], 1);
    EXPECT_GE(body["nodeCount"].get<int>(), 3);  // the SYSTEM tags are served too
    EXPECT_EQ(body["securityMode"], "None");
    EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);

    // The hardened security profile restarts the server encrypted, with the service account only.
    const auto hardened = httpRequest(port, "POST", "/api/config/security-profile/apply",
                                      {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                      json{{"profile", "hardened"}}.dump());
    ASSERT_TRUE(hardened && hardened->status < 300) << (hardened ? hardened->body : "no reply");
    // The endpoints may be asked for only after this line has appeared; an earlier query could
    // still reach the server with its old, unsecured settings.
    ASSERT_TRUE(kordo.waitForOutput("securityMode=SignAndEncrypt, allowAnonymous=false.")) << kordo.output();
    const auto endpoints = client.run({{"op", "endpoints"}, {"url", url}});
    // The size is asserted before the loop because a loop over an empty list would pass without
    // checking anything.
    ASSERT_EQ(endpoints["endpoints"].size(), 3u) << endpoints.dump();
    for (const auto& e : endpoints["endpoints"]) {
        EXPECT_EQ(e["mode"], "SignAndEncrypt");
        EXPECT_EQ(e["tokens"], json::array({"UserName"}));
    }
    // The running server and the project file are checked separately: the profile must also be
    // saved, or the next start would bring the old settings back.
    const auto saved = json::parse(std::ifstream(data() / "arvane_project.json"), nullptr, false);
    EXPECT_EQ(saved["opcuaServer"]["securityMode"], "SignAndEncrypt");
    EXPECT_TRUE(saved["opcuaServer"]["trustList"].is_array()) << saved["opcuaServer"].dump();
    // The section named no application URI: the server's own stays, not a blank one.
    EXPECT_EQ(saved["opcuaServer"]["applicationUri"], "urn:arvane:kordo:opcua-server");

    // SIGINT asks for an orderly stop, which must end with exit code 0. The output is searched for
    // the "stopped" line only after wait(), when the process can write no more.
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
    EXPECT_NE(kordo.output().find("[OpcUaServer] stopped."), std::string::npos);
}

// Connections that send Hello and then nothing, from several addresses, no
// longer lock a client out of the gateway's OPC UA server.
TEST_F(OpcUaServerProcessTest, IdleHelloConnectionsDoNotLockOutAClient) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    const std::uint16_t opcPort = kordo::testsupport::reserveTcpPort();
    // One publicly readable tag is enough here: reading it at the end shows that the late client
    // has a working session and not just a connection.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Line1/Speed"}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 1.5},
              {"publicRead", true}}}}}}},
        {"opcuaServer",
         anonymousServerWithUsers(opcPort)}};
    ASSERT_NO_FATAL_FAILURE(launch(project, opcPort));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcPort);

    // The Hello is encoded once and the same bytes are sent on each socket. It names the real
    // endpoint URL and plain buffer sizes, so nothing but the silence that follows sets these
    // connections apart.
    arvane::opcua::HelloMessage hello;
    hello.receiveBufferSize = hello.sendBufferSize = 65536;
    hello.endpointUrl = url;
    const auto helloBytes = arvane::opcua::encodeHello(hello);
    // Keeps each socket open until the real client has finished. Closing them earlier would free
    // the places they are meant to occupy and the test would prove nothing.
    std::vector<int> idle;
    // The 100 connections are spread over five source addresses, 20 from each, so the load does
    // not come from a single peer.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        idle.push_back(fd);
        // The port stays 0, so bind() fixes the source address and leaves the choice of a free
        // port to the system.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i % 5);  // 127.0.0.2 .. 127.0.0.6
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(opcPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // With MSG_NOSIGNAL, a connection the server has already closed makes send() fail and the
        // assertion report it; without the flag, SIGPIPE could end the whole test program.
        ASSERT_EQ(::send(fd, helloBytes.data(), helloBytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(helloBytes.size()));
        // Limits the receive below to 10 seconds, so a server that never answers fails the
        // assertion instead of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The first three bytes of an OPC UA TCP message give its type. MSG_WAITALL collects all
        // three even if they arrive separately, and "ACK" shows that the server accepted this
        // Hello, so all 100 connections are established and waiting before the real client dials.
        char ack[3] = {};
        ASSERT_EQ(::recv(fd, ack, sizeof ack, MSG_WAITALL), 3) << "Hello " << i;
        ASSERT_EQ(std::string(ack, 3), "ACK") << "Hello " << i;
    }

    kordo::test::OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    const auto connected = client.run({{"op", "connect"}, {"url", url}});
    // value() falls back to false when the reply has no "ok", so an error reply fails here with
    // its text and the gateway's output.
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump() << kordo_->output();
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:[DEFAULT]Line1/Speed"}})["value"], 1.5);
    EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
    // Reached only after the client has connected, read and disconnected with all the idle sockets
    // still open.
    for (const int fd : idle) ::close(fd);
    kordo_->signal(SIGINT);
    EXPECT_EQ(kordo_->wait(std::chrono::seconds(120)), 0) << kordo_->output();
}

// A client key pair in files node-opcua can load: DER certificate, PEM key.
struct ClientPair {
    // Both paths are empty when no certificate could be generated.
    std::string certFile;
    std::string keyFile;
};

// Makes a self-signed certificate and writes it with its key to <name>.der and <name>.pem in dir.
// The name also goes into the application URI: "stranger-client" becomes
// "urn:kordo-test:stranger-client", which is how the test recognises the certificate in the
// quarantine list.
ClientPair writeClientPair(const std::filesystem::path& dir, const std::string& name) {
    namespace OpcUaCert = arvane::opcua::crypto::OpcUaCert;
    const auto made = OpcUaCert::generateSelfSigned("urn:kordo-test:" + name, name);
    if (!made) return {};
    ClientPair p{(dir / (name + ".der")).string(), (dir / (name + ".pem")).string()};
    // DER is binary and may contain zero bytes, so it is written with an explicit length to a
    // stream in binary mode.
    std::ofstream(p.certFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(made->certificateDer.data()),
               static_cast<std::streamsize>(made->certificateDer.size()));
    std::ofstream(p.keyFile, std::ios::binary) << made->privateKeyPem;
    return p;
}

// The steps build on one another and cannot be reordered. The operator writes 4.25, which the
// admitted client reads later; accepting the stranger restarts the server and drops the operator's
// session, so the session counts of 1 and then 0 concern the stranger alone.
TEST_F(OpcUaServerProcessTest, SecuredServiceAccountAndQuarantinedClientAcceptedAndRejectedOverRest) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    const std::uint16_t opcPort = kordo::testsupport::reserveTcpPort();
    // Both pairs are made before the launch because the project's trust list names the file of the
    // known one. The stranger's certificate is in no list, so the server meets it for the first
    // time when that client connects.
    const ClientPair known = writeClientPair(dir_, "known-client");
    const ClientPair stranger = writeClientPair(dir_, "stranger-client");
    ASSERT_FALSE(known.certFile.empty());
    ASSERT_FALSE(stranger.certFile.empty());
    // The trust list names one real file and one that does not exist, to show that an unreadable
    // entry is skipped without stopping the server. Speed carries no public rights, and anonymous
    // access is off.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Line1/Speed"}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", 1.5}}}}}}},
        {"opcuaServer",
         {{"enabled", true},
          {"port", opcPort},
          {"bindAddress", "127.0.0.1"},
          {"securityMode", "SignAndEncrypt"},
          {"trustList", {known.certFile, (dir_ / "missing.der").string()}},
          {"allowAnonymous", false},
          {"authUsernameEnvVar", "KORDO_TEST_OPC_USER"},
          {"authPasswordEnvVar", "KORDO_TEST_OPC_PASSWORD"}}}};
    ASSERT_NO_FATAL_FAILURE(launch(project, opcPort));
    kordo::testsupport::ChildProcess& kordo = *kordo_;
    const std::string& bearer = bearer_;
    EXPECT_NE(kordo.output().find("using an auto-managed application certificate at"), std::string::npos);
    EXPECT_NE(kordo.output().find("[OpcUaServer] trusted client cert '" + (dir_ / "missing.der").string() +
                                  "' not readable — skipped."),
              std::string::npos);
    // The project names no server certificate, so the server has to create its own pair under the
    // data directory.
    EXPECT_TRUE(std::filesystem::exists(data() / "certs" / "opcua-server.crt"));
    EXPECT_TRUE(std::filesystem::exists(data() / "certs" / "opcua-server.key"));
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    const std::map<std::string, std::string> auth{{"Authorization", bearer}};
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcPort);
    const std::string speed = "ns=2;s=tag:[DEFAULT]Line1/Speed";
    // The user and the mode stay fixed while policy, key pair and password vary, so each refusal
    // below can be traced to the one thing that was changed.
    auto connect = [&](kordo::test::OpcUaClientPeer& client, const std::string& policy, const ClientPair& pair,
                       const std::string& password) {
        return client.run({{"op", "connect"},
                           {"url", url},
                           {"mode", "SignAndEncrypt"},
                           {"policy", policy},
                           {"certificateFile", pair.certFile},
                           {"privateKeyFile", pair.keyFile},
                           {"user", "line-operator"},
                           {"password", password}},
                          std::chrono::seconds(60));
    };
    // Returns one line per audit row of the given action, in the form "username|role|result", for
    // the callers to search.
    auto auditRows = [&](const std::string& action) {
        return commandOutput("sqlite3 '" + (data() / "arvane_audit.db").string() +
                             "' \"SELECT username || '|' || role || '|' || result FROM audit_events WHERE action = '" +
                             action + "';\"");
    };

    // The service account over an encrypted channel reads and writes; the write is audited under its name.
    kordo::test::OpcUaClientPeer operatorClient;
    ASSERT_TRUE(operatorClient.ready());
    const auto c = connect(operatorClient, "Basic256Sha256", known, "s3cret opc");
    ASSERT_EQ(c.value("ok", false), true) << c.dump() << kordo.output();
    EXPECT_EQ(operatorClient.run({{"op", "read"}, {"nodeId", speed}})["value"], 1.5);
    EXPECT_EQ(
        operatorClient.run({{"op", "write"}, {"nodeId", speed}, {"dataType", "Double"}, {"value", 4.25}})["status"],
        "Good");
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] { return auditRows("TAG_WRITE").find("line-operator|OpcUaClient|success") != std::string::npos; }, 10s));

    // Refusals: a wrong password (audited), and an unsecured channel that may only discover.
    kordo::test::OpcUaClientPeer probe;
    // The certificate and policy are those that have just worked, so the password alone can be the
    // cause of this refusal.
    const auto wrong = connect(probe, "Basic256Sha256", known, "guess");
    EXPECT_EQ(wrong.value("status", ""), "BadUserAccessDenied") << wrong.dump();
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] { return auditRows("OPCUA_LOGIN_FAILED").find("line-operator|OpcUaClient|failure") != std::string::npos; },
        10s));
    // node-opcua does not try a None session where no None endpoint is listed.
    const auto none = probe.run({{"op", "connect"}, {"url", url}, {"mode", "None"}, {"policy", "None"}});
    // A reply without "ok" counts as false, so this passes for any kind of refusal, whatever
    // status it carries.
    EXPECT_NE(none.value("ok", false), true) << none.dump();
    const auto endpoints = probe.run({{"op", "endpoints"}, {"url", url}});
    ASSERT_EQ(endpoints["endpoints"].size(), 3u) << endpoints.dump();
    for (const auto& e : endpoints["endpoints"]) EXPECT_EQ(e["tokens"], json::array({"UserName"}));

    // An unknown client certificate is refused and quarantined; an operator accepts it and it gets in.
    kordo::test::OpcUaClientPeer newcomer;
    // The password is the right one here, so the certificate is what gets this client refused.
    const auto refused = connect(newcomer, "Aes256_Sha256_RsaPss", stranger, "s3cret opc");
    EXPECT_NE(refused.value("ok", false), true) << refused.dump();
    EXPECT_TRUE(kordo.waitForOutput("[OpcUaServer] client certificate REJECTED and quarantined — fingerprint="));
    // Declared outside the polling function because the last list fetched is needed twice more:
    // for the failure message and for the entry read below.
    json quarantined;
    ASSERT_TRUE(kordo::testsupport::waitFor(
        [&] {
            // A missing reply or another status just leads to the next attempt.
            const auto list = httpRequest(port, "GET", "/api/opcua-server/client-certificates?state=quarantined", auth);
            if (!list || list->status != 200) return false;
            quarantined = json::parse(list->body, nullptr, false);
            // An unparsable body is not an object and is sorted out before the lookup. Exactly one
            // entry is required, so a listing of the known certificate or a duplicate would fail
            // as well.
            return quarantined.is_object() && quarantined["certificates"].size() == 1;
        },
        10s))
        << quarantined.dump();
    const auto entry = quarantined["certificates"][0];
    EXPECT_EQ(entry["applicationUri"], "urn:kordo-test:stranger-client");
    // The fingerprint identifies the certificate in the accept and reject requests, so the same
    // string is used for both.
    const std::string fingerprint = entry["fingerprintSha256"];
    const auto accepted = httpRequest(port, "POST", "/api/opcua-server/client-certificates/" + fingerprint + "/accept",
                                      {{"Authorization", bearer}, {"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(accepted && accepted->status == 200) << (accepted ? accepted->body : "no reply");
    const auto acceptReply = json::parse(accepted->body);
    EXPECT_EQ(acceptReply["state"], "trusted");
    EXPECT_EQ(acceptReply["serverRestarted"], true);
    EXPECT_NE(acceptReply.value("message", "").find("restarted"), std::string::npos) << acceptReply.dump();
    // The restart that admits it drops the earlier session.
    kordo::test::OpcUaClientPeer admitted;
    // Policy, key pair and password are the same as in the refused attempt; only the operator's
    // decision lies between the two.
    const auto in = connect(admitted, "Aes256_Sha256_RsaPss", stranger, "s3cret opc");
    ASSERT_EQ(in.value("ok", false), true) << in.dump() << kordo.output();
    // 4.25 is what the operator wrote before the restart. The initial value of 1.5 would mean that
    // restarting the OPC UA server had reset the tag.
    EXPECT_EQ(admitted.run({{"op", "read"}, {"nodeId", speed}})["value"], 4.25);

    const auto status = httpRequest(port, "GET", "/api/opcua-server/status", auth);
    ASSERT_TRUE(status && status->status == 200);
    const auto body = json::parse(status->body);
    EXPECT_EQ(body["securityMode"], "SignAndEncrypt");
    EXPECT_EQ(body["allowAnonymous"], false);
    // The admitted client's session is the only one; an operator session that had outlived the
    // restart would make it 2.
    EXPECT_EQ(body["sessionCount"], 1);

    // Rejecting it again ends its channel and session at once, and its next connection is refused.
    const auto rejected = httpRequest(port, "POST", "/api/opcua-server/client-certificates/" + fingerprint + "/reject",
                                      {{"Authorization", bearer}, {"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(rejected && rejected->status == 200) << (rejected ? rejected->body : "no reply");
    const auto rejectReply = json::parse(rejected->body);
    EXPECT_EQ(rejectReply["state"], "rejected");
    // One client was connected with this certificate, so exactly one session and one channel must
    // be reported closed.
    EXPECT_EQ(rejectReply["closedSessions"], 1) << rejectReply.dump();
    EXPECT_EQ(rejectReply["closedChannels"], 1) << rejectReply.dump();
    EXPECT_NE(rejectReply.value("message", "").find("refused"), std::string::npos) << rejectReply.dump();
    // Asked once and without polling: the session has to be gone by the time the reject request is
    // answered.
    const auto afterReject = httpRequest(port, "GET", "/api/opcua-server/status", auth);
    ASSERT_TRUE(afterReject && afterReject->status == 200);
    EXPECT_EQ(json::parse(afterReject->body)["sessionCount"], 0);
    const auto cut = admitted.run({{"op", "read"}, {"nodeId", speed}}, std::chrono::seconds(60));
    // value() throws on anything but an object, so a reply of another kind is turned into an empty
    // status first. Any outcome except a Good read is accepted.
    EXPECT_NE(cut.is_object() ? cut.value("status", "") : "", "Good") << cut.dump();
    // A fresh peer is used so that this refusal owes nothing to the state of the connection that
    // was cut.
    kordo::test::OpcUaClientPeer returning;
    const auto again = connect(returning, "Aes256_Sha256_RsaPss", stranger, "s3cret opc");
    EXPECT_NE(again.value("ok", false), true) << again.dump();
    // Listed after the renewed attempt, so it also shows that trying again does not take the
    // certificate out of the rejected state.
    const auto list = httpRequest(port, "GET", "/api/opcua-server/client-certificates?state=rejected", auth);
    ASSERT_TRUE(list && list->status == 200);
    EXPECT_EQ(json::parse(list->body)["certificates"].size(), 1u) << list->body;

    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
