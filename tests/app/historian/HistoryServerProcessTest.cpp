// The real kordo process with history on database servers and the history
// endpoints: a PostgreSQL outage buffers rows in arvane_history_buffer.db and
// the reconnect brings them home; connections created, changed and deleted
// over HTTP apply live and keep passwords as secret references; GET
// /api/history answers raw and bucketed reads, anonymous public-read callers
// and the scan limit. An outage is a relay in front of the shared test
// server that drops its connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "support/ServerDatabases.h"
#include "historian/TcpProxy.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

using kordo::testsupport::waitFor;

// Errors come back as text because stderr is merged in, so a query on a missing file or table
// fails its comparison, and a polling caller tries again. The SQL stands in double quotes for the
// shell and must hold none itself.
std::string sqliteQuery(const fs::path& db, const std::string& sql) {
    std::string out = kordo::testsupport::commandOutput("sqlite3 -batch -noheader '" + db.string() + "' \"" + sql + "\" 2>&1");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Every test writes its own project file and then calls start(), which sets port_; the request
// helpers depend on that order. The gateway is a separate process, so the tests see its state only
// through HTTP, its output, its files and the database servers.
class HistoryServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-history-server-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(data());
        bearer_ = kordo::testsupport::adminBearer(data(), kJwtSecret);
        ASSERT_FALSE(bearer_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path data() const { return dir_ / "data"; }
    // Rows for a server that cannot be reached wait in this SQLite file until they are delivered.
    fs::path buffer() const { return data() / "arvane_history_buffer.db"; }

    // Tests differ only in their connections and tags. The flush interval of 200 ms keeps the
    // waits for rows short.
    void writeProject(const json& connections, const json& tags) const {
        const json project = {{"schemaVersion", 5},
                              {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
                              {"historian", {{"flushIntervalMs", 200}, {"connections", connections}}},
                              {"providers", json::array({{{"name", "DEFAULT"}, {"tags", tags}}})}};
        std::ofstream(data() / "arvane_project.json") << project.dump(2);
    }

    // Reads the file afresh on each call, so it shows what the gateway has saved by now and not
    // what the test wrote at first.
    json projectFile() const {
        std::ifstream in(data() / "arvane_project.json");
        return json::parse(in);
    }

    // The environment is taken by value so that the secret can be added to it. It has to be the
    // secret that bearer_ was made with, or signed-in requests would be refused.
    std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env = {}) {
        env["ARVANE_JWT_SECRET"] = kJwtSecret;
        auto kordo = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                                                    env, "kordo");
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        port_ = kordo::testsupport::boundPort(kordo->output());
        return kordo;
    }

    // Returns no value when there was no reply at all, which callers must rule out before they
    // look at the status. With signedIn false the request goes out without a token, as an
    // anonymous caller would send it.
    std::optional<kordo::testsupport::HttpReply> call(const std::string& method, const std::string& target,
                                              const json& body = nullptr, bool signedIn = true) {
        std::map<std::string, std::string> headers;
        if (signedIn) headers["Authorization"] = bearer_;
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        return httpRequest(port_, method, target, headers, body.is_null() ? std::string() : body.dump());
    }

    // A missing reply or another status is recorded as a failure and gives JSON null. Several
    // tests therefore assert is_object() or is_array() before they index into the result.
    json getJson(const std::string& target, bool signedIn = true, int expect = 200) {
        const auto reply = call("GET", target, nullptr, signedIn);
        if (!reply || reply->status != expect) {
            ADD_FAILURE() << target << " -> " << (reply ? std::to_string(reply->status) + " " + reply->body : "none");
            return nullptr;
        }
        return json::parse(reply->body);
    }

    bool writeTag(const std::string& path, double value) {
        const auto reply = call("POST", "/api/tags/" + path, {{"value", value}});
        return reply && reply->status == 200;
    }

    fs::path dir_;
    std::string bearer_;
    std::uint16_t port_ = 0;
};

// Returns a fresh object that a caller may change, for example to give it another path or a
// publicRead policy.
json speedTag(const std::string& connection) {
    return {{"path", "Speed"},          {"type", "memory"},           {"dataType", "double"}, {"initialValue", 1.5},
            {"historyEnabled", true}, {"historyConnection", connection}};
}

