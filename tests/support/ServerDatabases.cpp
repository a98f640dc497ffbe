/*
 * Creates throwaway databases on the PostgreSQL and MariaDB test servers and runs plain SQL in
 * them through the servers' C client libraries. Connection settings come from two environment
 * variables. The fresh functions connect with them, create a uniquely named database, switch the
 * settings to it and record it in a process-wide list, which drops it again at exit. Each
 * statement goes over a connection of its own, and failures surface as std::runtime_error once the
 * client handles are released. serverKinds() wraps both servers in one table of functions, so a
 * parameterised test can treat them alike.
 */
#include "support/ServerDatabases.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "historian/MariaDbBackend.h"
#include "historian/PostgreSqlBackend.h"

namespace kordo::testsupport {
namespace {

using arvane::historian::DbTlsMode;
using arvane::historian::IHistorianBackend;
using arvane::historian::MariaDbBackend;
using arvane::historian::PostgreSqlBackend;
using arvane::historian::MariaDbSettings;
using arvane::historian::PostgreSqlSettings;
using arvane::historian::ServerBackendSettings;

// Splits at whitespace, then at the first '=' of each piece: "port=5432 password=a=b" gives port
// "5432" and password "a=b". A value therefore cannot contain a space. A piece without '=' is
// dropped, and of two equal keys the later wins.
std::map<std::string, std::string> parseConnectionText(const char* text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return out;
}

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart: process 812 gets kordo_t_812_0, then kordo_t_812_1. Only letters, digits and
// underscores occur, so callers can put the name into SQL unquoted.
std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "kordo_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

template <typename Settings>
std::optional<Settings> settingsFrom(const char* variable) {
    const char* text = std::getenv(variable);
    // An empty variable counts as unset, so the caller sees "no server" and not a broken
    // connection text.
    if (text == nullptr || *text == '\0') return std::nullopt;
    auto kv = parseConnectionText(text);
    Settings s;
    // operator[] yields an empty string for a key the text lacks. That is accepted for the text
    // fields, but std::stoi throws on an empty port, so the port has to be given.
    s.host = kv["host"];
    s.port = std::stoi(kv["port"]);
    s.username = kv["user"];
    s.password = kv["password"];
    s.database = kv["dbname"];
    s.tls = DbTlsMode::Off;
    return s;
}

// Returns an open connection that the caller must close with PQfinish, or throws.
PGconn* pgOpen(const ServerBackendSettings& s) {
    const std::string port = std::to_string(s.port);
    // The two arrays run in parallel and each ends with a null pointer, which is how libpq finds
    // their length. The final 0 in the call makes libpq take dbname literally and not expand it as
    // a connection string.
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {s.host.c_str(), port.c_str(), s.username.c_str(), s.password.c_str(), s.database.c_str(),
                            nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it. A
        // failed connection still has to be finished.
        const std::string error = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("test PostgreSQL: " + error);
    }
    return c;
}

MYSQL* myOpen(const ServerBackendSettings& s) {
    MYSQL* m = mysql_init(nullptr);
    if (mysql_real_connect(m, s.host.c_str(), s.username.c_str(), s.password.c_str(), s.database.c_str(),
                           static_cast<unsigned>(s.port), nullptr, 0) == nullptr) {
        // As with libpq, the error text lives in the handle and has to be copied before
        // mysql_close.
        const std::string error = mysql_error(m);
        mysql_close(m);
        throw std::runtime_error("test MariaDB: " + error);
    }
    return m;
}

// Runs the text on a new connection and returns the first column of the first row. No rows, SQL
// NULL and a statement without a result all come back as nothing. PQexec accepts several
// statements in one text, which the PostgreSQL poison trigger relies on, and reports the last
// result.
std::optional<std::string> pgRun(const ServerBackendSettings& s, const std::string& sql) {
    PGconn* c = pgOpen(s);
    PGresult* r = PQexec(c, sql.c_str());
    const auto status = PQresultStatus(r);
    std::optional<std::string> out;
    std::string error;
    // The value points into the result, so it is copied into `out` before PQclear.
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) error = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    // Thrown only after the result and the connection are released, so a failing statement leaks
    // neither.
    if (!error.empty()) throw std::runtime_error("test PostgreSQL: " + error);
    return out;
}

// The MariaDB counterpart of pgRun. The connection is opened without the multi-statement flag, so
// `sql` must be a single statement; semicolons inside a BEGIN ... END body belong to that
// statement.
std::optional<std::string> myRun(const ServerBackendSettings& s, const std::string& sql) {
    MYSQL* m = myOpen(s);
    std::optional<std::string> out;
    std::string error;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        error = mysql_error(m);
    } else if (MYSQL_RES* res = mysql_store_result(m)) {
        if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) out = row[0];
        mysql_free_result(res);
    }
    mysql_close(m);
    if (!error.empty()) throw std::runtime_error("test MariaDB: " + error);
    return out;
}

