// The MCP endpoint through the real kordo process: an administrator turns it
// on and creates a key over REST; the official MCP SDK then connects over
// HTTPS with that key (initialize, tools, prompts, resources, a tool call
// answered as one server-sent event, session end), and curl checks framing,
// the protocol version header, sessions, origins, bad keys and bounds. The
// key is never stored or logged in the clear, and refusals from one client
// reach the audit log only a few times a minute.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "security/auth/AuthManager.h"
#include "support/PeerNamespace.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/ShellQuote.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

// Where the MCP SDK is installed for this run: MCP_SDK_ROOT, else the peers' own node_modules.
std::string sdkRoot() {
    // Three tests look below this directory before they start node, and pass the same path to the
    // node script as MCP_SDK_ROOT, so the check and the script agree on one installation.
    const char* root = std::getenv("MCP_SDK_ROOT");
    return root != nullptr ? std::string(root) : kordo_test::kPeersDir + "/node_modules";
}

// What curl() makes of one run. A run that got no HTTP reply leaves the status at 0, so a status
// check fails with a plain mismatch instead of an exception.
struct CurlReply {
    int status = 0;
    // A header sent twice keeps its last value.
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
};

using kordo::testsupport::shellQuote;

// The status code, then the body, of one POST from another machine.
std::string postFrom(const kordo::testsupport::PeerNamespace& remote, const std::string& url, const std::string& key,
                     const std::string& body) {
    // Returns the body, a newline and the status code as one string, for example "{...}\n403", so
    // a caller can compare the whole or just the end. The -k switch skips certificate checks. Each
    // value is quoted for the shell because the JSON holds double quotes and the authorization
    // header a space.
    return kordo::testsupport::commandOutput(
        remote.exec("curl -sk --max-time 20 -w '\\n%{http_code}'" + std::string(" -H ") +
                    shellQuote("Authorization: Bearer " + key) + " -H 'Content-Type: application/json' --data-binary " +
                    shellQuote(body) + " " + shellQuote(url)));
}

// Adds to the running gateway three ways of talking to it: rest() for the administration routes,
// curl() for the raw MCP endpoint, and auditRows() to read back what the gateway recorded about
// both.
class McpProcessTest : public kordo_test::RunningGatewayTest {
protected:
    McpProcessTest() : RunningGatewayTest("kordo-mcp") {}

    // Stays 0 until a test reserves a port and writes it into the project. curl() builds its HTTPS
    // address from it, so a test that leaves it at 0 has to pass `plain`.
    std::uint16_t httpsPort_ = 0;

    // The caller's token comes first, so neighbouring lines can repeat a request under different
    // identities. The tests pass an empty bearer to ask without a login.
    kordo::testsupport::HttpReply rest(const std::string& bearer, const std::string& method, const std::string& target,
                                       const json& body = nullptr) const {
        return requestAs(bearer, method, target, body);
    }

    // One request with curl, over HTTPS unless `plain`.
    CurlReply curl(const std::string& method, const std::map<std::string, std::string>& headers,
                   const std::string& body, bool plain = false) const {
        // The body travels through a file because the oversized one, above 1 MB, would not fit in
        // a command line argument on Linux, and JSON needs no shell quoting this way. Each call
        // overwrites the same file, so two calls must not overlap.
        const fs::path bodyFile = dir_ / "curl-body";
        // The temporary stream closes at the end of this statement, which flushes the body to disk
        // before curl opens the file. Binary mode keeps the byte count exact for the size check.
        std::ofstream(bodyFile, std::ios::binary) << body;
        // The -i switch puts the response headers in front of the body in the output, and the
        // parsing below relies on that.
        std::string command = "curl -s -i --max-time 30 -X " + method;
        command += plain ? " http://127.0.0.1:" + std::to_string(port_)
                         : " --cacert '" + (data() / "certs" / "kordo.crt").string() +
                               "' https://127.0.0.1:" + std::to_string(httpsPort_);
        command += "/api/mcp";
        // Names and values go between single quotes without escaping, so a header must not contain
        // a single quote itself.
        for (const auto& [name, value] : headers) command += " -H '" + name + ": " + value + "'";
        // With an empty body the option is left out and the request carries no body at all, as the
        // GET and DELETE checks want.
        if (!body.empty()) command += " --data-binary @'" + bodyFile.string() + "'";
        const std::string out = kordo::testsupport::commandOutput(command);
        CurlReply reply;
        std::size_t at = 0;
        std::smatch m;
        std::string head;
        // The last header block wins (a 100 Continue comes first for big bodies).
        while (true) {
            // For "HTTP/1.1 100 Continue", a blank line and then the real reply, the first pass
            // takes the 21 characters of the interim head and moves `at` to 25; the second pass
            // finds the real head and stops. Stopping there matters, since a blank line inside the
            // body would otherwise be taken for the end of another header block.
            const auto end = out.find("\r\n\r\n", at);
            // Output without a blank line, such as none at all after a failed connection, ends the
            // loop with `head` still empty on the first pass, and the status stays 0.
            if (end == std::string::npos) break;
            head = out.substr(at, end - at);
            at = end + 4;
            if (!head.starts_with("HTTP/1.1 100")) break;
        }
        // The pattern takes any version text after the slash, so "HTTP/2 200" is read as well as
        // "HTTP/1.1 200 OK".
        if (std::regex_search(head, m, std::regex("^HTTP/\\S+ (\\d+)"))) reply.status = std::stoi(m[1]);
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            // The first colon ends the name, and later ones, as in a URL, stay in the value. A
            // status line such as "HTTP/1.1 200 OK" has no colon and is passed over.
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive, so they are folded once here and the tests look
            // them up in lower case. The cast to unsigned char is needed because tolower is
            // undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // getline splits at the line feed, so the carriage return of each header line is still
            // at the end of the value and is trimmed below with the blanks.
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            reply.headers[name] = value;
        }
        // For a reply without a body `at` equals the size of the output, and substr then gives an
        // empty string.
        reply.body = out.substr(std::min(at, out.size()));
        return reply;
    }
    // Builds a JSON-RPC request. There is an id in every message made here, so a notification,
    // which has none, must be written out by hand. Passing {} for the parameters sends null and
    // not an empty object.
    static std::string message(const std::string& method, const json& params = json::object(), int id = 1) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
    }
    // Reads the log afresh on each call as the administrator, so a test can count the rows before
    // and after a step and compare.
    json auditRows(const std::string& action) const {
        // The high limit keeps the rows of a whole test in one reply; the before and after counts
        // would be wrong if older rows dropped off the end.
        const auto reply = rest(bearer_, "GET", "/api/audit/log?limit=5000");
        json rows = json::array();
        // Parsing without exceptions turns a failed or unreadable reply into no rows. A check that
        // sets only an upper limit would therefore pass on a failed read and needs a lower one
        // beside it.
        const json all = json::parse(reply.body, nullptr, false);
        // Takes the rows from an "entries" field or from a bare array, whichever the route
        // returns.
        const json& list = all.is_object() && all.contains("entries") ? all["entries"] : all;
        if (!list.is_array()) return rows;
        for (const auto& row : list)
            if (row.value("action", "") == action) rows.push_back(row);
        return rows;
    }
};

