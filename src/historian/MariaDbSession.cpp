/*
 * Runs SQL on one MariaDB connection through prepared statements and hands results back as text
 * cells. open() connects and sets the session's statement time limit. run() prepares a statement
 * for one use, while runKept() looks in kept_ first; both pass it to execute(), which binds the
 * parameters, runs it and copies the rows out. Errors leave as MariaDbError, and fail() also sets
 * lost_ when the number is one of the client library's own. Kept statements belong to the current
 * handle, so close() drops them before the handle goes.
 */
#include "historian/MariaDbSession.h"

#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/base/ValueText.h"

namespace arvane::historian {
namespace {

// Lets a unique_ptr own the statement handle, so an exception anywhere between prepare and the
// last fetch still closes it.
struct StatementCloser {
    void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
// The metadata is a result of its own, apart from the statement's rows, and needs its own release
// on each way out of execute().
struct MetaFreer {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// How many statement texts one connection keeps prepared.
constexpr std::size_t kKeptStatementLimit = 8;

// Only LONGLONG looks at UNSIGNED_FLAG. BLOB codes give TEXT, and a code without a case, such as
// MYSQL_TYPE_STRING, gives VARCHAR.
const char* typeName(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY: return "TINYINT";
        case MYSQL_TYPE_SHORT: return "SMALLINT";
        case MYSQL_TYPE_INT24: return "MEDIUMINT";
        case MYSQL_TYPE_LONG: return "INT";
        case MYSQL_TYPE_LONGLONG: return (f.flags & UNSIGNED_FLAG) ? "BIGINT UNSIGNED" : "BIGINT";
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_DATE: return "DATE";
        case MYSQL_TYPE_DATETIME: return "DATETIME";
        case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        case MYSQL_TYPE_TIME: return "TIME";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_BLOB: return "TEXT";
        default: return "VARCHAR";
    }
}

}  // namespace

// Pairs a prepared statement with its exact text. runKept() compares whole texts, so two queries
// that differ by one space take two places.
struct MariaDbSession::KeptStatement {
    std::string sql;
    Statement statement;
};

MariaDbSession::MariaDbSession() = default;
MariaDbSession::~MariaDbSession() { close(); }

void MariaDbSession::forgetStatements() noexcept {
    // Closing a statement tells the server; on a lost connection the client
    // only frees it.
    kept_.clear();
}

// The message arrives as a string, so its text is copied out of the handle before unwinding closes
// that handle. Code 2013, for example, sets lost_ and isOpen() turns false; 1062, a server error,
// leaves the connection in use.
void MariaDbSession::fail(unsigned code, const std::string& message) {
    if (code >= 2000 && code < 3000) lost_ = true;
    throw MariaDbError(code, message);
}

// An earlier connection and its kept statements go first. The options have to be set between
// mysql_init() and mysql_real_connect(), because they are read while connecting.
void MariaDbSession::open(const ServerBackendSettings& s, bool useTls) {
    close();
    mysql_ = mysql_init(nullptr);
    if (mysql_ == nullptr) throw MariaDbError(2008, "out of memory");
    const unsigned connectTimeout = static_cast<unsigned>(s.connectTimeoutSec);
    const unsigned ioTimeout = static_cast<unsigned>(s.statementTimeoutSec);
    mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (useTls) {
        const my_bool yes = 1;
        const my_bool verify = verifiesServer(s) ? 1 : 0;
        mysql_ssl_set(mysql_, nullptr, nullptr, s.tlsCaPath.empty() ? nullptr : s.tlsCaPath.c_str(), nullptr,
                      nullptr);
        mysql_optionsv(mysql_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        // Only Require and VerifyFull insist on an encrypted session; the certificate check above
        // follows verifiesServer() on its own.
        if (s.tls == DbTlsMode::Require || s.tls == DbTlsMode::VerifyFull) {
            mysql_optionsv(mysql_, MYSQL_OPT_SSL_ENFORCE, &yes);
        }
    }
    if (mysql_real_connect(mysql_, s.host.c_str(), s.username.c_str(), s.password.c_str(), s.database.c_str(),
                           static_cast<unsigned>(s.port), nullptr, 0) == nullptr) {
        // Number and text are read before close(), because both live in the handle it frees.
        const unsigned code = mysql_errno(mysql_);
        const std::string message = mysql_error(mysql_);
        close();
        throw MariaDbError(code, message);
    }
    lost_ = false;
    // The server ends a statement that runs too long rather than holding
    // the backend's lock indefinitely.
    run("SET SESSION max_statement_time = " + std::to_string(s.statementTimeoutSec));
}

// Statements are closed while their connection still exists. A second call finds a null handle and
// an empty list, so it does nothing.
void MariaDbSession::close() noexcept {
    forgetStatements();
    if (mysql_ != nullptr) mysql_close(mysql_);
    mysql_ = nullptr;
    lost_ = false;
}

std::string MariaDbSession::cipher() const {
    if (mysql_ == nullptr) return {};
    // The library returns null for a session in clear, and a std::string cannot be built from
    // null.
    const char* c = mysql_get_ssl_cipher(mysql_);
    return c ? c : "";
}

void MariaDbSession::begin() {
    if (mysql_ == nullptr) throw MariaDbError(2006, "not connected");
    if (mysql_query(mysql_, "START TRANSACTION") != 0) fail(mysql_errno(mysql_), mysql_error(mysql_));
}

void MariaDbSession::commit() {
    if (mysql_commit(mysql_) != 0) fail(mysql_errno(mysql_), mysql_error(mysql_));
}

// Skipped on a lost connection, where the server rolls back by itself once the client is gone.
// Nothing is thrown; a client error is only noted in lost_.
void MariaDbSession::rollback() noexcept {
    if (mysql_ != nullptr && !lost_) {
        if (mysql_rollback(mysql_) != 0 && mysql_errno(mysql_) >= 2000 && mysql_errno(mysql_) < 3000) lost_ = true;
    }
}

MariaDbRows MariaDbSession::run(const std::string& sql, const std::vector<MariaDbValue>& params) {
    if (mysql_ == nullptr) throw MariaDbError(2006, "not connected");
    Statement st(mysql_stmt_init(mysql_));
    if (!st) fail(mysql_errno(mysql_), mysql_error(mysql_));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
        fail(mysql_stmt_errno(st.get()), mysql_stmt_error(st.get()));
    }
    return execute(st.get(), params);
}

MariaDbRows MariaDbSession::runKept(const std::string& sql, const std::vector<MariaDbValue>& params) {
    if (mysql_ == nullptr) throw MariaDbError(2006, "not connected");
    auto found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k->sql == sql; });
    if (found == kept_.end()) {
        Statement st(mysql_stmt_init(mysql_));
        if (!st) fail(mysql_errno(mysql_), mysql_error(mysql_));
        if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
            fail(mysql_stmt_errno(st.get()), mysql_stmt_error(st.get()));
        }
        // Eviction waits until the new text has prepared, so a text the server refuses costs no
        // kept statement. The front is the one prepared longest ago, however often it is used:
        // with eight kept, a ninth text pushes out the first.
        if (kept_.size() >= kKeptStatementLimit) kept_.erase(kept_.begin());
        kept_.push_back(std::make_unique<KeptStatement>(KeptStatement{sql, std::move(st)}));
        // Erasing and appending invalidate the iterator, so it is pointed at the new last element.
        found = kept_.end() - 1;
    }
    try {
        return execute((*found)->statement.get(), params);
    } catch (const MariaDbError&) {
        // Prepared again next time, against whatever the server holds then.
        kept_.erase(found);
        throw;
    }
}