// Drops the databases this process created when it ends, so a long test
// run does not fill the servers' disk.
class CreatedDatabases {
public:
    // Callers fill one argument and pass nullopt for the other. The lock lets tests create
    // databases from several threads.
    void add(std::optional<PostgreSqlSettings> pg, std::optional<MariaDbSettings> my) {
        std::lock_guard lock(mutex_);
        if (pg) pg_.push_back(*pg);
        if (my) my_.push_back(*my);
    }
    ~CreatedDatabases() {
        for (const auto& s : pg_) {
            // The settings are read again because `s` names the database to be dropped, and a
            // PostgreSQL session cannot drop the database it is connected to.
            auto admin = settingsFrom<PostgreSqlSettings>("KORDO_TEST_PG");
            if (!admin) break;
            try {
                // FORCE ends sessions still open on the database, which would otherwise make the
                // DROP fail.
                pgRun(*admin, "DROP DATABASE IF EXISTS " + s.database + " WITH (FORCE)");
            } catch (const std::exception&) {
            }
        }
        for (const auto& s : my_) {
            auto admin = settingsFrom<MariaDbSettings>("KORDO_TEST_MARIADB");
            if (!admin) break;
            try {
                myRun(*admin, "DROP DATABASE IF EXISTS " + s.database);
            } catch (const std::exception&) {
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<PostgreSqlSettings> pg_;
    std::vector<MariaDbSettings> my_;
};

// Built on first use and destroyed at normal process exit, which triggers the drops. A process
// ended by a signal or abort runs no destructors and leaves its databases behind.
CreatedDatabases& created() {
    static CreatedDatabases databases;
    return databases;
}

}  // namespace

std::optional<PostgreSqlSettings> freshPostgres() {
    auto s = settingsFrom<PostgreSqlSettings>("KORDO_TEST_PG");
    if (!s) return s;
    const std::string name = uniqueName();
    // Runs while the settings still name the database from the environment, since the new one does
    // not exist yet. If it throws, nothing has been recorded for dropping.
    pgRun(*s, "CREATE DATABASE " + name);
    s->database = name;
    created().add(s, std::nullopt);
    return s;
}

std::optional<MariaDbSettings> freshMariaDb() {
    auto s = settingsFrom<MariaDbSettings>("KORDO_TEST_MARIADB");
    if (!s) return s;
    const std::string name = uniqueName();
    myRun(*s, "CREATE DATABASE " + name);
    s->database = name;
    created().add(std::nullopt, s);
    return s;
}

// Each call opens and closes its own connection, so temporary tables, session variables and open
// transactions do not carry over to the next call.
void postgresExec(const PostgreSqlSettings& db, const std::string& sql) { pgRun(db, sql); }
void mariadbExec(const MariaDbSettings& db, const std::string& sql) { myRun(db, sql); }
std::optional<std::string> postgresScalar(const PostgreSqlSettings& db, const std::string& sql) { return pgRun(db, sql); }
std::optional<std::string> mariadbScalar(const MariaDbSettings& db, const std::string& sql) { return myRun(db, sql); }

// The trigger texts refer to tag_history, so that table has to exist in the database before they
// are executed.
std::vector<ServerKind> serverKinds() {
    return {
        {"PostgreSQL",
         [] { return std::optional<ServerBackendSettings>(freshPostgres()); },
         [](const ServerBackendSettings& s) {
             PostgreSqlSettings p;
             // Copies just the shared base part; fields that PostgreSqlSettings adds itself keep
             // their defaults.
             static_cast<ServerBackendSettings&>(p) = s;
             return std::unique_ptr<IHistorianBackend>(std::make_unique<PostgreSqlBackend>(p));
         },
         [](const ServerBackendSettings& s, const std::string& sql) {
             PostgreSqlSettings p;
             static_cast<ServerBackendSettings&>(p) = s;
             postgresExec(p, sql);
         },
         [](const ServerBackendSettings& s, const std::string& sql) {
             PostgreSqlSettings p;
             static_cast<ServerBackendSettings&>(p) = s;
             return postgresScalar(p, sql);
         },
         "CREATE FUNCTION refuse_poison() RETURNS trigger AS $$ BEGIN IF NEW.value = 's:poison' THEN RAISE EXCEPTION "
         "'poison row refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse_poison BEFORE "
         "INSERT ON tag_history FOR EACH ROW EXECUTE FUNCTION refuse_poison()",
         "CREATE FUNCTION wipe() RETURNS integer AS $$ BEGIN DELETE FROM tag_history; RETURN 1; END $$ LANGUAGE "
         "plpgsql"},
        {"MariaDB",
         [] { return std::optional<ServerBackendSettings>(freshMariaDb()); },
         [](const ServerBackendSettings& s) {
             MariaDbSettings m;
             static_cast<ServerBackendSettings&>(m) = s;
             return std::unique_ptr<IHistorianBackend>(std::make_unique<MariaDbBackend>(m));
         },
         [](const ServerBackendSettings& s, const std::string& sql) {
             MariaDbSettings m;
             static_cast<ServerBackendSettings&>(m) = s;
             mariadbExec(m, sql);
         },
         [](const ServerBackendSettings& s, const std::string& sql) {
             MariaDbSettings m;
             static_cast<ServerBackendSettings&>(m) = s;
             return mariadbScalar(m, sql);
         },
         "CREATE TRIGGER refuse_poison BEFORE INSERT ON tag_history FOR EACH ROW BEGIN IF NEW.value = 's:poison' THEN "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'poison row refused'; END IF; END",
         "CREATE FUNCTION wipe() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM tag_history; RETURN 1; END"},
    };
}


}  // namespace kordo::testsupport