TEST_F(HistoryServerProcess, APostgresOutageBuffersLocallyAndTheRowsArriveAfterItReturns) {
    const auto pg = kordo::testsupport::freshPostgres();
    if (!pg) GTEST_SKIP() << "KORDO_TEST_PG is not set";
    // The gateway is given the port of the relay, while pgCount below connects to the server
    // directly. Cutting the relay therefore blinds the gateway but not the test.
    kordo_test::TcpProxy proxy(pg->port);
    writeProject(json::array({{{"name", "plant"},
                               {"backend", "postgres"},
                               {"host", "127.0.0.1"},
                               {"port", proxy.port()},
                               {"database", pg->database},
                               {"username", pg->username},
                               {"password", ""},
                               {"tls", "off"}}}),
                 json::array({speedTag("plant")}));
    auto kordo = start();
    ASSERT_TRUE(kordo->waitForOutput("[DatabaseConnectionRegistry] Connection 'plant' opened."));
    // The tag's first sample goes out on its own cycle; taken after the cut,
    // it would be a third buffered row.
    ASSERT_TRUE(kordo->waitForOutput("[Historian] Wrote 1 initial sample(s) for newly historized tag(s)."))
        << kordo->output();
    // A query that fails counts as 0, so the waits go on polling. The comparisons with exactly 1
    // also catch a row that was delivered twice.
    const auto pgCount = [&](const std::string& value) {
        return std::stoll(kordo::testsupport::postgresScalar(*pg, "SELECT COUNT(*) FROM tag_history WHERE tag_path = "
                                                          "'[DEFAULT]Speed' AND value = 'd:" + value + "'")
                              .value_or("0"));
    };
    ASSERT_TRUE(writeTag("[DEFAULT]Speed", 10));
    // The row with 10 must have reached the server before the cut, or it would be buffered too and
    // the count of 2 below would be wrong.
    ASSERT_TRUE(waitFor([&] { return pgCount("10") == 1; }, std::chrono::seconds(10))) << kordo->output();

    proxy.cut();
    ASSERT_TRUE(writeTag("[DEFAULT]Speed", 20));
    ASSERT_TRUE(writeTag("[DEFAULT]Speed", 30));
    ASSERT_TRUE(waitFor(
        [&] {
            return sqliteQuery(buffer(),
                               "SELECT COUNT(*) FROM tag_history WHERE connection_name = "
                               "'plant'") == "2";
        },
        std::chrono::seconds(10)))
        << kordo->output();
    // The status is an object with one flag per connection name, true while it is connected.
    EXPECT_EQ(getJson("/api/config/historian/connections/status"), json({{"plant", false}}));
    // While down, reads come from the buffer: the rows not yet delivered.
    const json down = getJson("/api/history?path=[DEFAULT]Speed&from=0&to=99999999999999");
    // The window is wide enough for any row, yet only 20 and 30 come back: the initial sample and
    // 10 are on the server, out of reach. Records are in time order, so 20 is first.
    ASSERT_TRUE(down.is_object());
    EXPECT_EQ(down["count"], 2);
    EXPECT_EQ(down["records"][0]["value"], 20.0);

    proxy.restore();
    const auto back = Clock::now();
    ASSERT_TRUE(waitFor([&] { return pgCount("20") == 1 && pgCount("30") == 1; }, std::chrono::seconds(30)))
        << kordo->output();
    EXPECT_LT(Clock::now() - back, std::chrono::seconds(30));
    // The buffer is emptied only after delivery, so it may lag a little behind the rows that were
    // just seen on the server.
    EXPECT_TRUE(waitFor([&] { return sqliteQuery(buffer(), "SELECT COUNT(*) FROM tag_history") == "0"; },
                        std::chrono::seconds(5)));
    EXPECT_EQ(getJson("/api/config/historian/connections/status"), json({{"plant", true}}));
    const json up = getJson("/api/history?path=[DEFAULT]Speed&from=0&to=99999999999999");
    ASSERT_TRUE(up.is_object());
    EXPECT_EQ(up["count"], 4);  // the initial sample, 10, 20, 30
    const json schema = getJson("/api/config/historian/connections/plant/schema");
    ASSERT_TRUE(schema.is_object());
    // The schema gives the product name, while the configuration calls the same backend
    // "postgres".
    EXPECT_EQ(schema["backend"], "PostgreSQL");

    kordo->signal(SIGINT);
    EXPECT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
}