// The binds hold pointers into params, so params must stay unchanged until mysql_stmt_execute()
// has returned.
MariaDbRows MariaDbSession::execute(MYSQL_STMT* st, const std::vector<MariaDbValue>& params) {
    const auto stmtFail = [&] { fail(mysql_stmt_errno(st), mysql_stmt_error(st)); };
    // mysql_stmt_bind_param() reads one bind per placeholder, so a shorter array would be read
    // past its end. Code 0 lies outside the client range, so connectionLost() is false for this
    // error.
    if (mysql_stmt_param_count(st) != params.size()) {
        throw MariaDbError(0, "the statement has " + std::to_string(mysql_stmt_param_count(st)) +
                                  " placeholders but " + std::to_string(params.size()) + " values were given");
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<my_bool> flags(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        // A zeroed bind means signed, not null and without a length pointer, so only the fields
        // that differ are set below.
        std::memset(&b, 0, sizeof b);
        const MariaDbValue& v = params[i];
        if (std::holds_alternative<std::monostate>(v)) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (const bool* x = std::get_if<bool>(&v)) {
            flags[i] = *x ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &flags[i];
        } else if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::int64_t*>(n);
        } else if (const double* d = std::get_if<double>(&v)) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(d);
        } else {
            const std::string& t = std::get<std::string>(v);
            lengths[i] = t.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(t.data());
            b.buffer_length = t.size();
            b.length = &lengths[i];
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) stmtFail();
    if (mysql_stmt_execute(st) != 0) stmtFail();

    MariaDbRows out;
    std::unique_ptr<MYSQL_RES, MetaFreer> meta(mysql_stmt_result_metadata(st));
    // No metadata means a statement without a result set, such as an INSERT: names and rows stay
    // empty and only the affected count is filled.
    if (!meta) {
        out.affected = mysql_stmt_affected_rows(st);
        return out;
    }
    // The attribute has to be set before the result is stored, since the maximum lengths are
    // worked out during storing. Storing brings all rows to the client, so the fetches below no
    // longer wait for the server.
    const my_bool updateMax = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    if (mysql_stmt_store_result(st) != 0) stmtFail();
    const unsigned columns = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<MYSQL_BIND> results(columns);
    std::vector<std::string> buffers(columns);
    std::vector<double> doubles(columns);
    std::vector<unsigned long> sizes(columns);
    std::vector<my_bool> nulls(columns);
    std::vector<my_bool> errors(columns);
    for (unsigned c = 0; c < columns; ++c) {
        out.names.emplace_back(fields[c].name);
        out.typeNames.emplace_back(typeName(fields[c]));
        MYSQL_BIND& b = results[c];
        std::memset(&b, 0, sizeof b);
        b.length = &sizes[c];
        b.is_null = &nulls[c];
        b.error = &errors[c];
        if (fields[c].type == MYSQL_TYPE_DOUBLE || fields[c].type == MYSQL_TYPE_FLOAT) {
            // Fetched as binary doubles, so the text below is exact.
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[c];
        } else {
            // At least 65 bytes: a max_length of 20 gives max(20, 64) + 1 = 65, one of 200 gives
            // 201.
            buffers[c].resize(std::max<unsigned long>(fields[c].max_length, 64) + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = buffers[c].data();
            b.buffer_length = buffers[c].size();
        }
    }
    if (mysql_stmt_bind_result(st, results.data()) != 0) stmtFail();
    while (true) {
        const int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 is an error here. MYSQL_DATA_TRUNCATED passes on, since a cut cell is recognised
        // by its size below.
        if (rc == 1) stmtFail();
        std::vector<std::optional<std::string>> row(columns);
        for (unsigned c = 0; c < columns; ++c) {
            // The cell keeps its nullopt, so SQL NULL stays apart from an empty text.
            if (nulls[c]) continue;
            if (results[c].buffer_type == MYSQL_TYPE_DOUBLE) {
                row[c] = core::shortestNumberText(doubles[c]);
            } else if (sizes[c] > buffers[c].size()) {
                // The size is the full length even when the buffer took less: a value of 300 bytes
                // against a buffer of 65 is read once more, from offset 0, into a string of 300.
                std::string whole(sizes[c], '\0');
                MYSQL_BIND more;
                std::memset(&more, 0, sizeof more);
                more.buffer_type = MYSQL_TYPE_STRING;
                more.buffer = whole.data();
                more.buffer_length = whole.size();
                if (mysql_stmt_fetch_column(st, &more, c, 0) != 0) stmtFail();
                row[c] = std::move(whole);
            } else {
                row[c] = std::string(buffers[c].data(), sizes[c]);
            }
        }
        out.rows.push_back(std::move(row));
    }
    // A kept statement runs again only once its rows are let go.
    mysql_stmt_free_result(st);
    return out;
}

}  // namespace arvane::historian