TEST_F(McpProcessTest, OutsideClientsUseTheGatewayWithAKeyOverHttps) {
    // The peer has to be listening before the project is written, because its endpoint goes into
    // the device connection. Its value 42 is what the tool calls further down must bring back.
    const kordo_test::ModbusTcpPeer modbus(dir_, kordo_test::holdingRegister5(42));
    ASSERT_TRUE(modbus.ready()) << modbus.output();

    httpsPort_ = kordo::testsupport::reserveTcpPort();
    json project = kordo_test::loopbackProject({
        {"deviceConnections",
         {{{"name", "plc"},
           {"driver", "modbus-tcp"},
           {"pollRateMs", 100},
           {"reconnectDelayMs", 200},
           {"endpoint", modbus.endpoint()}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"}, {"dataType", "int"}}}}}}},
    });
    // HTTPS is switched on with a port known beforehand, since both curl() and the SDK client
    // build their address from it.
    project["kordo"]["tlsDisable"] = false;
    project["kordo"]["httpsPort"] = httpsPort_;
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    // Waits for the first poll of the device to arrive. Without it a tool call could read the tag
    // before it has a value.
    ASSERT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Level", [](const json& v) { return v == 42; }));

    // The user is added straight to the account store in the data directory while the gateway
    // runs, and the token is drawn from the same store.
    auto accounts = kordo_test::accountStore(data());
    ASSERT_TRUE(accounts->addUser("op", "Correct-Horse-42", "Operator"));
    const std::string operatorBearer = kordo_test::bearerOf(*accounts, "op", "Operator");

    // Administration: a token with AiAdmin, none, and a lower role.
    EXPECT_EQ(rest("", "GET", "/api/ai/mcp/settings").status, 401);
    EXPECT_EQ(rest(operatorBearer, "GET", "/api/ai/mcp/keys").status, 403);
    EXPECT_EQ(rest(operatorBearer, "POST", "/api/ai/mcp/keys", {{"name", "x"}, {"role", "Operator"}}).status, 403);
    // Checked before anything is changed: MCP is off until an administrator enables it, which is
    // also why the request below gets 503.
    const json initial = json::parse(rest(bearer_, "GET", "/api/ai/mcp/settings").body);
    EXPECT_EQ(initial["enabled"], false);
    EXPECT_EQ(initial["endpoint"], "/api/mcp");

    // Switched off, the endpoint serves nobody.
    EXPECT_EQ(curl("POST", {{"Content-Type", "application/json"}}, message("initialize")).status, 503);

    // Bounds on the administration inputs.
    EXPECT_EQ(rest(bearer_, "PUT", "/api/ai/mcp/settings",
                   {{"allowedOrigins", json(std::vector<std::string>(33, "https://a"))}})
                  .status,
              400);
    // A wildcard is refused, so each allowed origin has to be written out in full.
    EXPECT_EQ(rest(bearer_, "PUT", "/api/ai/mcp/settings", {{"allowedOrigins", {"https://*.example"}}}).status, 400);
    EXPECT_EQ(rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", std::string(65, 'k')}, {"role", "Operator"}}).status,
              400);
    // The role and the tool names of a key must exist already; an unknown one is refused when the
    // key is created, not later when it is used.
    EXPECT_EQ(rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "k"}, {"role", "Nobody"}}).status, 400);
    EXPECT_EQ(
        rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "k"}, {"role", "Operator"}, {"tools", {"no_such_tool"}}})
            .status,
        400);

    // The origin listed here is the one the browser checks below come back to, in another
    // spelling.
    const auto put =
        rest(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}, {"allowedOrigins", {"https://ok.example"}}});
    ASSERT_EQ(put.status, 200) << put.body;
    const auto created =
        rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "Desktop assistant"}, {"role", "Operator"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const json createdBody = json::parse(created.body);
    // The creation reply is where this test gets the secret. The listing read next must show
    // neither the secret nor its hash.
    const std::string key = createdBody["secret"];
    const std::string keyId = createdBody["key"]["id"];
    // The length fits the form used for the bad key below: "qmx_" (4), the key id (8), "_" (1) and
    // 64 secret characters make 77. That is why the leak checks search for substr(13), the part
    // after the id.
    ASSERT_EQ(key.size(), 77u);
    EXPECT_EQ(createdBody["key"]["writeStatus"]["state"], "none");
    const json listed = json::parse(rest(bearer_, "GET", "/api/ai/mcp/keys").body);
    ASSERT_EQ(listed["keys"].size(), 1u);
    EXPECT_FALSE(listed["keys"][0].contains("hash"));
    // Only the secret part is searched for, because the listing may well show the key's id, which
    // is part of the full key string.
    EXPECT_EQ(listed.dump().find(key.substr(13)), std::string::npos);
    const json tools = json::parse(rest(bearer_, "GET", "/api/ai/tools").body);
    EXPECT_TRUE(tools["tools"].is_array());

    // The official SDK over HTTPS.
    if (!fs::exists(sdkRoot() + "/@modelcontextprotocol/sdk")) {
        // The peers are installed by scripts/setup; without the SDK only the curl checks run.
        std::cout << "[ SKIPPED  ] the MCP SDK client: not installed in " << sdkRoot() << " (set MCP_SDK_ROOT)\n";
    } else {
        // read_tags arrives with the gateway's read tools; its arguments follow its own schema.
        bool hasReadTags = false;
        for (const auto& t : tools["tools"]) hasReadTags |= t["name"] == "read_tags";
        // The script takes the endpoint and the key, then optionally a tool name and its argument.
        // Without the last two it makes no call of a known tool, so the checks on "call" are tied
        // to the same flag.
        std::vector<std::string> argv{"node", kordo_test::kPeersDir + "/mcp_client.mjs",
                                      "https://127.0.0.1:" + std::to_string(httpsPort_) + "/api/mcp", key};
        if (hasReadTags) {
            argv.push_back("read_tags");
            argv.push_back("tag:[DEFAULT]Level");
        }
        // Node reads NODE_EXTRA_CA_CERTS when the process starts, so the certificate has to be in
        // the environment. Without it the SDK's HTTPS connection would be rejected.
        ChildProcess client(
            dir_, argv,
            {{"MCP_SDK_ROOT", sdkRoot()}, {"NODE_EXTRA_CA_CERTS", (data() / "certs" / "kordo.crt").string()}},
            "mcp-client");
        ASSERT_EQ(client.wait(90s), 0) << client.output();
        const std::string out = client.output();
        // Anything the process prints before its report is cut off at the first brace. Text after
        // the report would make the parse throw, so the report must come last.
        const json seen = json::parse(out.substr(out.find('{')));
        // The script can report a failure inside its JSON, so an exit code of 0 is not enough. The
        // gateway's own output is added to the message because the cause may lie on either side.
        ASSERT_FALSE(seen.contains("failure")) << seen.dump(2) << kordo_->output();
        // The version agreed on must be the newest this SDK knows, so installing a newer SDK can
        // make this check fail until the gateway speaks that version too.
        EXPECT_EQ(seen["protocolVersion"], seen["latest"]);
        EXPECT_EQ(seen["server"]["name"], "arvane-vyra");
        EXPECT_EQ(seen["sessionId"].get<std::string>().size(), 32u);
        EXPECT_TRUE(seen["terminated"].get<bool>());
        EXPECT_TRUE(seen["unknownTool"].contains("error")) << seen["unknownTool"];
        // Prompts, templates and resources follow the tools the key may use.
        EXPECT_TRUE(seen["prompts"].is_array());
        EXPECT_TRUE(seen["resources"].is_array());
        if (hasReadTags) {
            ASSERT_TRUE(seen.contains("call")) << seen.dump(2);
            EXPECT_EQ(seen["call"]["isError"], false) << seen["call"];
            EXPECT_NE(seen["call"]["content"][0]["text"].get<std::string>().find("42"), std::string::npos)
                << seen["call"];
            // The call came back as an event stream.
            bool streamed = false;
            // One streamed reply among those the client saw is enough, since the other requests
            // may be answered as plain JSON.
            for (const auto& t : seen["contentTypes"])
                streamed |= t.get<std::string>().find("text/event-stream") != std::string::npos;
            EXPECT_TRUE(streamed) << seen["contentTypes"];
        }
    }

    // Framing, sessions and headers with curl.
    const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + key},
                                                  {"Content-Type", "application/json"}};
    // Asks for an older protocol version on purpose; the gateway must answer with that same
    // version and not its own newest. The session id in the reply headers is what the requests
    // below depend on.
    const CurlReply init = curl("POST", auth, message("initialize", {{"protocolVersion", "2025-06-18"}}));
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.headers.at("cache-control"), "no-store");
    const std::string session = init.headers.at("mcp-session-id");
    EXPECT_EQ(json::parse(init.body)["result"]["protocolVersion"], "2025-06-18");
    // A copy, so that `auth` stays without a session. It is needed in that form for the ping that
    // must fail below and for the check after the key is revoked.
    auto withSession = auth;
    withSession["Mcp-Session-Id"] = session;
    // Both sides are parsed before comparing, so the order of the fields does not matter, but an
    // extra field would fail.
    EXPECT_EQ(json::parse(curl("POST", withSession, message("ping", {}, 9)).body),
              json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
    auto badVersion = withSession;
    badVersion["MCP-Protocol-Version"] = "2024-01-01";
    const CurlReply unsupported = curl("POST", badVersion, message("ping"));
    EXPECT_EQ(unsupported.status, 400);
    EXPECT_EQ(json::parse(unsupported.body)["error"]["message"], "Unsupported MCP-Protocol-Version: 2024-01-01");
    // Three outcomes that depend on the message: an empty batch is a bad request, a notification
    // has no id and gets 202, and a ping without a session gets 400. A session that has ended
    // gives 404 instead, as checked further down.
    EXPECT_EQ(curl("POST", withSession, "[]").status, 400);
    EXPECT_EQ(curl("POST", withSession, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
    EXPECT_EQ(curl("POST", auth, message("ping")).status, 400);
    // The endpoint offers no stream to a GET, so the reply is 405 and names the two methods it
    // does take.
    const CurlReply get = curl("GET", auth, "");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.headers.count("allow") ? get.headers.at("allow") : "", "POST, DELETE");
    // A message over 1 MB is refused after admission.
    EXPECT_EQ(curl("POST", withSession, std::string(1048577, ' ')).status, 413);
    // The requests so far carried no Origin header and passed, as programs other than browsers
    // send none. Once the header is present it has to match the allowed list.
    auto browser = withSession;
    browser["Origin"] = "https://evil.example";
    EXPECT_EQ(curl("POST", browser, message("ping")).status, 403);
    browser["Origin"] = "HTTPS://OK.example/";
    EXPECT_EQ(curl("POST", browser, message("ping")).status, 200);
    // The id belongs to a real key and only the secret part is wrong, so the refusal has to come
    // from comparing the secret and not from an unknown id.
    const CurlReply bad =
        curl("POST", {{"Authorization", "Bearer qmx_" + keyId + "_" + std::string(64, '0')}}, message("initialize"));
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.headers.count("www-authenticate") ? bad.headers.at("www-authenticate") : "",
              "Bearer realm=\"arvane-mcp\"");
    // Plain HTTP is accepted from this machine only.
    EXPECT_EQ(curl("POST", withSession, message("ping"), true).status, 200);
    {
        // A tool call answered as an event stream leaves its connection open:
        // two calls and a ping from one curl run share one connection, and
        // both calls are in the audit log.
        const std::size_t rowsBefore = auditRows("AI_TOOL_CALL").size();
        // Both calls send this same file, so they share the JSON-RPC id 21; the ping uses 22 so
        // that its answer can be told apart in the joined output.
        const fs::path call = dir_ / "sse-call";
        std::ofstream(call, std::ios::binary)
            << message("tools/call", {{"name", "read_tags"}, {"arguments", {{"paths", {"[DEFAULT]Level"}}}}}, 21);
        // num_connects counts the new connections a transfer had to open: 1 for the first request,
        // 0 for one that reuses an open connection.
        std::string one =
            " -X POST -H 'Accept: application/json, text/event-stream' -w '\\n%{http_code} %{num_connects}\\n'";
        for (const auto& [name, value] : withSession) one += " -H '" + name + ": " + value + "'";
        const std::string url = " http://127.0.0.1:" + std::to_string(port_) + "/api/mcp";
        // A single curl process is needed because its connection pool lasts only as long as the
        // process. --next starts a new request with its options reset, so the silent flag, the
        // time limit and the headers are given again for each of the three.
        const std::string out = kordo::testsupport::commandOutput(
            "curl -s --max-time 30" + one + " --data-binary @'" + call.string() + "'" + url +
            " --next -s --max-time 30" + one + " --data-binary @'" + call.string() + "'" + url +
            " --next -s --max-time 30" + one + " --data-binary '" + message("ping", {}, 22) + "'" + url);
        std::vector<std::string> tails;
        // Matches the trailer that -w writes after each body, for example a line "200 1". Each
        // match takes the newlines on both sides, which works because a body always stands between
        // two trailers.
        const std::regex tail("\n(\\d{3}) (\\d+)\n");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), tail); it != std::sregex_iterator(); ++it)
            tails.push_back((*it)[1].str() + " " + (*it)[2].str());
        // The first request opens the connection and the other two reuse it. If the gateway closed
        // it after an event stream, the second entry would read "200 1".
        EXPECT_EQ(tails, (std::vector<std::string>{"200 1", "200 0", "200 0"})) << out;
        EXPECT_NE(out.find("event: message"), std::string::npos) << out;
        EXPECT_NE(out.find("\"id\":22"), std::string::npos) << out;
        EXPECT_GE(auditRows("AI_TOOL_CALL").size(), rowsBefore + 2);
    }
    {
        // The call's one event comes whole with its head: the event stream is
        // one framed message, its audit row committed by the time it is read.
        const std::size_t rowsBefore = auditRows("AI_TOOL_CALL").size();
        // Accept is set on a copy, and the request goes out over plain HTTP from this machine,
        // which the endpoint allows.
        auto streaming = withSession;
        streaming["Accept"] = "application/json, text/event-stream";
        const CurlReply event = curl(
            "POST", streaming,
            message("tools/call", {{"name", "read_tags"}, {"arguments", {{"paths", {"[DEFAULT]Level"}}}}}, 23), true);
        EXPECT_EQ(event.status, 200);
        EXPECT_EQ(event.headers.count("content-type") ? event.headers.at("content-type") : "", "text/event-stream");
        EXPECT_EQ(event.headers.count("cache-control") ? event.headers.at("cache-control") : "", "no-cache");
        // The announced length has to match the body byte for byte, which shows that the stream is
        // sent as one complete message and not left open.
        EXPECT_EQ(event.headers.count("content-length") ? event.headers.at("content-length") : "",
                  std::to_string(event.body.size()));
        const std::string lead = "event: message\ndata: ";
        // This has to be an assertion, because the next line subtracts both lengths from the body
        // size and would wrap around on a shorter body.
        ASSERT_TRUE(event.body.starts_with(lead) && event.body.ends_with("\n\n")) << event.body;
        const json sent = json::parse(event.body.substr(lead.size(), event.body.size() - lead.size() - 2));
        EXPECT_EQ(sent["id"], 23);
        EXPECT_EQ(sent["result"]["isError"], false) << sent;
        // The structured result carries the value as a number, while the text form checked with
        // the SDK only has to contain the digits.
        EXPECT_EQ(sent["result"]["structuredContent"]["values"][0]["value"], 42) << sent;
        // Compared exactly and without a pause: the row must be there as soon as the reply has
        // been read.
        EXPECT_EQ(auditRows("AI_TOOL_CALL").size(), rowsBefore + 1);
    }
    // Ends the session, so everything that uses it has to come before this line. Deleting it
    // again, or sending a ping with it, then finds no session.
    EXPECT_EQ(curl("DELETE", withSession, "").status, 204);
    EXPECT_EQ(curl("DELETE", withSession, "").status, 404);
    EXPECT_EQ(curl("POST", withSession, message("ping")).status, 404);

    // A client hammering with bad keys leaves a bounded trail in the audit log.
    for (int i = 0; i < 25; ++i) curl("POST", {{"Authorization", "Bearer nope"}}, message("ping"));
    // Gives the gateway time to write its audit rows before they are counted.
    std::this_thread::sleep_for(500ms);
    const json failures = auditRows("MCP_AUTH_FAILURE");
    // Twenty-five refusals must leave at least one row and at most ten. The lower limit also
    // catches a log that could not be read, which auditRows() reports as no rows.
    EXPECT_GE(failures.size(), 1u);
    EXPECT_LE(failures.size(), 10u);

    // Revoked, the key stops working at once.
    EXPECT_EQ(rest(bearer_, "DELETE", "/api/ai/mcp/keys/" + keyId).status, 200);
    // Sent without a session header, so an ended session cannot be the reason for the refusal.
    EXPECT_EQ(curl("POST", auth, message("initialize")).status, 401);

    // The key itself is never stored or logged.
    const fs::path keyFile = data() / "arvane_mcp_keys.json";
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(kordo::testsupport::readFile(keyFile).find(key.substr(13)), std::string::npos);
    EXPECT_EQ(kordo_->output().find(key.substr(13)), std::string::npos);
    // A key, good or bad, is no gateway token: MCP requests leave no token
    // warning behind, however many come.
    EXPECT_EQ(kordo_->output().find("token validation failed"), std::string::npos);
    stopGateway();
}