TEST_F(HistoryServerProcess, ConnectionsChangedOverHttpApplyLiveAndKeepPasswordsAsSecrets) {
    const auto first = kordo::testsupport::freshMariaDb();
    if (!first) GTEST_SKIP() << "KORDO_TEST_MARIADB is not set";
    // A second empty database for the later change to move to, so that the switch can be seen from
    // the outside.
    const auto second = kordo::testsupport::freshMariaDb();
    // This connection exists from the start, so lab becomes element 1 of the list in the project
    // file.
    writeProject(json::array({{{"name", "local"}, {"backend", "sqlite"}, {"dbPath", "local.db"}}}),
                 json::array({speedTag("local")}));
    auto kordo = start();
    const json lab = {{"name", "lab"},        {"backend", "mariadb"},           {"host", "127.0.0.1"},
                      {"port", first->port}, {"database", first->database}, {"username", first->username},
                      {"password", first->password}, {"tls", "off"}};

    struct Refusal {
        json body;
        int status;
        std::string error;
    };
    // "SQLite" and "Prefer" show that the accepted words are case-sensitive. The last body is
    // valid in itself and fails only because the name is taken, hence 409 and not 400.
    const std::vector<Refusal> refusals = {
        {{{"backend", "sqlite"}}, 400, "Field 'name' is required"},
        {{{"name", "x"}, {"backend", "SQLite"}}, 400, "Field 'backend' must be one of: sqlite, mariadb, postgres"},
        {{{"name", "x"}, {"backend", "postgres"}, {"tls", "Prefer"}}, 400,
         "Field 'tls' must be one of: off, prefer, require, verify-full"},
        {{{"name", "x"}, {"backend", "sqlite"}, {"dbPath", "../outside.db"}}, 400,
         "Field 'dbPath' must be a relative file path inside the data directory"},
        {{{"name", "local"}, {"backend", "sqlite"}}, 409, "Name already exists"},
    };
    for (const auto& r : refusals) {
        const auto reply = call("POST", "/api/config/historian/connections", r.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, r.status) << r.body;
        EXPECT_EQ(json::parse(reply->body)["error"], r.error) << r.body;
    }

    auto reply = call("POST", "/api/config/historian/connections", lab);
    ASSERT_TRUE(reply && reply->status == 201) << (reply ? reply->body : "") << kordo->output();
    // The exact comparison also proves that none of the refused bodies left a connection named x
    // behind.
    EXPECT_EQ(getJson("/api/config/historian/connections/status"), json({{"lab", true}, {"local", true}}));
    // The file keeps a reference to the secret store, never the password.
    const json stored = projectFile()["historian"]["connections"][1];
    ASSERT_TRUE(stored["password"].is_object()) << stored;
    EXPECT_EQ(stored["password"]["secret"], "historian-lab-password");
    const json listed = getJson("/api/config/historian/connections");
    ASSERT_TRUE(listed.is_array());
    // The list leaves the field out altogether, so not even the name of the secret is shown.
    EXPECT_FALSE(listed[1].contains("password"));
    EXPECT_EQ(getJson("/api/config/historian/connections/lab/schema")["backend"], "MariaDB");

    // A change that cannot connect keeps the connection in use.
    reply = call("PUT", "/api/config/historian/connections/lab", {{"port", 1}});
    ASSERT_TRUE(reply && reply->status == 200);
    // The change answers 200 with a warning although port 1 gave no connection. The request names
    // only the port; the other settings come from the stored connection.
    EXPECT_NE(json::parse(reply->body)["warning"].get<std::string>().find("The previous connection is still in use"),
              std::string::npos);
    EXPECT_EQ(getJson("/api/config/historian/connections/status")["lab"], true);
    // One that connects replaces it at once: the other database gets the table.
    reply = call("PUT", "/api/config/historian/connections/lab",
                 {{"port", first->port}, {"database", second->database}, {"password", "•••"}});
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "");
    // An empty object means no warning this time: the new connection opened. The password was sent
    // as the mask "•••", which leaves the stored one in force, so the secret reference checked
    // below is still the same.
    EXPECT_EQ(json::parse(reply->body), json::object());
    // The count can only be answered if the table exists, so "0" proves that the gateway created
    // it there. It has no rows because no tag uses lab.
    EXPECT_EQ(kordo::testsupport::mariadbScalar(*second, "SELECT COUNT(*) FROM tag_history"), "0");
    EXPECT_EQ(projectFile()["historian"]["connections"][1]["password"]["secret"], "historian-lab-password");

    reply = call("DELETE", "/api/config/historian/connections/lab");
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_EQ(getJson("/api/config/historian/connections/status"), json({{"local", true}}));
    // The connection has to disappear from the running gateway and from the file, or the next
    // start would bring it back.
    EXPECT_EQ(projectFile()["historian"]["connections"].size(), 1u);
    reply = call("DELETE", "/api/config/historian/connections/lab");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);

    kordo->signal(SIGINT);
    EXPECT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
}