// A user tool written in Python in the project: a Developer stores it over
// REST (its handler checked by the script engine), tests it, and an outside
// client with a read-only key then lists and calls it through the official
// SDK; its handler runs in a script host and reads the tag through the
// gateway's own read tool. A propose tool needs AiAdmin, on the user tool
// routes and on every other road that saves the project.
TEST_F(McpProcessTest, AUserToolWithAPythonHandlerServesOutsideClients) {
    // A memory tag starts with its value of 42, so this test needs neither a device nor a wait for
    // the first poll. The project "plant" is the one the user tool is stored in.
    json project = kordo_test::loopbackProject({
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", {{{"path", "Level"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 42}}}}}}},
        {"projects", {{{"name", "plant"}}}},
    });
    // Writing the project and starting the gateway are separate steps here, so that the extra role
    // can be put into the account store in between.
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    auto accounts = kordo_test::accountStore(data());
    // A designer without AiUse, known to the gateway from its start.
    using arvane::security::auth::Capability;
    // The role lets its holder into the designer but not use AI tools, which is the combination
    // the refused test run further down needs.
    ASSERT_TRUE(accounts->addRole("Builder", {Capability::DesignerAccess, Capability::RuntimeAccess}));
    ASSERT_TRUE(accounts->addUser("builder", "Correct-Horse-44", "Builder"));
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_TRUE(accounts->addUser("dev", "Correct-Horse-42", "Developer"));
    ASSERT_TRUE(accounts->addUser("op", "Correct-Horse-43", "Operator"));
    const std::string developer = kordo_test::bearerOf(*accounts, "dev", "Developer");
    const std::string operatorBearer = kordo_test::bearerOf(*accounts, "op", "Operator");

    // The tool takes its name from the end of the route; the definition itself has no name field.
    const std::string route = "/api/ai/tools/user/level_report";
    // The handler returns the tag it was asked for together with what it read, so a correct reply
    // contains both the path and 42. The schema makes "tag" a required, non-empty string.
    const json definition{{"description", "Reads one tag through the gateway's own read tool."},
                          {"class", "read"},
                          {"inputSchema",
                           {{"type", "object"},
                            {"properties", {{"tag", {{"type", "string"}, {"minLength", 1}}}}},
                            {"required", {"tag"}}}},
                          {"timeoutMs", 10000},
                          {"source",
                           "def handle(args, arvane):\n    got = arvane.read_tags(paths=[args['tag']])\n"
                           "    return {'tag': args['tag'], 'values': got}\n"}};
    EXPECT_EQ(rest("", "GET", "/api/ai/tools/user").status, 401);
    EXPECT_EQ(rest(operatorBearer, "PUT", route, definition).status, 403);
    // Only the class differs from the accepted definition, so the 403 can have no other cause.
    json propose = definition;
    propose["class"] = "propose";
    EXPECT_EQ(rest(developer, "PUT", route, propose).status, 403);
    // The open parenthesis is never closed, so the script engine rejects the source when the tool
    // is stored, before any call.
    json broken = definition;
    broken["source"] = "def handle(args, arvane):\n    return (\n";
    const auto refused = rest(developer, "PUT", route, broken);
    ASSERT_EQ(refused.status, 400) << refused.body;
    const json refusal = json::parse(refused.body);
    EXPECT_EQ(refusal["message"], "The definition is not valid.");
    ASSERT_EQ(refusal["problems"].size(), 1u);
    // Only the start of the message is compared, since the wording after "SyntaxError" belongs to
    // the Python version in use.
    EXPECT_TRUE(refusal["problems"][0].get<std::string>().starts_with("handler: SyntaxError")) << refusal;

    // The 201 also proves that none of the refused attempts above stored anything. Sending the
    // same definition again is an update and gets 200, which produces the update row looked for in
    // the audit log at the end.
    const auto created = rest(developer, "PUT", route, definition);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(json::parse(created.body)["valid"], true) << created.body;
    // A read tool's handler is given seven methods; the propose variant stored by the
    // administrator below is given nine.
    EXPECT_EQ(json::parse(created.body)["facadeMethods"].size(), 7u);
    EXPECT_EQ(rest(developer, "PUT", route, definition).status, 200);
    const json listed = json::parse(rest(developer, "GET", "/api/ai/tools/user").body);
    ASSERT_EQ(listed["tools"].size(), 1u) << listed;
    EXPECT_EQ(listed["tools"][0]["project"], "plant");

    // Runs the handler through the test route with the Developer's own rights. This call alone has
    // to leave the nested audit row checked at the end, because the SDK part may be skipped.
    const auto tested =
        rest(developer, "POST", "/api/ai/tools/level_report/test", {{"arguments", {{"tag", "[DEFAULT]Level"}}}});
    ASSERT_EQ(tested.status, 200) << tested.body;
    const json test = json::parse(tested.body);
    EXPECT_EQ(test["status"], "OK") << test;
    EXPECT_NE(test["text"].get<std::string>().find("42"), std::string::npos) << test;
    // Bodies the routes refuse, raw as they come over the wire.
    struct RawCase {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string message;
    };
    const std::string testRoute = "/api/ai/tools/level_report/test";
    // With "zeta" and "alpha" both unknown, the error names "alpha" although it is written second,
    // so the fields are checked in sorted order. read_tags is a built-in tool and gets 404,
    // because this route serves user tools only.
    const std::vector<RawCase> raw = {
        {"PUT", route, "", 400, "Body must be JSON."},
        {"PUT", route, "{nope", 400, "Body must be JSON."},
        {"POST", testRoute, "[]", 400, "Body must be a JSON object."},
        {"POST", testRoute, R"({"args":{}})", 400, "Unknown field 'args'."},
        {"POST", testRoute, R"({"zeta":1,"alpha":2})", 400, "Unknown field 'alpha'."},
        {"POST", testRoute, R"({"arguments":null})", 400, "'arguments' must be an object."},
        {"POST", testRoute, R"({"arguments":[1]})", 400, "'arguments' must be an object."},
        {"POST", "/api/ai/tools/read_tags/test", "", 404,
         "No user tool with that name is offered (is it valid and enabled?)."},
        {"GET", "/api/ai/tools/user/nothing_here", "", 404, "No user tool with that name."},
        {"DELETE", "/api/ai/tools/user/nothing_here", "", 404, "No user tool with that name."},
    };
    for (const auto& c : raw) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        // Goes below rest(), which takes a JSON value and could not send an empty or malformed
        // body. If no reply arrives, an empty one takes its place and the checks fail normally.
        const auto reply =
            kordo::testsupport::httpRequest(
                port_, c.method, c.target, {{"Content-Type", "application/json"}, {"Authorization", developer}}, c.body)
                .value_or(kordo::testsupport::HttpReply{});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const json body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body.is_object() ? body.value("message", "") : "", c.message) << reply.body;
        // Refusals must forbid caching too, not just successful replies.
        EXPECT_EQ(reply.headers.count("cache-control") ? reply.headers.at("cache-control") : "", "no-store");
    }

    // Another road into the project: a whole project saved may not bring in a propose tool.
    json tampered = json::parse(R"({"name":"plant"})");
    // Inside a project each tool carries its name as a field, so the names are added here. The
    // first entry is the tool already stored, and the second is the one that must be stopped.
    tampered["mcpTools"] = json::array({definition, propose});
    tampered["mcpTools"][0]["name"] = "level_report";
    tampered["mcpTools"][1]["name"] = "sneaky";
    // Sent by the administrator, who may store a propose tool on the tool route just below, yet
    // the save of a whole project is still refused.
    const auto saved = rest(bearer_, "POST", "/api/projects/plant", tampered);
    EXPECT_EQ(saved.status, 400) << saved.body;
    EXPECT_NE(saved.body.find("proposes changes"), std::string::npos) << saved.body;
    // The save is refused as a whole: the list still has the one tool from before.
    EXPECT_EQ(json::parse(rest(developer, "GET", "/api/ai/tools/user").body)["tools"].size(), 1u);

    // An administrator may store a propose tool; a designer without AiUse may
    // not call it, and a Developer may not delete it.
    const auto proposeStored = rest(bearer_, "PUT", "/api/ai/tools/user/level_change", propose);
    ASSERT_EQ(proposeStored.status, 201) << proposeStored.body;
    EXPECT_EQ(json::parse(proposeStored.body)["facadeMethods"].size(), 9u);
    const std::string builder = kordo_test::bearerOf(*accounts, "builder", "Builder");
    const auto refusedTest =
        rest(builder, "POST", "/api/ai/tools/level_change/test", {{"arguments", {{"tag", "[DEFAULT]Level"}}}});
    // The route itself admits this user, so the HTTP status is 200 and the refusal is in the body.
    // The duration of 0 goes with a handler that was not run.
    ASSERT_EQ(refusedTest.status, 200) << refusedTest.body;
    const json notCallable = json::parse(refusedTest.body);
    EXPECT_EQ(notCallable["status"], "refused") << notCallable;
    EXPECT_EQ(notCallable["durationMs"], 0);
    EXPECT_TRUE(notCallable["text"].get<std::string>().starts_with("Not callable as you: CAPABILITY")) << notCallable;
    // The administrator's delete also puts the project back to its one read tool before the
    // outside client connects.
    EXPECT_EQ(rest(developer, "DELETE", "/api/ai/tools/user/level_change").status, 403);
    EXPECT_EQ(rest(bearer_, "DELETE", "/api/ai/tools/user/level_change").status, 200);

    // An outside client with a read-only key.
    ASSERT_EQ(rest(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    const auto key = rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "Assistant"}, {"role", "Operator"}});
    ASSERT_EQ(key.status, 201) << key.body;
    if (!fs::exists(sdkRoot() + "/@modelcontextprotocol/sdk")) {
        std::cout << "[ SKIPPED  ] the MCP SDK client: not installed in " << sdkRoot() << " (set MCP_SDK_ROOT)\n";
    } else {
        // The client connects over plain HTTP from this machine, so it needs no certificate in its
        // environment. The tool's argument is given as a JSON object matching the schema stored
        // above.
        ChildProcess client(
            dir_,
            {"node", kordo_test::kPeersDir + "/mcp_client.mjs",
             "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp",
             json::parse(key.body)["secret"].get<std::string>(), "level_report", R"({"tag":"[DEFAULT]Level"})"},
            {{"MCP_SDK_ROOT", sdkRoot()}}, "mcp-client");
        ASSERT_EQ(client.wait(90s), 0) << client.output();
        const std::string out = client.output();
        const json seen = json::parse(out.substr(out.find('{')));
        ASSERT_FALSE(seen.contains("failure")) << seen.dump(2) << kordo_->output();
        bool listedTool = false;
        for (const auto& t : seen["tools"]) listedTool |= t["name"] == "level_report";
        EXPECT_TRUE(listedTool) << seen["tools"];
        ASSERT_TRUE(seen.contains("call")) << seen.dump(2);
        EXPECT_EQ(seen["call"]["isError"], false) << seen["call"];
        const std::string text = seen["call"]["content"][0]["text"];
        EXPECT_NE(text.find("[DEFAULT]Level"), std::string::npos) << text;
        EXPECT_NE(text.find("42"), std::string::npos) << text;
    }

    // The delete has to come after the outside client has finished with the tool. Its reply names
    // the tool, and a second delete finds nothing.
    EXPECT_EQ(json::parse(rest(developer, "DELETE", route).body), json({{"deleted", "level_report"}}));
    EXPECT_EQ(rest(developer, "DELETE", route).status, 404);
    std::this_thread::sleep_for(500ms);
    for (const char* action :
         {"AI_USER_TOOL_CREATE", "AI_USER_TOOL_UPDATE", "AI_USER_TOOL_TEST", "AI_USER_TOOL_DELETE"})
        EXPECT_GE(auditRows(action).size(), 1u) << action;
    // The handler's read through the gateway is logged as a tool call of its own, with the target
    // naming the outer tool and then the inner one.
    bool nested = false;
    for (const auto& row : auditRows("AI_TOOL_CALL"))
        nested |= row.value("target", "").find("level_report>read_tags") != std::string::npos;
    EXPECT_TRUE(nested);
    stopGateway();
}