TEST_F(HistoryServerProcess, HistoryReadsMatchPythonAndGuardTheirCallersAndScans) {
    // Two tags that differ in path and policy: Open may be read without a login, Speed may not.
    json open = speedTag("plant");
    open["path"] = "Open";
    open["publicRead"] = true;
    json closed = speedTag("plant");
    closed["publicRead"] = false;
    writeProject(json::array({{{"name", "plant"}, {"backend", "sqlite"}, {"dbPath", "plant.db"}}}),
                 json::array({closed, open}));
    // 120,000 rows of one tag, one every 10 s, written before the gateway starts.
    const fs::path db = data() / "plant.db";
    {
        // This short run is there to create plant.db with its tag_history table. The rows are
        // inserted after it has stopped and before the start that the test measures.
        auto kordo = start();
        kordo->signal(SIGINT);
        ASSERT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
    }
    // Row i is stamped 1700000000 + 10 * i seconds and holds (37 * i mod 1000) / 10, so rows 0, 1
    // and 2 hold 0.0, 3.7 and 7.4. Every 13th row, beginning with row 0, has quality 1, which
    // reads as Bad.
    sqliteQuery(db,
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119999) INSERT INTO "
                "tag_history (tag_path, timestamp, value, quality, connection_name) SELECT '[DEFAULT]Speed', "
                "1700000000 + i * 10, 'd:' || (((i * 37) % 1000) / 10.0), CASE WHEN i % 13 = 0 THEN 1 ELSE 0 END, "
                "'plant' FROM n");
    // The limit lies between the two scans of this test: the window below covers 600,000 s, about
    // 60,000 rows, and the later integral request covers all 120,000.
    auto kordo = start({{"ARVANE_HISTORIAN_MAX_SCAN_ROWS", "100000"}});
    // Requests count in milliseconds, while the table and the reference script count in seconds.
    const std::string window = "from=1700000000000&to=1700600000000";

    // Bucketed reads equal the Python reference over the same file.
    for (const std::string mode : {"avg", "timeWeightedAvg"}) {
        // 40 buckets over 600,000 s are 15,000 s each, or about 1,500 rows to a bucket.
        const json got = getJson("/api/history?path=[DEFAULT]Speed&" + window + "&buckets=40&mode=" + mode);
        ASSERT_TRUE(got.is_object());
        EXPECT_EQ(got["mode"], mode);
        const json reference = json::parse(kordo::testsupport::commandOutput(
            "/usr/bin/python3 '" KORDO_SOURCE_DIR "/tests/historian/history_reference.py' '" + db.string() +
            "' '[DEFAULT]Speed' 1700000000 1700600000 40 3600 " + std::to_string(std::time(nullptr))));
        // One run of the script gives both results, and the mode picks the part to compare with.
        const json& want = reference[mode == "avg" ? "database" : "timeWeighted"];
        ASSERT_EQ(got["count"], want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got["records"][i]["timestamp"], want[i]["timestamp"].get<std::int64_t>() * 1000);
            const char* key = mode == "avg" ? "avg" : "timeWeightedAvg";
            // The sums may be added up in a different order, so the averages get a tiny tolerance;
            // the count of good samples has to be exact.
            EXPECT_NEAR(got["records"][i][key].get<double>(), want[i][key].get<double>(), 1e-9) << i;
            EXPECT_EQ(got["records"][i]["goodCount"], want[i]["goodCount"]) << i;
        }
    }
    const json raw = getJson("/api/history?path=[DEFAULT]Speed&" + window + "&limit=3");
    ASSERT_TRUE(raw.is_object());
    // Comparing the whole reply also fixes the field names and rules out extra fields. The three
    // records are rows 0 to 2 of the insert above, with row 0 Bad.
    EXPECT_EQ(raw, json::parse(R"({"path":"[DEFAULT]Speed","count":3,"records":[
        {"path":"[DEFAULT]Speed","quality":"Bad","timestamp":1700000000000,"value":0.0},
        {"path":"[DEFAULT]Speed","quality":"Good","timestamp":1700000010000,"value":3.7},
        {"path":"[DEFAULT]Speed","quality":"Good","timestamp":1700000020000,"value":7.4}]})"));

    // A scan past the limit is refused rather than run.
    const auto scan = call("GET", "/api/history?path=[DEFAULT]Speed&from=1700000000000&to=1702000000000&buckets=10"
                                  "&mode=integral");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, 422) << scan->body;

    // Anonymous callers read a public-read tag only.
    EXPECT_EQ(getJson("/api/history?path=[DEFAULT]Open&from=0&to=99999999999999", false)["count"], 1);  // its initial sample
    // The same window works with a token, so the missing login is the only reason for this
    // refusal.
    const auto refused = call("GET", "/api/history?path=[DEFAULT]Speed&" + window, nullptr, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(kordo->waitForOutput(
        "[HistorianController] Refused anonymous history read for '[DEFAULT]Speed': no public-read policy.",
        std::chrono::seconds(5)));

    struct BadQuery {
        std::string query;
        int status;
        std::string error;
    };
    // Cases with two errors fix the order of the checks: buckets=0 with mode=median reports the
    // buckets, and the mode is reported only once the buckets are valid. Most cases carry the
    // window so that they get past the check for from and to. "Today" shows that the range word is
    // case-sensitive.
    const std::vector<BadQuery> bad = {
        {"path=[DEFAULT]Speed", 400, "Query params 'from' and 'to' required"},
        {"path=[DEFAULT]Speed&range=Today", 400, "Query param 'range' must be 'today' or 'month'"},
        {"path=[DEFAULT]Speed&" + window + "&buckets=0&mode=median", 400, "Query param 'buckets' must be >= 1"},
        {"path=[DEFAULT]Speed&" + window + "&buckets=5&mode=median", 400,
         "Query param 'mode' must be one of avg/min/max/first/last/range/timeWeightedAvg/integral"},
        {"path=[DEFAULT]Speed&" + window + "&buckets=5&maxHoldSeconds=10s", 400,
         "Query param 'maxHoldSeconds' must be a whole number >= 0"},
        {"path=[DEFAULT]Untracked&" + window, 404,
         "No resolvable historian connection for tag '[DEFAULT]Untracked': tag is not historized"},
        {"path=[DEFAULT]Speed&" + window + "&connection=nowhere", 400,
         "DatabaseConnectionRegistry: unknown connection 'nowhere'"},
    };
    for (const auto& b : bad) {
        // These requests are signed in, so each refusal comes from the query and not from the
        // login.
        const auto reply = call("GET", "/api/history?" + b.query);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, b.status) << b.query << " " << reply->body;
        EXPECT_EQ(json::parse(reply->body)["error"], b.error) << b.query;
    }

    kordo->signal(SIGINT);
    EXPECT_EQ(kordo->wait(std::chrono::seconds(60)), 0) << kordo->output();
}

}  // namespace