// The MCP conformance suite's server scenarios against the running gateway,
// with a key: those the gateway passes must go on passing, and those it fails
// on purpose (capabilities it does not announce, the suite's own fixture
// tools, resources and prompts, a browser origin nobody listed) are listed in
// the baseline beside the client, so a listed one that starts to pass fails
// the run as well.
TEST_F(McpProcessTest, TheConformanceSuiteFailsOnlyWhereTheGatewayDiffersOnPurpose) {
    // Checked before anything starts, so a machine without the suite does not pay for a gateway
    // run.
    if (!fs::exists(sdkRoot() + "/@modelcontextprotocol/conformance")) {
        GTEST_SKIP() << "the MCP conformance suite is not installed in " << sdkRoot() << " (set MCP_SDK_ROOT)";
    }
    json project = kordo_test::loopbackProject({
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", {{{"path", "Level"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 42}}}}}}},
        {"projects", {{{"name", "plant"}}}},
    });
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    ASSERT_EQ(rest(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    const auto key = rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "Conformance"}, {"role", "Operator"}});
    ASSERT_EQ(key.status, 201) << key.body;
    // The script gets the endpoint, the key's secret, the baseline file and a directory inside the
    // test's own for its results.
    ChildProcess suite(
        dir_,
        {"node", kordo_test::kPeersDir + "/mcp_conformance.mjs",
         "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp", json::parse(key.body)["secret"].get<std::string>(),
         kordo_test::kPeersDir + "/mcp_conformance_baseline.yml", (dir_ / "conformance").string()},
        {{"MCP_SDK_ROOT", sdkRoot()}}, "mcp-conformance");
    const int rc = suite.wait(240s);
    const std::string out = suite.output();
    // On failure only the part from the summary on is printed. If that heading is missing, the
    // whole output is shown, since find() then returns npos and the offset falls back to 0.
    EXPECT_EQ(rc, 0) << out.substr(out.find("=== SUMMARY ===") == std::string::npos ? 0 : out.find("=== SUMMARY ==="));
    // The scenarios the gateway is expected to pass really ran.
    for (const char* scenario :
         {"server-initialize", "ping", "tools-list", "resources-list", "prompts-list", "server-sse-multiple-streams"})
        EXPECT_NE(out.find(std::string("\u2713 ") + scenario + ":"), std::string::npos) << scenario << "\n" << out;
    stopGateway();
}