// A history server that takes the connection and never answers: adding it
// waits for the connect time-out on a history worker, and meanwhile every
// other configuration change must go through at once.
TEST_F(HistoryServerProcess, ASilentServerBeingAddedDoesNotHoldUpOtherConfigurationChanges) {
    // accept() is never called on this socket. The kernel completes the TCP handshake from the
    // listen queue, so the gateway's connect succeeds and it then waits for an answer that does
    // not come.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one, and getsockname below
    // reads it back.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const int silentPort = ntohs(address.sin_port);

    writeProject(json::array({{{"name", "local"}, {"backend", "sqlite"}, {"dbPath", "local.db"}}}),
                 json::array({speedTag("local")}));
    auto kordo = start();
    // Written by the thread and read only after join(), so it needs no lock.
    std::optional<kordo::testsupport::HttpReply> added;
    // The slow request needs a thread of its own so that the second one can be sent while it is
    // pending. call() only reads members of the fixture, so both threads may use it together.
    std::thread adding([&] {
        added = call("POST", "/api/config/historian/connections",
                     {{"name", "silent"}, {"backend", "postgres"}, {"host", "127.0.0.1"}, {"port", silentPort},
                      {"database", "plant"}, {"username", "kordo"}, {"password", "x"}, {"tls", "off"}});
    });
    // Until the silent server's connection is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto began = Clock::now();
    const auto groups = call("PUT", "/api/config/tag-groups",
                             {{"groups", json::array({{{"name", "fast"}, {"mode", "direct"}, {"rateMs", 250}}})}});
    // Taken before join(), or the time would include the wait for the silent server.
    const auto took = Clock::now() - began;
    // The thread is joined before the first ASSERT that follows: a failing ASSERT returns from the
    // test, and destroying a thread that can still be joined ends the whole process.
    adding.join();
    ::close(silent);
    ASSERT_TRUE(groups) << kordo->output();
    EXPECT_EQ(groups->status, 200) << groups->body;
    // The connect time-out is 10 s; a change held behind it would take that long.
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_TRUE(added);
    // The connection is accepted and kept even though its server never answered, in line with a
    // 201 for a configuration that was stored.
    EXPECT_EQ(added->status, 201) << added->body;
    // The quick reply has to mean a finished change: the new group is in the project file as well.
    EXPECT_EQ(projectFile()["tagGroups"][0]["name"], "fast");
}