// An API key sent in the clear from another machine is refused, audited and
// logged with that machine's address, whatever the key; the same key over
// HTTPS from there is admitted.
TEST_F(McpProcessTest, AKeyInTheClearIsRefusedFromAnotherMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    // The namespace is held by this object, so it must live until the last request from the other
    // machine is done.
    const kordo::testsupport::PeerNamespace remote;
    if (!remote.ok()) GTEST_SKIP() << remote.unavailable();
    const std::uint16_t http = kordo::testsupport::reserveTcpPort();
    httpsPort_ = kordo::testsupport::reserveTcpPort();
    json project = kordo_test::loopbackProject(json::object(), http);
    project["kordo"]["tlsDisable"] = false;
    project["kordo"]["httpsPort"] = httpsPort_;
    // The other machine arrives on a different interface, and a gateway bound to loopback alone
    // would be out of its reach.
    project["kordo"]["bindAddress"] = "0.0.0.0";
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    ASSERT_EQ(rest(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    const auto created = rest(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "Remote"}, {"role", "Operator"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string key = json::parse(created.body)["secret"];

    const std::string initialize = message("initialize");
    const std::string plain =
        postFrom(remote, "http://" + remote.hostIp() + ":" + std::to_string(http) + "/api/mcp", key, initialize);
    // The key is valid, so the 403 is about the transport alone. The comparison covers the body,
    // the newline added by postFrom() and the status code.
    EXPECT_EQ(plain,
              "{\"error\":\"TLS_REQUIRED\",\"message\":\"API keys are accepted over HTTPS only. Use this "
              "gateway's https:// address.\"}\n403");
    // Waits up to ten seconds because the log line may appear after the reply has already arrived.
    EXPECT_TRUE(kordo_->waitForOutput("[McpServer] Refused an MCP request over plain HTTP from " + remote.peerIp() +
                                          ": API keys are accepted over HTTPS only. If a key was sent, rotate it.",
                                      10s))
        << kordo_->output();
    const std::string secure =
        postFrom(remote, "https://" + remote.hostIp() + ":" + std::to_string(httpsPort_) + "/api/mcp", key, initialize);
    // Same key, same message and same machine as before, with only the scheme and port changed.
    EXPECT_TRUE(secure.ends_with("\n200")) << secure;
    // The request names no protocol version, so the gateway answers with the one it prefers.
    EXPECT_NE(secure.find("\"protocolVersion\":\"2025-11-25\""), std::string::npos) << secure;

    std::this_thread::sleep_for(500ms);
    const json refused = auditRows("MCP_CLEARTEXT_REFUSED");
    // Exactly one row: the plain request was refused and the HTTPS one adds none of this kind.
    ASSERT_EQ(refused.size(), 1u) << refused;
    EXPECT_EQ(refused[0].value("target", ""), "/api/mcp");
    EXPECT_EQ(refused[0].value("result", ""), "denied");
    // The row names nobody although the key was a good one, and identifies the sender by address
    // instead.
    EXPECT_EQ(refused[0].value("username", ""), "anonymous");
    EXPECT_EQ(refused[0].value("ip", ""), remote.peerIp());
    EXPECT_EQ(kordo_->output().find(key.substr(13)), std::string::npos);
    stopGateway();
}

// A key file that fails to load leaves MCP off for everyone, says why in the
// settings, refuses every write through the administration routes and is
// never overwritten, until it is repaired and the gateway restarted.
TEST_F(McpProcessTest, ABrokenKeyFileKeepsMcpOffAndIsNeverOverwritten) {
    const fs::path keyFile = data() / "arvane_mcp_keys.json";
    // This is well-formed JSON with the wrong shape, an array where an object is expected, so the
    // reason reported must be the top level and not a syntax error.
    const std::string broken = R"([{"keys": "are not here"}])";
    // Written before the gateway starts, because the test is about what it makes of the file while
    // loading.
    std::ofstream(keyFile) << broken;
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    EXPECT_NE(kordo_->output().find("[McpServer] " + keyFile.string() +
                                    " could not be loaded (top level is not an object). MCP serves nobody until it is "
                                    "fixed; the file is left untouched."),
              std::string::npos)
        << kordo_->output();

    const json settings = json::parse(rest(bearer_, "GET", "/api/ai/mcp/settings").body);
    EXPECT_EQ(settings["keyFileError"], "top level is not an object");
    EXPECT_EQ(settings["enabled"], false);
    // Both writes must fail, but differently: saving the settings is a server error, while adding
    // a key is a bad request that repeats the reason for the load failure.
    const struct {
        const char* method;
        const char* target;
        json body;
        int status;
        std::string error, message;
    } refusals[] = {
        {"PUT",
         "/api/ai/mcp/settings",
         {{"enabled", true}},
         500,
         "SAVE_FAILED",
         "The MCP settings could not be saved."},
        {"POST",
         "/api/ai/mcp/keys",
         {{"name", "k"}, {"role", "Operator"}},
         400,
         "BAD_REQUEST",
         "The key file failed to load (top level is not an object). Fix it before adding keys."},
    };
    for (const auto& r : refusals) {
        const auto reply = rest(bearer_, r.method, r.target, r.body);
        EXPECT_EQ(reply.status, r.status) << r.target << " " << reply.body;
        // The whole body is compared, so an extra field would fail as well.
        EXPECT_EQ(json::parse(reply.body), json({{"error", r.error}, {"message", r.message}})) << r.target;
    }
    // The refused save must not have switched MCP on in memory either.
    EXPECT_EQ(json::parse(rest(bearer_, "GET", "/api/ai/mcp/settings").body)["enabled"], false);
    // Uses plain HTTP because this test sets no HTTPS port.
    const CurlReply endpoint = curl("POST", {{"Content-Type", "application/json"}}, message("initialize"), true);
    EXPECT_EQ(endpoint.status, 503);
    EXPECT_EQ(json::parse(endpoint.body)["error"], "MCP_DISABLED");
    // Compared as the last step, after both attempts to write, so the file must still hold exactly
    // the text the test put there.
    EXPECT_EQ(kordo::testsupport::readFile(keyFile), broken);
    stopGateway();
}

}  // namespace
